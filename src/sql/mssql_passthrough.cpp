/*
 * Pulls out the text that a SQL Server statement hands to another server and asks the caller's
 * `reads` callback about it. Both entry points tokenize the statement, cut a call's arguments into
 * spans over the token vector and unquote the argument that holds the text. One scans the whole
 * statement for calls and stops at the first it cannot accept; the other matches the statement as
 * a whole. Tokens hold offsets into the statement, so statement and token vector must outlive the
 * spans.
 */
#include "sql/mssql_passthrough.hpp"

#include <span>
#include <string>
#include <vector>

#include "sql/sql_lexer.hpp"

namespace korvanest::sql {

namespace {

using Tokens = std::vector<Token>;
using Argument = std::span<const Token>;

bool is_punct(std::string_view text, const Token& t, char c) {
  return t.kind == TokenKind::Punct && text[t.begin] == c;
}

bool is_word(std::string_view text, const Token& t, std::string_view word) {
  return t.kind == TokenKind::Word && equals_ignore_case(token_text(text, t), word);
}

// The arguments of the call whose "(" is tokens[open], split at its own
// commas; `close` is set to the index of its ")". None when it is not closed.
std::optional<std::vector<Argument>> call_arguments(std::string_view text, const Tokens& tokens, std::size_t open,
                                                    std::size_t& close) {
  std::vector<Argument> out;
  int depth = 0;
  // An argument is the token range from start up to i, so `()` yields one empty argument rather
  // than none; callers must test an argument for emptiness before indexing it.
  std::size_t start = open + 1;
  for (std::size_t i = open + 1; i < tokens.size(); ++i) {
    if (is_punct(text, tokens[i], '(')) {
      ++depth;
    } else if (is_punct(text, tokens[i], ')') && depth > 0) {
      // Tested before the next branch, so that a ")" reaching that branch is the call's own. In
      // `f(g(a, b), c)` the inner comma is seen at depth 1 and does not split.
      --depth;
    } else if (is_punct(text, tokens[i], ')') || (depth == 0 && is_punct(text, tokens[i], ','))) {
      out.emplace_back(tokens.data() + start, i - start);
      start = i + 1;
      if (is_punct(text, tokens[i], ')')) {
        close = i;
        return out;
      }
    }
  }
  return std::nullopt;
}

// The text of an argument that is one string literal ('...' or N'...'),
// its doubled quotes made single.
std::optional<std::string> literal_text(std::string_view text, Argument arg) {
  // The prefix must touch the quote: N'x' drops its first token, while N 'x' keeps two and is
  // refused below.
  if (arg.size() == 2 && is_word(text, arg[0], "N") && arg[0].end == arg[1].begin) arg = arg.subspan(1);
  // An expression such as 'a' + @b has several tokens and gives none, since its value is not known
  // here.
  if (arg.size() != 1 || arg[0].kind != TokenKind::String || !arg[0].closed) return std::nullopt;
  const std::string_view quoted = token_text(text, arg[0]);
  if (quoted.size() < 2 || quoted.front() != '\'') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    out += quoted[i];
    // Skips the second quote of a pair: 'it''s' becomes it's.
    if (quoted[i] == '\'') ++i;
  }
  return out;
}

// A remote object named in place of a text: names and dots only.
bool is_object_name(std::string_view text, Argument arg) {
  if (arg.empty()) return false;
  for (const Token& t : arg) {
    if (t.kind != TokenKind::Word && t.kind != TokenKind::QuotedIdentifier && !is_punct(text, t, '.')) return false;
  }
  return true;
}

// A text that cannot be unquoted counts as not a read, and `reads` is not called for it.
bool passes_a_read(std::string_view text, Argument arg, const ReadsOnly& reads) {
  const auto literal = literal_text(text, arg);
  return literal && reads(*literal);
}

// One OPENQUERY or OPENROWSET call's arguments.
bool call_reads(std::string_view text, bool openquery, const std::vector<Argument>& args, const ReadsOnly& reads) {
  if (openquery) return args.size() == 2 && passes_a_read(text, args[1], reads);
  // OPENROWSET(BULK 'file', ...) reads a file; otherwise the third argument
  // is the text, or the remote object it reads.
  if (!args.empty() && !args[0].empty() && is_word(text, args[0][0], "BULK")) return true;
  // Arguments split at commas alone, so 'source';'user';'password' stays one argument and the
  // count is still three.
  if (args.size() != 3) return false;
  return is_object_name(text, args[2]) || passes_a_read(text, args[2], reads);
}

}  // namespace

bool mssql_passthrough_reads(std::string_view statement, const ReadsOnly& reads) {
  const Tokens tokens = tokenize(statement, sql_dialect_rules(ParserDialect::Mssql), false);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const bool openquery = is_word(statement, tokens[i], "OPENQUERY");
    if ((!openquery && !is_word(statement, tokens[i], "OPENROWSET")) || !is_punct(statement, tokens[i + 1], '(')) {
      continue;
    }
    // `close` is not used to jump ahead: the scan goes on inside the parentheses, so a call nested
    // in an argument is checked too.
    std::size_t close = 0;
    const auto args = call_arguments(statement, tokens, i + 1, close);
    // A call whose parenthesis never closes also makes the answer false.
    if (!args || !call_reads(statement, openquery, *args, reads)) return false;
  }
  return true;
}

std::optional<bool> mssql_exec_at_reads(std::string_view statement, const ReadsOnly& reads) {
  const Tokens tokens = tokenize(statement, sql_dialect_rules(ParserDialect::Mssql), false);
  if (tokens.size() < 5 || (!is_word(statement, tokens[0], "EXEC") && !is_word(statement, tokens[0], "EXECUTE")) ||
      !is_punct(statement, tokens[1], '(')) {
    return std::nullopt;
  }
  std::size_t close = 0;
  const auto args = call_arguments(statement, tokens, 1, close);
  // The bound on close + 2 covers both the AT token and the server token read after it.
  if (!args || args->empty() || close + 2 >= tokens.size() || !is_word(statement, tokens[close + 1], "AT")) {
    return std::nullopt;
  }
  const Token& server = tokens[close + 2];
  if (server.kind != TokenKind::Word && server.kind != TokenKind::QuotedIdentifier) return std::nullopt;
  // One ";" may follow the server name. With anything more, as in `EXEC ('x') AT s; SELECT 1`, the
  // form does not match and the result is none.
  std::size_t end = close + 3;
  if (end < tokens.size() && is_punct(statement, tokens[end], ';')) ++end;
  if (end != tokens.size()) return std::nullopt;
  return passes_a_read(statement, (*args)[0], reads);
}

}  // namespace korvanest::sql
