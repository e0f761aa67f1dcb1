// Statement execution: reads and writes, paging, the synchronous
// classification answers, the assistant's isolated read and the builders.
#include <chrono>

#include "providers/database/mysql/my_values.hpp"
#include "support/base64.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "providers/database/mysql/query_internal.hpp"
#include "sql/auto_limit_wrap.hpp"
#include "sql/export_query.hpp"
#include "sql/import_rows.hpp"
#include "sql/schema_introspection.hpp"
#include "sql/script_splitter.hpp"
#include "sql/sql_classifier.hpp"
#include "sql/sql_lexer.hpp"
#include "sql/sql_quote.hpp"
#include "sql/statement_helpers.hpp"
#include "sql/table_builders.hpp"

#include <algorithm>

namespace korvanest::providers::database::mysql {

using namespace query_detail;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Statements of a text: top-level ";" separate them; segments of only
// white space and comments do not count. A stored program's definition
// (CREATE ... PROCEDURE, FUNCTION, TRIGGER or EVENT) is one statement
// whatever its body holds: the server reads the body's ";" itself.
std::size_t count_statements(std::string_view text) {
  const auto& rules = sql::sql_dialect_rules(kParser);
  auto tokens = sql::tokenize(text, rules, true);
  std::size_t count = 0;
  bool open = false;
  bool create = false;
  for (const auto& t : tokens) {
    if (t.is_trivia()) continue;
    if (count <= 1 && t.kind == sql::TokenKind::Word) {
      const std::string_view word = sql::token_text(text, t);
      if (!open) create = iequal(word, "CREATE");
      else if (create && (iequal(word, "PROCEDURE") || iequal(word, "FUNCTION") || iequal(word, "TRIGGER") ||
                          iequal(word, "EVENT"))) {
        return 1;
      }
    }
    if (t.kind == sql::TokenKind::Punct && sql::token_text(text, t) == ";") {
      open = false;
      create = false;
      continue;
    }
    if (!open) ++count;
    open = true;
  }
  return count;
}

// A text the server would run nothing of (a dump's sandbox line, a version
// gate it does not meet) is not sent: the server would answer it with
// "Query was empty". It succeeds with no rows.
bool sends_nothing(std::string_view text, const MyConnection& conn) {
  return sql::mysql_text_runs_nothing(text, conn.server_version());
}

// ROLLBACK in any of its forms (TO SAVEPOINT, WORK, AND CHAIN).
bool is_rollback(std::string_view text) {
  const auto& rules = sql::sql_dialect_rules(kParser);
  for (const auto& t : sql::tokenize(text, rules, true)) {
    if (t.is_trivia()) continue;
    return t.kind == sql::TokenKind::Word && iequal(sql::token_text(text, t), "ROLLBACK");
  }
  return false;
}

// CALL or EXECUTE, the statements that may COMMIT or ROLLBACK inside
// themselves (a procedure's body; functions and triggers may not).
bool may_end_transaction(std::string_view text) {
  const auto& rules = sql::sql_dialect_rules(kParser);
  for (const auto& t : sql::tokenize(text, rules, true)) {
    if (t.is_trivia()) continue;
    const auto word = sql::token_text(text, t);
    return t.kind == sql::TokenKind::Word && (iequal(word, "CALL") || iequal(word, "EXECUTE"));
  }
  return false;
}

// The session's count of COMMIT statements, as the server keeps it (those
// inside procedures included); none when it cannot be read.
Task<std::optional<std::uint64_t>> commits_so_far(MyConnection& conn) {
  std::optional<std::uint64_t> out;
  try {
    auto rows = co_await conn.query("SHOW SESSION STATUS LIKE 'Com_commit'");
    if (!rows.rows.empty() && rows.rows[0].size() > 1 && rows.rows[0][1]) out = std::stoull(*rows.rows[0][1]);
  } catch (const std::exception&) {
  }
  co_return out;
}

// A value to bind, as the JSON of a named parameter.
domain::json value_json(const DbValue& v) {
  using domain::DbValueTag;
  switch (v.tag()) {
    case DbValueTag::Null: return nullptr;
    case DbValueTag::Bool: return *v.get_if<bool>();
    case DbValueTag::Int32: return *v.get_if<std::int32_t>();
    case DbValueTag::Int64: return *v.get_if<std::int64_t>();
    case DbValueTag::UInt64: return *v.get_if<std::uint64_t>();
    case DbValueTag::Float32: return static_cast<double>(*v.get_if<float>());
    case DbValueTag::Float64: return *v.get_if<double>();
    case DbValueTag::String: return *v.get_if<std::string>();
    case DbValueTag::Decimal: return v.get_if<domain::DbDecimal>()->text;
    case DbValueTag::Json: return *v.get_if<domain::json>();
    case DbValueTag::Bytes: {
      const auto& b = *v.get_if<domain::DbBytes>();
      return base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    default: return nullptr;
  }
}

AppError read_error(const MyError& e, bool lost) {
  auto built = driver_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  return lost ? map_driver_error(std::move(built), e) : built;
}

}  // namespace

namespace query_detail {

void require_single_statement(std::string_view text) {
  if (count_statements(text) >= 2) {
    throw AppError(ErrorCode::QUERY_001, "Multi-statement queries are not allowed on the text protocol inside a transaction");
  }
}

// Runs `text` on `conn` as the text protocol does; after a rollback, notes
// whether the server kept changes it could not undo.
Task<MyRows> run_text(MyConnection& conn, std::string_view text) {
  MyRows rows;
  if (sends_nothing(text, conn)) co_return rows;
  rows = co_await conn.query(text);
  // (warning_count is read locally; the lexer runs only when there are warnings.)
  if (conn.warning_count() > 0 && is_rollback(text)) rows.kept_changes = co_await kept_non_transactional_changes(conn);
  co_return rows;
}

// A statement on a transaction's own connection. A procedure that commits
// and goes on leaves the server inside a transaction, so its status does
// not show the commit: the server's statement counter does.
Task<MyRows> run_in_transaction(MyConnection& conn, std::string_view text, const MyParams& params, bool bound) {
  std::optional<std::uint64_t> before;
  if (conn.in_transaction() && may_end_transaction(text)) before = co_await commits_so_far(conn);
  MyRows rows;
  std::optional<MyError> failure;
  try {
    if (bound) rows = co_await conn.execute(text, params);
    else rows = co_await run_text(conn, text);
  } catch (const MyError& e) {
    failure = e;
  }
  if (before && !conn.lost() && !conn.broken()) {
    const auto after = co_await commits_so_far(conn);
    if (after && *after > *before) conn.note_commit_inside();
  }
  if (failure) throw *failure;
  co_return rows;
}

QueryResult result_of(const MyRows& rows) {
  QueryResult result = rows_to_result(rows);
  if (rows.kept_changes) {
    result.kept = std::string(domain::kKeptChangesWarning);
    result.warnings.emplace_back(domain::kKeptChangesWarning);
  }
  return result;
}

// The first two batches are small so that the first rows arrive early.
std::size_t batch_limit(std::size_t index, std::size_t rows_per_batch) {
  if (rows_per_batch == 0) return 1;
  if (index == 0) return std::min<std::size_t>(rows_per_batch, 25);
  if (index == 1) return rows_per_batch >= 100 ? 100 : rows_per_batch;
  return rows_per_batch;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The paged form of a page on `conn`: the page ends where the session's own
// sql_select_limit would end the statement's rows, since the LIMIT written
// here takes the place of that cap.
Task<sql::PagedQuery> page_on(MyConnection& conn, const MysqlProvider::Page& page) {
  const std::uint64_t cap = co_await conn.select_limit();
  std::uint64_t limit = page.limit;
  if (cap <= page.offset) limit = 0;
  else limit = std::min(limit, cap - page.offset);
  co_return sql::build_paged_query(page.statement, limit, page.offset, kParser);
}

// A failure of the paged form, told about the user's statement.
MyError in_user_text(const MyError& e, const std::optional<sql::PagedQuery>& paged) {
  if (!paged || e.kind() != MyError::Kind::Server) return e;
  return MyError(e.kind(), sql::mysql_message_in_user_text(e.text(), *paged), e.number(), e.sqlstate());
}

}  // namespace query_detail

// Without parameters a statement goes out on the text protocol (the server
// then accepts exactly one statement: multi-statements are off), with them
// as a prepared statement.
Task<MyRows> MysqlProvider::run_rows(std::string text, MyParams params, bool bound, Mapping mapping, bool write,
                                     const Page* page) const {
  std::optional<sql::PagedQuery> paged;
  auto fail = [&](const MyError& e) {
    if (write) return driver_error(ErrorCode::QUERY_004, sql::write_failure_prefix(text, kDialect), e);
    return read_error(in_user_text(e, paged), mapping == Mapping::Lost);
  };
  auto slot = transaction_;
  auto guard = co_await slot->lock.lock();
  std::optional<MyError> failure;
  if (slot->conn) {
    try {
      if (page) {
        paged = co_await page_on(*slot->conn, *page);
        text = paged->text;
      }
      if (!bound) require_single_statement(text);
      // (No co_await inside ?: — GCC 12 miscompiles it.)
      MyRows rows = co_await run_in_transaction(*slot->conn, text, params, bound);
      co_return rows;
    } catch (const MyError& e) {
      failure = e;
    }
    throw fail(*failure);
  }
  guard.unlock();
  auto pool = pool_or_not_connected();
  try {
    auto lease = co_await pool->acquire();
    if (page) {
      paged = co_await page_on(*lease, *page);
      text = paged->text;
    }
    MyRows rows;
    if (bound) rows = co_await lease->execute(text, params);
    else rows = co_await run_text(*lease, text);
    co_return rows;
  } catch (const MyError& e) {
    failure = e;
  }
  throw fail(*failure);
}

Task<QueryResult> MysqlProvider::execute_read(std::string text, std::vector<DbValue> params) const {
  const bool bound = !params.empty();
  auto rows = co_await run_rows(std::move(text), bind_db_values(params), bound, Mapping::Lost, false);
  co_return result_of(rows);
}

Task<WriteResult> MysqlProvider::execute_write(std::string text, std::vector<DbValue> params) const {
  const bool bound = !params.empty();
  auto rows = co_await run_rows(std::move(text), bind_db_values(params), bound, Mapping::None, true);
  co_return WriteResult{rows.affected, rows.info};
}

Task<QueryResult> MysqlProvider::execute_read_with_params(std::string text, std::vector<DbValue> params,
                                                          ports::ParamDescriptors descriptors) const {
  const bool bound = !params.empty() || !descriptors.empty();
  auto rows = co_await run_rows(std::move(text), bind_all(params, descriptors), bound, Mapping::None, false);
  co_return result_of(rows);
}

Task<WriteResult> MysqlProvider::execute_write_with_params(std::string text, std::vector<DbValue> params,
                                                           ports::ParamDescriptors descriptors) const {
  const bool bound = !params.empty() || !descriptors.empty();
  auto rows = co_await run_rows(std::move(text), bind_all(params, descriptors), bound, Mapping::None, true);
  co_return WriteResult{rows.affected, rows.info};
}

Task<QueryResult> MysqlProvider::execute_read_with_pagination(std::string text, std::vector<DbValue> params,
                                                              std::uint64_t limit, std::uint64_t offset) const {
  const bool bound = !params.empty();
  const Page page{text, limit, offset};
  auto rows = co_await run_rows({}, bind_db_values(params), bound, Mapping::Lost, false, &page);
  co_return result_of(rows);
}

ports::StatementClassification MysqlProvider::classify_statement(std::string_view text) const {
  auto c = sql::classify_sql_statement(text, kParser);
  return ports::StatementClassification{c.read_only, static_cast<domain::StatementKind>(c.kind)};
}

bool MysqlProvider::has_limit_clause(std::string_view text) const { return sql::has_query_limit(text, kParser); }

ports::AutoLimitDecision MysqlProvider::classify_for_auto_limit(std::string_view text) const {
  return static_cast<ports::AutoLimitDecision>(sql::classify_sql_for_auto_limit(text, kParser));
}

bool MysqlProvider::should_auto_limit(std::string_view text) const { return mysql_should_auto_limit(text); }

bool mysql_should_auto_limit(std::string_view text) {
  if (sql::classify_sql_for_auto_limit(text, kParser) != ports::AutoLimitDecision::MayLimit) return false;
  const auto& rules = sql::sql_dialect_rules(kParser);
  std::vector<sql::Token> tokens;
  for (const auto& t : sql::tokenize(text, rules, false)) {
    if (!t.is_trivia()) tokens.push_back(t);
  }
  const auto word = [&](std::size_t i, std::string_view w) {
    return i < tokens.size() && tokens[i].kind == sql::TokenKind::Word &&
           sql::equals_ignore_case(sql::token_text(text, tokens[i]), w);
  };
  const auto punct = [&](std::size_t i, char c) {
    return i < tokens.size() && tokens[i].kind == sql::TokenKind::Punct && text[tokens[i].begin] == c;
  };
  if (!word(0, "SELECT")) return false;  // WITH, VALUES, TABLE and ( SELECT … ) stay as written

  // Server variables and connection functions: one row about the session.
  if (tokens.size() > 1 && tokens[1].kind == sql::TokenKind::Parameter &&
      sql::token_text(text, tokens[1]).starts_with("@@")) {
    return false;
  }
  for (std::string_view f : {"DATABASE", "SCHEMA", "VERSION", "USER", "CONNECTION_ID", "LAST_INSERT_ID"}) {
    if (word(1, f) && punct(2, '(')) return false;
  }
  for (std::string_view w : {"CURRENT_USER", "CURRENT_ROLE", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP"}) {
    if (word(1, w)) return false;
  }

  // Aggregates and GROUP BY of the outer query only: depth 0 of the
  // parentheses. A call followed by OVER is a window function, one value per row.
  bool aggregate = false;
  bool grouped = false;
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (punct(i, '(')) {
      ++depth;
      continue;
    }
    if (punct(i, ')')) {
      --depth;
      continue;
    }
    if (depth != 0) continue;
    if (word(i, "GROUP") && word(i + 1, "BY")) grouped = true;
    bool is_aggregate_name = false;
    for (std::string_view f : {"COUNT", "SUM", "AVG", "MAX", "MIN"}) is_aggregate_name = is_aggregate_name || word(i, f);
    if (!is_aggregate_name || !punct(i + 1, '(') || (i > 0 && punct(i - 1, '.'))) continue;
    std::size_t j = i + 1;
    int inner = 0;
    for (; j < tokens.size(); ++j) {
      if (punct(j, '(')) ++inner;
      if (punct(j, ')') && --inner == 0) break;
    }
    if (!word(j + 1, "OVER")) aggregate = true;
  }
  return !aggregate || grouped;
}

Task<std::optional<std::uint64_t>> MysqlProvider::estimate_result_count(std::string text) const {
  auto ref = sql::extract_single_table_ref(text, kParser);
  if (!ref) co_return std::nullopt;
  std::optional<std::string> database;
  if (!ref->first.empty()) database = ref->first;
  auto count = co_await get_estimated_count(std::move(database), ref->second);
  if (!count || *count < 0) co_return std::nullopt;
  co_return static_cast<std::uint64_t>(*count);
}

// The assistant's read-only mode: a pool connection held for this statement
// alone, the server's statement time limit on its session, START
// TRANSACTION READ ONLY ... ROLLBACK, and the connection closed afterwards
// so that its session (variables, temporary tables, locks) ends with it.
Task<QueryResult> MysqlProvider::execute_read_isolated(std::string text, std::vector<DbValue> params,
                                                       std::chrono::milliseconds time_limit) const {
  require_single_statement(text);
  const bool bound = !params.empty();
  MyParams binds = bind_db_values(params);
  auto pool = pool_or_not_connected();
  std::optional<MyError> failure;
  MyRows rows;
  try {
    auto lease = co_await pool->acquire();
    struct CloseAfterUse {
      decltype(lease)& held;
      ~CloseAfterUse() { held.discard(); }
    } close{lease};
    // MariaDB counts seconds (with a fraction), MySQL milliseconds (SELECT only).
    if (is_mariadb_) {
      co_await lease->query("SET SESSION max_statement_time = " + std::to_string(time_limit.count() / 1000.0));
    } else {
      co_await lease->query("SET SESSION max_execution_time = " + std::to_string(time_limit.count()));
    }
    co_await lease->query("START TRANSACTION READ ONLY");
    try {
      if (bound) rows = co_await lease->execute(text, binds);
      else if (!sends_nothing(text, *lease)) rows = co_await lease->query(text);
    } catch (const MyError& e) {
      failure = e;
    }
    try {
      co_await lease->query("ROLLBACK");
    } catch (const MyError&) {
      // The connection is closed either way.
    }
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw read_error(*failure, true);
  QueryResult result = rows_to_result(rows);
  // The assistant masks secrets by the column the values come from.
  for (std::size_t i = 0; i < result.columns.size() && i < rows.fields.size(); ++i) {
    result.columns[i].source_column = rows.fields[i].source_column;
  }
  co_return result;
}

// ------------------------------------------------------------- builders

Task<std::string> MysqlProvider::export_rows(std::string database, std::string table,
                                             std::vector<domain::FilterCondition> filters,
                                             std::optional<std::vector<std::string>> columns,
                                             std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_export_query(kDialect, sql::ObjectName{database, std::string(), table}, filters, columns,
                                       column_types ? &*column_types : nullptr);
  co_return built.sql;
}

Task<ports::DatabaseProvider::BoundExport> MysqlProvider::export_rows_bound(
    std::string database, std::string table, std::vector<domain::FilterCondition> filters,
    std::optional<std::vector<std::string>> columns, std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_export_query(kDialect, sql::ObjectName{database, std::string(), table}, filters, columns, column_types ? &*column_types : nullptr);
  co_return BoundExport{std::move(built.sql), std::move(built.params)};
}

Task<std::vector<std::string>> MysqlProvider::truncate_table(std::string database, std::string table,
                                                             domain::TruncateOptions options) const {
  auto plan = sql::build_truncate_sql(kDialect, sql::ObjectName{database, std::string(), table}, options);
  co_return plan.statements();
}

Task<bool> MysqlProvider::truncate_on_one_session(std::string database, std::string table,
                                                  domain::TruncateOptions options) const {
  auto plan = sql::build_truncate_sql(kDialect, sql::ObjectName{database, std::string(), table}, options);
  if (!plan.needs_pinned_session()) co_return false;
  co_await run_truncate_plan(std::move(plan));
  co_return true;
}

Task<ports::BuiltStatement> MysqlProvider::import_rows(std::string database, std::string table,
                                                       std::vector<ports::ImportRow> rows,
                                                       std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_insert_rows_sql(kDialect, sql::ObjectName{database, std::string(), table}, rows,
                                          column_types ? &*column_types : nullptr);
  ports::BuiltStatement out;
  out.sql = std::move(built.sql);
  for (std::size_t i = 0; i < built.values.size(); ++i) {
    out.params.push_back(domain::QueryParamInput{i < built.names.size() ? built.names[i] : std::string(),
                                                 value_json(built.values[i])});
  }
  co_return out;
}

Task<std::vector<std::string>> MysqlProvider::drop_object(std::string database, std::string name,
                                                          ports::DropObjectKind kind,
                                                          std::optional<std::string>) const {
  if (kind == ports::DropObjectKind::MaterializedView || kind == ports::DropObjectKind::Collection) {
    throw AppError(ErrorCode::VALID_001, "MySQL cannot drop object of type '" +
                                             std::string(ports::drop_object_kind_name(kind)) + "'");
  }
  co_return sql::build_drop_sql(kDialect, sql::ObjectName{database, std::string(), name}, kind);
}

std::string MysqlProvider::build_rename_table_sql(std::string_view database, std::string_view old_name,
                                                  std::string_view new_name) const {
  return sql::rename_table_sql(kDialect, sql::ObjectName{std::string(database), std::string(), std::string(old_name)},
                               new_name);
}

ports::BuiltStatement MysqlProvider::build_update_cell_sql(std::string_view table, const domain::json& row_id,
                                                           std::string_view column, const domain::json& value) const {
  auto built = sql::build_update_cell_query(kDialect, sql::ObjectName{std::string(), std::string(), std::string(table)},
                                            column, value, {sql::KeyColumn{"id", row_id}});
  ports::BuiltStatement out;
  out.sql = std::move(built.sql);
  for (auto& p : built.params) out.params.push_back(domain::QueryParamInput{p.name, p.value});
  return out;
}

domain::DatabaseInfoQueries MysqlProvider::database_info_queries() const { return sql::database_info_sql(kDialect); }

std::vector<ColumnInfo> MysqlProvider::detect_auto_increment(const QueryResult& result) const {
  domain::json rows = domain::json::array();
  for (const auto& r : result.rows) rows.push_back(domain::json(r));
  std::vector<ColumnInfo> out;
  for (auto& c : sql::detect_auto_increment_columns(kDialect, rows)) {
    ColumnInfo info;
    info.name = c.name;
    info.type = c.data_type;
    info.nullable = c.nullable;
    info.primary_key = c.primary_key;
    info.unique = c.unique;
    info.auto_increment = c.auto_increment;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace korvanest::providers::database::mysql
