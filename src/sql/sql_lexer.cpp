/*
 * Cuts SQL text into constructs and tokens under a table of per-dialect rules. scan_construct
 * recognises comments, strings, quoted names and dollar bodies at one position; the skip functions
 * and SqlLexer::next are built on it, so they agree on where such a run ends. next adds words,
 * numbers, parameters and single-byte punctuation, and tokenize collects its results. No input is
 * rejected: a run that is still open when the text ends reaches to the end and is marked as not
 * closed.
 */
#include "sql/sql_lexer.hpp"

#include <array>

namespace korvanest::sql {
namespace {

constexpr std::array<std::string_view, 1> kMysqlPhrases{"DELIMITER"};
constexpr std::array<std::string_view, 1> kMssqlPhrases{"GO"};

// Sets only what differs from the defaults in SqlDialectRules; Generic keeps them all. The phrase
// lists must outlive the rules, since start_phrases is a span that does not own them.
SqlDialectRules make_rules(SqlDialect dialect) {
  SqlDialectRules r;
  r.dialect = dialect;
  switch (dialect) {
    case SqlDialect::Mysql:
      r.start_phrases = kMysqlPhrases;
      r.identifier_quote = '`';
      r.backslash_escapes = true;
      r.hash_comments = true;
      r.dash_comment_needs_space = true;
      r.double_quoted_strings = true;
      r.executable_comments = true;
      break;
    case SqlDialect::Postgresql:
      r.dollar_quoting = true;
      r.nested_block_comments = true;
      r.escape_string_prefix = true;
      break;
    case SqlDialect::Sqlite:
      r.bracket_identifiers = true;
      r.backtick_identifiers = true;
      break;
    case SqlDialect::Mssql:
      r.start_phrases = kMssqlPhrases;
      r.bracket_identifiers = true;
      r.nested_block_comments = true;
      break;
    case SqlDialect::Generic:
      break;
  }
  return r;
}

// sql_dialect_rules indexes this table by the numeric value of the dialect, so the entries must
// stay in the order of the enumerators, with Generic last as the fallback.
const std::array<SqlDialectRules, 5> kRules{make_rules(SqlDialect::Mysql), make_rules(SqlDialect::Postgresql),
                                            make_rules(SqlDialect::Sqlite), make_rules(SqlDialect::Mssql),
                                            make_rules(SqlDialect::Generic)};

// Gives a zero byte past the end, which lets the scanners look ahead without checking bounds each
// time.
char at(std::string_view text, std::size_t pos) { return pos < text.size() ? text[pos] : '\0'; }

bool is_letter_or_underscore(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A quoted run closed by `quote`, where a doubled quote stands for itself and,
// when `backslash` is set, a backslash makes the next byte literal.
Construct scan_quoted(std::string_view text, std::size_t from, char quote, bool backslash, ConstructKind kind) {
  std::size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (backslash && c == '\\') {
      // May step past the end when the backslash is the last byte. The loop then stops, and the
      // result below uses text.size() instead of i, so the end stays within the text.
      i += 2;
      continue;
    }
    if (c == quote) {
      // In 'it''s' the quote after "it" is followed by another, so both are skipped and the run
      // closes at the last quote. The same rule reads ]] inside a bracketed name.
      if (at(text, i + 1) == quote) {
        i += 2;
        continue;
      }
      return {kind, i + 1, true};
    }
    ++i;
  }
  return {kind, text.size(), false};
}

Construct scan_block_comment(std::string_view text, std::size_t pos, const SqlDialectRules& rules) {
  Construct result{ConstructKind::BlockComment, text.size(), false};
  if (rules.executable_comments) {
    const char c = at(text, pos + 2);
    result.executable = c == '!' || (c == 'M' && at(text, pos + 3) == '!');
  }
  std::size_t depth = 1;
  std::size_t i = pos + 2;
  while (i + 1 < text.size()) {
    if (text[i] == '*' && text[i + 1] == '/') {
      i += 2;
      if (--depth == 0) {
        result.end = i;
        result.closed = true;
        return result;
      }
    } else if (rules.nested_block_comments && text[i] == '/' && text[i + 1] == '*') {
      ++depth;
      i += 2;
    } else {
      ++i;
    }
  }
  return result;
}

// Length of the dollar tag at pos ("$$", "$body$"), or 0 when none starts there.
std::size_t dollar_tag_length(std::string_view text, std::size_t pos) {
  if (at(text, pos) != '$') return 0;
  if (at(text, pos + 1) == '$') return 2;
  // A tag may not start with a digit, which leaves $1 to be read as a parameter.
  if (!is_letter_or_underscore(at(text, pos + 1))) return 0;
  std::size_t i = pos + 2;
  while (i < text.size() && is_identifier_byte(text[i])) ++i;
  // For "$body$" at position 0, i stops at 5 on the second dollar sign and the length is 6. Any
  // other byte there means no tag.
  return at(text, i) == '$' ? i + 1 - pos : 0;
}

bool dash_comment_starts(std::string_view text, std::size_t pos, const SqlDialectRules& rules) {
  if (at(text, pos) != '-' || at(text, pos + 1) != '-') return false;
  if (!rules.dash_comment_needs_space) return true;
  // Two dashes at the very end of the text count as a comment even where a blank is required.
  if (pos + 2 >= text.size()) return true;
  const auto next = static_cast<unsigned char>(text[pos + 2]);
  // Under the MySQL rule "5--1" holds two minus signs, because the byte after the dashes is a
  // digit.
  return next < 0x20 || next == 0x7F || is_ascii_space(static_cast<char>(next));
}

}  // namespace

const SqlDialectRules& sql_dialect_rules(SqlDialect dialect) {
  const auto index = static_cast<std::size_t>(dialect);
  // A value outside the table gets the last entry, Generic. The reference points into a table that
  // lives as long as the program, so a lexer may keep its address.
  return kRules[index < kRules.size() ? index : kRules.size() - 1];
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  // Folds ASCII letters only; bytes of non-ASCII characters must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::optional<Construct> scan_construct(std::string_view text, std::size_t pos, const SqlDialectRules& rules) {
  if (pos >= text.size()) return std::nullopt;
  const char c = text[pos];
  // The line feed stays outside the comment, and a comment ended by the end of the text still
  // counts as closed.
  if (dash_comment_starts(text, pos, rules) || (c == '#' && rules.hash_comments)) {
    const std::size_t lf = text.find('\n', pos);
    return Construct{ConstructKind::LineComment, lf == std::string_view::npos ? text.size() : lf, true};
  }
  if (c == '/' && at(text, pos + 1) == '*') return scan_block_comment(text, pos, rules);
  if (c == '\'') return scan_quoted(text, pos + 1, '\'', rules.backslash_escapes, ConstructKind::String);
  // The byte before E must not belong to a name. This matters to callers that advance byte by byte
  // with skip_sql_token and may arrive in the middle of a word.
  if (rules.escape_string_prefix && (c == 'E' || c == 'e') && at(text, pos + 1) == '\'' &&
      (pos == 0 || !is_identifier_byte(text[pos - 1]))) {
    return scan_quoted(text, pos + 2, '\'', true, ConstructKind::String);
  }
  if (c == '"' && rules.double_quoted_strings) return scan_quoted(text, pos + 1, '"', true, ConstructKind::String);
  if (c == rules.identifier_quote || (c == '`' && rules.backtick_identifiers)) {
    return scan_quoted(text, pos + 1, c, false, ConstructKind::QuotedIdentifier);
  }
  if (c == '[' && rules.bracket_identifiers) {
    return scan_quoted(text, pos + 1, ']', false, ConstructKind::QuotedIdentifier);
  }
  if (c == '$' && rules.dollar_quoting && (pos == 0 || !is_identifier_byte(text[pos - 1]))) {
    const std::size_t tag_length = dollar_tag_length(text, pos);
    if (tag_length == 0) return std::nullopt;
    const std::string_view tag = text.substr(pos, tag_length);
    // The search starts after the opening tag, so the tag cannot close itself, and it compares
    // bytes exactly: a body opened by $a$ runs on past $$ and $A$.
    const std::size_t close = text.find(tag, pos + tag_length);
    if (close == std::string_view::npos) return Construct{ConstructKind::DollarQuoted, text.size(), false};
    return Construct{ConstructKind::DollarQuoted, close + tag_length, true};
  }
  return std::nullopt;
}

std::size_t skip_sql_token(std::string_view text, std::size_t pos, const SqlDialectRules& rules) {
  if (auto construct = scan_construct(text, pos, rules)) return construct->end;
  // Moves on even where nothing starts, so a loop over the text ends. For pos at or past the end
  // the result lies beyond the text, so callers check pos first.
  return pos + 1;
}

std::size_t skip_sql_trivia(std::string_view text, std::size_t pos, const SqlDialectRules& rules) {
  while (pos < text.size()) {
    if (is_ascii_space(text[pos])) {
      ++pos;
      continue;
    }
    auto construct = scan_construct(text, pos, rules);
    if (!construct ||
        (construct->kind != ConstructKind::LineComment && construct->kind != ConstructKind::BlockComment)) {
      break;
    }
    // An unclosed comment ends at the end of the text, which also ends the loop.
    pos = construct->end;
  }
  return pos;
}

std::size_t SqlLexer::word_end(std::size_t pos) const {
  const bool mssql = rules_->dialect == SqlDialect::Mssql;
  std::size_t i = pos + 1;
  while (i < text_.size()) {
    const char c = text_[i];
    // A dollar sign may continue a word but not begin one, so a$1 is one word and no parameter is
    // seen in it.
    if (is_identifier_byte(c) || c == '$' || (mssql && (c == '#' || c == '@'))) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

std::size_t SqlLexer::number_end(std::size_t pos) const {
  std::size_t i = pos;
  while (i < text_.size()) {
    const char c = text_[i];
    // A sign belongs to the number only right after an e: 1e-5 is one token, while 1-5 stops
    // before the minus.
    if ((c == '+' || c == '-') && i > pos && (text_[i - 1] == 'e' || text_[i - 1] == 'E')) {
      ++i;
    } else if (is_identifier_byte(c) || c == '.') {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// Returns pos itself when there is no parameter, and next then leaves the byte as punctuation. A
// lone ? is a parameter in every dialect, but a PostgreSQL $ needs at least one digit.
std::size_t SqlLexer::parameter_end(std::size_t pos) const {
  const char c = text_[pos];
  const SqlDialect d = rules_->dialect;
  std::size_t i = pos + 1;
  if (c == '?') {
    while (i < text_.size() && is_digit(text_[i])) ++i;
    return i;
  }
  if (c == '$' && d == SqlDialect::Postgresql) {
    while (i < text_.size() && is_digit(text_[i])) ++i;
    return i > pos + 1 ? i : pos;
  }
  const bool named = (c == ':' && d == SqlDialect::Sqlite) || (c == '$' && d == SqlDialect::Sqlite) ||
                     (c == '@' && d != SqlDialect::Postgresql);
  if (!named) return pos;
  // Steps over the second @ of a system variable such as @@version, so the name check below looks
  // at its first letter.
  if (c == '@' && at(text_, i) == '@') ++i;
  if (!is_letter_or_underscore(at(text_, i))) return pos;
  while (i < text_.size() && (is_identifier_byte(text_[i]) || text_[i] == '$')) ++i;
  return i;
}

bool SqlLexer::next(Token& token) {
  if (pos_ >= text_.size()) return false;
  const std::size_t start = pos_;
  const char c = text_[start];
  // Punctuation of one byte is the starting assumption, and a branch below changes it when
  // something longer fits. The end always lies past the start, so each call makes progress.
  token = Token{TokenKind::Punct, start, start + 1};
  if (is_ascii_space(c)) {
    std::size_t i = start + 1;
    while (i < text_.size() && is_ascii_space(text_[i])) ++i;
    token.kind = TokenKind::Space;
    token.end = i;
  } else if (auto construct = scan_construct(text_, start, *rules_)) {
    switch (construct->kind) {
      case ConstructKind::LineComment: token.kind = TokenKind::LineComment; break;
      case ConstructKind::BlockComment: token.kind = TokenKind::BlockComment; break;
      case ConstructKind::String: token.kind = TokenKind::String; break;
      case ConstructKind::QuotedIdentifier: token.kind = TokenKind::QuotedIdentifier; break;
      case ConstructKind::DollarQuoted: token.kind = TokenKind::DollarQuoted; break;
    }
    token.end = construct->end;
    token.closed = construct->closed;
    token.executable = construct->executable;
  } else if (is_letter_or_underscore(c) || (c == '#' && rules_->dialect == SqlDialect::Mssql)) {
    token.kind = TokenKind::Word;
    token.end = word_end(start);
  } else if (is_digit(c) || (c == '.' && is_digit(at(text_, start + 1)))) {
    token.kind = TokenKind::Number;
    token.end = number_end(start);
  } else if (const std::size_t end = parameter_end(start); end > start) {
    token.kind = TokenKind::Parameter;
    token.end = end;
  }
  pos_ = token.end;
  return true;
}

std::vector<Token> tokenize(std::string_view text, const SqlDialectRules& rules, bool keep_trivia) {
  std::vector<Token> tokens;
  tokens.reserve(text.size() / 4 + 1);
  SqlLexer lexer(text, rules);
  Token token{};
  while (lexer.next(token)) {
    // Unclosed comments and executable ones are kept even when trivia is dropped, so a caller can
    // see that the text was cut short or holds code inside a comment.
    if (keep_trivia || !token.is_trivia() || !token.closed || token.executable) tokens.push_back(token);
  }
  return tokens;
}

}  // namespace korvanest::sql
