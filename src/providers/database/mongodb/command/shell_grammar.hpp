// The grammar of the shell-style command language typed into a MongoDB query
// editor, as a hand-written recursive-descent parser with one function per rule.
//
// The parser yields a tree of named nodes (offsets into the statement) or a
// positioned syntax error whose text has six lines. It keeps no state between
// calls and includes no coroutine headers, so the fuzz build can compile it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvanest::providers::database::mongodb {

// The order sorts rule lists in error messages; the names print as written.
enum class MongoShellRule : std::uint8_t {
  EOI,
  query,
  show_cmd,
  show_target,
  db_cmd,
  bracket_coll,
  dotted,
  collection,
  method_call,
  args,
  value,
  call,
  new_kw,
  object,
  pair,
  key,
  array,
  string,
  dq_inner,
  sq_inner,
  escape,
  regex,
  regex_body,
  regex_flags,
  number,
  boolean,
  null,
  bare_ident,
  ident,
  ident_char,
  WHITESPACE,
  COMMENT,
};

std::string_view shell_rule_name(MongoShellRule rule);

// One node: its rule, the byte range it spans and its child nodes in input order.
struct ShellNode {
  MongoShellRule rule{};
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<ShellNode> children;

  // The input between the two offsets, unchanged; `input` is the parsed text.
  std::string_view text(std::string_view input) const { return input.substr(start, end - start); }
};

// A statement that does not match: the furthest failure position and the rules
// expected there (sorted by rule order, no duplicates). `message` replaces the
// "expected ..." line when the text is refused for another reason (too deep).
struct ShellSyntaxError {
  std::size_t position = 0;
  std::size_t line = 1;      // from 1
  std::size_t column = 1;    // from 1, in characters
  std::string line_text;     // the line as it is shown in the third line
  std::vector<MongoShellRule> expected;
  std::string message;

  // The six-line text form.
  std::string to_string() const;
};

// Arrays, objects and calls nested deeper than this are refused as a syntax error.
inline constexpr std::size_t kShellMaxNesting = 256;

using ShellParseResult = std::variant<ShellNode, ShellSyntaxError>;

// Parses one statement with the start rule `query`; the tree is the single
// `query` node whose texts refer to `text`.
ShellParseResult parse_shell_statement(std::string_view text);

}  // namespace korvanest::providers::database::mongodb
