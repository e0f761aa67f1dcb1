// One byte-wise SQL lexer for every dialect family, shared by the statement
// classifier, the paging wrapper and the script splitter.
//
// It knows where each dialect's comments, strings, quoted names and
// dollar-quoted bodies begin and end, following the servers' own rules:
//   PostgreSQL  "names", E'escapes', $tag$ bodies $tag$, nested /* */
//   MySQL       `names`, "strings", backslash escapes, # and "-- " comments,
//               executable /*! */ comments flagged
//   SQLite      "names", [names], `names`
//   SQL Server  "names", [names], nested /* */
// Every delimiter is ASCII, so every cut falls on a UTF-8 boundary; bytes of
// 0x80 and above are ordinary bytes (and identifier bytes). Nothing here
// allocates except tokenize().
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/sql_types.hpp"

namespace korvanest::sql {

struct SqlDialectRules {
  SqlDialect dialect = SqlDialect::Generic;
  // Phrases the splitter refuses at the start of a statement, in order.
  std::span<const std::string_view> start_phrases;
  char identifier_quote = '"';
  bool backslash_escapes = false;        // in '...' (and MySQL "...")
  bool dollar_quoting = false;           // $tag$ ... $tag$
  bool nested_block_comments = false;
  bool escape_string_prefix = false;     // E'...' with backslash escapes
  bool hash_comments = false;            // # to the end of the line
  bool dash_comment_needs_space = false; // "--" starts a comment only before a blank or control byte
  bool double_quoted_strings = false;    // "..." is a string, not a name
  bool bracket_identifiers = false;      // [name]
  bool backtick_identifiers = false;     // `name` besides identifier_quote
  bool executable_comments = false;      // /*! ... */ and /*M! ... */ run as code
};

const SqlDialectRules& sql_dialect_rules(SqlDialect dialect);
inline const SqlDialectRules& sql_dialect_rules(ParserDialect dialect) {
  return sql_dialect_rules(to_sql_dialect(dialect));
}

// Exactly space, tab, line feed, form feed and carriage return.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// ASCII letters, digits, '_' and every byte of a non-ASCII character.
constexpr bool is_identifier_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

enum class ConstructKind : unsigned char {
  LineComment,
  BlockComment,
  String,            // '...', E'...', MySQL "..."
  QuotedIdentifier,  // "...", `...`, [...]
  DollarQuoted,
};

struct Construct {
  ConstructKind kind;
  std::size_t end;          // first position after it (never past the text)
  bool closed = true;       // false when the text ended inside it
  bool executable = false;  // a MySQL /*! ... */ comment
};

// The construct that starts at pos, if any. A line comment ends at (before)
// its line feed.
std::optional<Construct> scan_construct(std::string_view text, std::size_t pos, const SqlDialectRules& rules);

// The end of the construct at pos, or pos + 1 when none starts there.
std::size_t skip_sql_token(std::string_view text, std::size_t pos, const SqlDialectRules& rules);

// The first position at or after pos that is neither whitespace nor inside a
// comment (the end of the text when none is left).
std::size_t skip_sql_trivia(std::string_view text, std::size_t pos, const SqlDialectRules& rules);

enum class TokenKind : unsigned char {
  Space,
  LineComment,
  BlockComment,
  Word,              // keyword or bare name (T-SQL #temp included)
  QuotedIdentifier,
  String,
  DollarQuoted,
  Number,
  Parameter,         // $1, ?, ?1, :name, @var, @@var
  Punct,             // one byte
};

struct Token {
  TokenKind kind;
  std::size_t begin;
  std::size_t end;
  bool closed = true;
  bool executable = false;

  bool is_trivia() const {
    return kind == TokenKind::Space || kind == TokenKind::LineComment || kind == TokenKind::BlockComment;
  }
};

// Reads tokens one by one; next() gives false at the end of the text.
class SqlLexer {
 public:
  SqlLexer(std::string_view text, const SqlDialectRules& rules) : text_(text), rules_(&rules) {}
  bool next(Token& token);
  std::size_t position() const { return pos_; }

 private:
  std::size_t word_end(std::size_t pos) const;
  std::size_t number_end(std::size_t pos) const;
  std::size_t parameter_end(std::size_t pos) const;  // pos when none starts there

  std::string_view text_;
  const SqlDialectRules* rules_;
  std::size_t pos_ = 0;
};

std::vector<Token> tokenize(std::string_view text, const SqlDialectRules& rules, bool keep_trivia);

inline std::string_view token_text(std::string_view text, const Token& token) {
  return text.substr(token.begin, token.end - token.begin);
}

// ASCII case-insensitive equality (keywords are ASCII).
bool equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace korvanest::sql
