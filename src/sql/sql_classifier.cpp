/*
 * Turns SQL text into cautious verdicts: whether it only reads, what kind of statement it is, and
 * whether an automatic limit may be added. The text-taking entry points trim and parse first, then
 * judge the parsed statement by its type and flags. The parse tree does not reveal a function call
 * or a sequence step that writes, so classify_sql_statement scans the tokens of the raw text a
 * second time and withdraws a read-only verdict when it finds one. Nothing is kept between calls,
 * and the only shared data are constant name tables.
 */
#include "sql/sql_classifier.hpp"

#include <algorithm>
#include <array>

#include "sql/mssql_passthrough.hpp"
#include "sql/sql_lexer.hpp"

namespace korvanest::sql {
namespace {

constexpr std::array<std::string_view, 25> kReadonlyPragmas{
    "encoding",       "page_size",      "table_info",    "table_list",      "index_list",
    "index_info",     "page_count",     "cache_size",    "table_xinfo",     "index_xinfo",
    "pragma_list",    "module_list",    "auto_vacuum",   "user_version",    "data_version",
    "journal_mode",   "busy_timeout",   "database_list", "function_list",   "collation_list",
    "schema_version", "freelist_count", "application_id", "compile_options", "foreign_key_list"};

// Pragmas whose argument names a schema object to describe: with or
// without it they only read (they have no form that sets anything).
constexpr std::array<std::string_view, 7> kDescribingPragmas{
    "table_info", "table_xinfo", "table_list", "index_info", "index_xinfo", "index_list", "foreign_key_list"};

bool is_describing_pragma(std::span<const std::string> name_parts) {
  if (name_parts.empty()) return false;
  std::string last = name_parts.back();
  std::transform(last.begin(), last.end(), last.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kDescribingPragmas.begin(), kDescribingPragmas.end(), last) != kDescribingPragmas.end();
}

// Gives nothing for blank text without calling the parser, so callers treat blank text and a
// failed parse alike.
std::optional<std::vector<ParsedStatement>> parse_trimmed(std::string_view sql, ParserDialect dialect) {
  const std::string_view text = trim_sql(sql);
  if (text.empty()) return std::nullopt;
  return parse_sql(text, dialect);
}

// Row locks count against read-only here, so SELECT ... FOR UPDATE fails this test although
// is_plain_query accepts it.
bool query_is_read_only(const ParsedQuery& q) {
  return !query_has_modifying_cte(q) && !q.has_into && q.locking_clauses == 0;
}

// Unlike query_is_read_only this ignores locking clauses: the question is whether the text is a
// row-returning query, not whether it may run read-only.
bool is_plain_query(const ParsedStatement& st) {
  return st.type == StatementType::Query && st.query && !query_has_modifying_cte(*st.query) && !st.query->has_into;
}

// PostgreSQL functions that change data even inside a read-only transaction
// (large objects), or act outside any transaction (statistics resets, WAL
// switches, session-level advisory locks): a statement calling one is never
// read-only.
constexpr std::array<std::string_view, 16> kPgWritingFunctions{
    "lo_from_bytea", "lo_import",      "lo_export",          "lo_unlink",
    "lo_create",     "lo_creat",       "lo_put",             "lowrite",
    "lo_truncate",   "lo_truncate64",  "pg_switch_wal",      "pg_create_restore_point",
    "pg_advisory_lock", "pg_advisory_lock_shared", "pg_try_advisory_lock", "pg_try_advisory_lock_shared"};

// The settings that make a session read-only; set_config may not touch them.
constexpr std::array<std::string_view, 2> kPgReadOnlySettings{"default_transaction_read_only",
                                                              "transaction_read_only"};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// A bare or double-quoted name, lower-cased as the server folds it.
std::optional<std::string> called_name(std::string_view text, const Token& token) {
  const auto raw = token_text(text, token);
  if (token.kind == TokenKind::Word) return lower_ascii(raw);
  if (token.kind == TokenKind::QuotedIdentifier && token.closed && raw.size() >= 2) {
    std::string out;
    // Strips the outer quotes and folds each doubled quote into one: "a""b" yields a"b. Case is
    // kept, so a quoted "LO_UNLINK" does not match the lower-case table.
    for (std::size_t k = 1; k + 1 < raw.size(); ++k) {
      out += raw[k];
      if (raw[k] == '"') ++k;
    }
    return out;
  }
  return std::nullopt;
}

// The first argument of set_config names a read-only setting, or is not a
// plain literal (so what it sets cannot be told).
bool sets_read_only_setting(std::string_view text, const std::vector<Token>& tokens, std::size_t open) {
  const std::size_t arg = open + 1;
  // open is the index of the "(" token. Every doubtful shape answers true, the cautious side: too
  // few tokens, a non-string argument, or an unclosed string.
  if (arg + 1 >= tokens.size() || tokens[arg].kind != TokenKind::String || !tokens[arg].closed) return true;
  // The literal must be the whole argument. In set_config('a' || 'b', ...) the next token is not a
  // comma, so the name cannot be known.
  if (tokens[arg + 1].kind != TokenKind::Punct || token_text(text, tokens[arg + 1]) != ",") return true;
  const auto raw = token_text(text, tokens[arg]);
  // An E'...' string begins with E and is refused here, because its escapes could spell a setting
  // name that the plain comparison would miss.
  if (raw.size() < 2 || raw.front() != '\'') return true;
  const std::string name = lower_ascii(raw.substr(1, raw.size() - 2));
  return std::find(kPgReadOnlySettings.begin(), kPgReadOnlySettings.end(), name) != kPgReadOnlySettings.end();
}

// Works on tokens, so a name inside a string or a comment is not taken for a call, and white space
// or an ordinary comment between the name and "(" does not hide one.
bool calls_pg_writing_function(std::string_view text) {
  const auto tokens = tokenize(text, sql_dialect_rules(ParserDialect::Postgresql), false);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    // Only the token right before "(" is examined, which also catches schema-qualified calls: in
    // pg_catalog.lo_unlink(5) that token is lo_unlink.
    if (tokens[i + 1].kind != TokenKind::Punct || token_text(text, tokens[i + 1]) != "(") continue;
    const auto name = called_name(text, tokens[i]);
    if (!name) continue;
    // A prefix test, so the whole family matches, for example pg_stat_reset_shared as well as
    // pg_stat_reset.
    if (name->rfind("pg_stat_reset", 0) == 0) return true;
    if (std::find(kPgWritingFunctions.begin(), kPgWritingFunctions.end(), *name) != kPgWritingFunctions.end()) {
      return true;
    }
    if (*name == "set_config" && sets_read_only_setting(text, tokens, i + 1)) return true;
  }
  return false;
}

// OFFSET and TOP are left out on purpose; has_query_limit_or_top is the test that accepts TOP.
bool own_limit(const ParsedStatement& st) {
  return st.type == StatementType::Query && st.query && (st.query->has_limit || st.query->has_fetch);
}

}  // namespace

// NEXT VALUE FOR seq advances the sequence: a SELECT with it writes. So do
// MariaDB's NEXTVAL(seq) and SETVAL(seq, n).
bool advances_sequence(std::string_view text, ParserDialect dialect) {
  const auto tokens = tokenize(text, sql_dialect_rules(dialect), false);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    // The call forms are looked for in the MySQL family only; for other dialects this loop finds
    // nothing and the phrase search below decides.
    if (dialect != ParserDialect::Mysql || tokens[i].kind != TokenKind::Word ||
        tokens[i + 1].kind != TokenKind::Punct || token_text(text, tokens[i + 1]) != "(") {
      continue;
    }
    const auto name = token_text(text, tokens[i]);
    if (equals_ignore_case(name, "NEXTVAL") || equals_ignore_case(name, "SETVAL")) return true;
  }
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (tokens[i].kind != TokenKind::Word || tokens[i + 1].kind != TokenKind::Word ||
        tokens[i + 2].kind != TokenKind::Word) {
      continue;
    }
    if (equals_ignore_case(token_text(text, tokens[i]), "NEXT") &&
        equals_ignore_case(token_text(text, tokens[i + 1]), "VALUE") &&
        equals_ignore_case(token_text(text, tokens[i + 2]), "FOR")) {
      return true;
    }
  }
  return false;
}

// Runs the same two scans as classify_sql_statement, under the same dialect conditions. A new
// check that withdraws read-only there needs a matching sentence here, or the reason comes back
// empty.
std::string read_shaped_write_reason(std::string_view sql, ParserDialect dialect) {
  if ((dialect == ParserDialect::Mysql || dialect == ParserDialect::Mssql) && advances_sequence(sql, dialect)) {
    return "it advances a sequence (NEXTVAL, SETVAL or NEXT VALUE FOR), a change that a rollback does not undo";
  }
  if (dialect == ParserDialect::Postgresql && calls_pg_writing_function(sql)) {
    return "it calls a function that changes the server's state (a large object, the WAL, an advisory lock or the "
           "read-only setting)";
  }
  return {};
}


std::string_view trim_sql(std::string_view sql) {
  // is_ascii_space leaves out the vertical tab, hence the extra test. The result is a view into
  // the caller's text and lives no longer than that text does.
  auto space = [](char c) { return is_ascii_space(c) || c == '\v'; };
  while (!sql.empty() && space(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && space(sql.back())) sql.remove_suffix(1);
  return sql;
}

bool is_readonly_pragma(std::span<const std::string> name_parts) {
  if (name_parts.empty()) return false;
  std::string last = name_parts.back();
  std::transform(last.begin(), last.end(), last.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kReadonlyPragmas.begin(), kReadonlyPragmas.end(), last) != kReadonlyPragmas.end();
}

bool query_has_modifying_cte(const ParsedQuery& query) { return query.contains_modifying; }

// Judges by the parsed statement alone, so function calls, sequences and pass-through text are not
// considered; classify_sql_statement adds those. The first field says whether it only reads, the
// second gives the kind, and the two are independent.
Classification classify_parsed_statement(const ParsedStatement& st) {
  using T = StatementType;
  switch (st.type) {
    case T::Query:
      return {st.query && query_is_read_only(*st.query), StatementKind::Read};
    case T::Insert:
    case T::Update:
    case T::Delete:
      // RETURNING makes the statement hand back rows, so its kind is Read while read-only stays
      // false.
      return {false, st.has_returning ? StatementKind::Read : StatementKind::Write};
    case T::Copy:
    case T::Merge:
      return {false, StatementKind::Write};
    case T::Truncate:
    case T::CreateView:
    case T::CreateTable:
    case T::CreateIndex:
    case T::AlterTable:
    case T::AlterIndex:
    case T::AlterView:
    case T::Drop:
    case T::DropFunction:
    case T::CreateExtension:
    case T::CreateSchema:
    case T::CreateDatabase:
    case T::CreateFunction:
    case T::CreateSequence:
    case T::CreateType:
      return {false, StatementKind::Ddl};
    case T::StartTransaction:
    case T::SetTransaction:
    case T::Commit:
    case T::Rollback:
    case T::Savepoint:
    case T::ReleaseSavepoint:
      return {false, StatementKind::Tcl};
    case T::AnalyzeTable:
      return {true, StatementKind::Utility};
    case T::Call:
    case T::AttachDatabase:
    case T::SetVariable:
    case T::Use:
    case T::Grant:
    case T::Revoke:
      return {false, StatementKind::Utility};
    case T::Pragma:
      return {(!st.pragma_has_value && is_readonly_pragma(st.pragma_name)) || is_describing_pragma(st.pragma_name),
              StatementKind::Utility};
    case T::ShowVariable:
    case T::ShowCreate:
    case T::ShowColumns:
    case T::ShowTables:
    case T::Show:
    case T::ExplainTable:
      return {true, StatementKind::Read};
    case T::Explain: {
      // Plain EXPLAIN only shows the plan, whereas ANALYZE runs the statement, so from here on the
      // inner statement decides. Without a parsed inner statement the answer is the default,
      // cautious one.
      if (!st.explain_analyze) return {true, StatementKind::Read};
      if (!st.explained) return {};
      const Classification inner = classify_parsed_statement(*st.explained);
      // EXPLAIN ANALYZE DELETE ... takes over the inner result, not read-only and Write. When the
      // inner statement only reads, the kind becomes Read whatever it was before.
      return {inner.read_only, inner.read_only ? StatementKind::Read : inner.kind};
    }
    case T::Other:
      break;
  }
  return {};
}

// The parse gives a first verdict, then the dialect checks adjust it. They can only turn read-only
// off, with one exception: a SQL Server statement of type Other may be raised to a read.
Classification classify_sql_statement(std::string_view sql, ParserDialect dialect) {
  auto statements = parse_trimmed(sql, dialect);
  if (!statements || statements->size() != 1) return {};
  Classification c = classify_parsed_statement(statements->front());
  if (dialect == ParserDialect::Mssql) {
    // Text run on another server is classified as this statement would be.
    const ReadsOnly reads = [](std::string_view text) {
      // Calls back into the classifier for the inner text, so nested remote text passes through
      // the same checks, including this one.
      return classify_sql_statement(text, ParserDialect::Mssql).read_only;
    };
    if (statements->front().type == StatementType::Other) {
      // Both an absent answer and a false one fall through, and the statement keeps its cautious
      // classification.
      if (const auto at = mssql_exec_at_reads(sql, reads); at && *at) return {true, StatementKind::Read};
    }
    if (c.read_only && !mssql_passthrough_reads(sql, reads)) c.read_only = false;
  }
  // The token scans run only while the verdict is still read-only, because they could not change
  // any other.
  if (c.read_only && dialect == ParserDialect::Postgresql && calls_pg_writing_function(sql)) c.read_only = false;
  if (c.read_only && (dialect == ParserDialect::Mssql || dialect == ParserDialect::Mysql) &&
      advances_sequence(sql, dialect)) {
    c.read_only = false;
  }
  return c;
}

std::optional<ParsedStatement> parse_single_statement(std::string_view sql, ParserDialect dialect) {
  auto statements = parse_trimmed(sql, dialect);
  if (!statements || statements->empty()) return std::nullopt;
  // Moving out of the vector is fine because it is local and is dropped right after; further
  // statements go with it.
  return std::move(statements->front());
}

// Looks at the first statement only, so "SELECT 1 LIMIT 5; SELECT 2" counts as limited.
bool has_query_limit(std::string_view sql, ParserDialect dialect) {
  auto statement = parse_single_statement(sql, dialect);
  return statement && own_limit(*statement);
}

bool is_query_statement(std::string_view sql, ParserDialect dialect) {
  auto statements = parse_trimmed(sql, dialect);
  return statements && statements->size() == 1 && is_plain_query(statements->front());
}

AutoLimitDecision classify_sql_for_auto_limit(std::string_view sql, ParserDialect dialect) {
  // One parse answers both questions.
  auto statements = parse_trimmed(sql, dialect);
  if (!statements || statements->empty()) return AutoLimitDecision::NotAQuery;
  // Comes before the count test, so a script whose first query has its own limit is
  // AlreadyLimited, even with more statements after it.
  if (own_limit(statements->front())) return AutoLimitDecision::AlreadyLimited;
  // MayLimit needs exactly one plain query: "SELECT 1; SELECT 2" ends as NotAQuery, and so does a
  // query with an INTO target or a modifying WITH body.
  if (statements->size() == 1 && is_plain_query(statements->front())) return AutoLimitDecision::MayLimit;
  return AutoLimitDecision::NotAQuery;
}

bool has_query_limit_or_top(std::string_view sql, ParserDialect dialect) {
  auto statements = parse_trimmed(sql, dialect);
  if (!statements || statements->size() != 1) return false;
  const ParsedStatement& st = statements->front();
  if (st.type != StatementType::Query || !st.query) return false;
  const ParsedQuery& q = *st.query;
  // TOP counts only when the outermost body is itself a SELECT. In a set operation it would belong
  // to one branch and not limit the whole result.
  return q.has_limit || q.has_fetch || (q.body.kind == BodyKind::Select && q.body.has_top);
}

}  // namespace korvanest::sql
