// The names a statement calls and reads, as the server will resolve them:
// what the catalogue questions of statement_reach start from.
//
// Names are read with the SQL lexer as the server reads them: unquoted names
// folded to lower case (PostgreSQL), quoted names as written, U&"..." names
// with their escapes decoded (UESCAPE included). A name followed by "(" is
// taken as a call even where it is not one (a table alias with its column
// list): looking up a name that no function has costs nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_types.hpp"

namespace korvanest::sql {

struct CalledName {
  std::string name;    // as the server resolves it (folded or decoded)
  std::string schema;  // empty when unqualified
};

// A token with its name read as the server reads it: unquoted names
// folded (PostgreSQL) or lower-cased (the others), quoted ones unquoted,
// U&"..." decoded. `word`: an unquoted word (which may be a keyword).
struct NameToken {
  enum class Kind { Name, Punct, Other } kind = Kind::Other;
  std::string text;  // Name: resolved; Punct: the byte; Other: as written
  bool word = false;
};
// The non-blank tokens of a text so read; empty for a text that does not lex.
std::vector<NameToken> read_name_tokens(std::string_view text, ParserDialect dialect);

// Every name directly followed by "(" (blanks and comments between allowed),
// in reading order, without repeats. Empty for a text that does not lex.
std::vector<CalledName> called_names(std::string_view statement, ParserDialect dialect);

// PostgreSQL: every operator the statement uses (runs of operator characters,
// the one inside OPERATOR(schema.op) included), without repeats. An operator
// is a call of its function (pg_operator.oprcode).
std::vector<std::string> used_operators(std::string_view statement);

// PostgreSQL: every name read as a field of a row ("t.f", "(t).f") that is
// not itself called or qualified further: a function taking the row's type
// is called by that form too.
std::vector<std::string> attribute_names(std::string_view statement);

// Every name the statement mentions (words, quoted and U& names, each with
// the name before its "." when qualified).
std::vector<CalledName> mentioned_names(std::string_view statement, ParserDialect dialect);

// A text as a literal the server reads back unchanged: PostgreSQL E'...'
// (the same whatever standard_conforming_strings says), MySQL '...' with
// backslashes escaped. NUL bytes are dropped (no name holds one).
std::string pg_text_literal(std::string_view text);
std::string my_text_literal(std::string_view text);

// ASCII letters lowered, every other byte as it is (how the servers fold an
// unquoted name).
std::string ascii_lower_name(std::string_view text);

}  // namespace korvanest::sql
