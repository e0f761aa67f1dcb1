// Statement operations of the SQLite provider: reads, writes, the streamed
// read, explain, tracked statements and cancellation.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "providers/database/sqlite/sqlite_provider.hpp"
#include "providers/database/sqlite/sqlite_statements.hpp"
#include "providers/database/sqlite/sqlite_stream.hpp"
#include "sql/statement_helpers.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::sqlite {
namespace {

using domain::ExplainFormat;
using domain::PlanNode;

// Six ASCII characters are compared directly instead of calling std::isspace, so the result does
// not depend on the locale and a negative char from UTF-8 text is no problem.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's buffer, so that string must outlive it. Whitespace alone
// gives an empty view; comments and semicolons are kept.
std::string_view trim_query(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The word must be passed in upper case: only the letters of s are folded before comparing.
bool starts_with_word(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Lower-case ASCII letters lie 32 above their capitals, so 'e' (101) becomes 'E' (69); other
    // bytes are compared as they are.
    const char c = s[i] >= 'a' && s[i] <= 'z' ? static_cast<char>(s[i] - 32) : s[i];
    if (c != word[i]) return false;
  }
  // The word must end the text or be followed by whitespace, so "explain\tselect 1" matches
  // EXPLAIN but "explained" does not.
  return s.size() == word.size() || blank(s[word.size()]);
}

// The statement to plan: a leading EXPLAIN (and QUERY PLAN after it) removed,
// so that "explain select 1" is not planned as EXPLAIN EXPLAIN.
std::string_view statement_to_explain(std::string_view sql) {
  sql = trim_query(sql);
  if (!starts_with_word(sql, "EXPLAIN")) return sql;
  sql = trim_query(sql.substr(7));
  if (starts_with_word(sql, "QUERY")) {
    // rest is kept apart from sql so that a QUERY without PLAN after it stays in the statement.
    // For "explain query plan select 1", sql is "query plan select 1", rest is "plan select 1" and
    // the answer is "select 1".
    std::string_view rest = trim_query(sql.substr(5));
    if (starts_with_word(rest, "PLAN")) return trim_query(rest.substr(4));
  }
  return sql;
}

// Reads an integer from a JSON integer or from a string that is a decimal integer as a whole.
// Floats, booleans, null and other kinds give nullopt.
std::optional<std::int64_t> json_to_i64(const json& v) {
  if (v.is_number_integer()) {
    // An unsigned JSON number also counts as an integer, and one above INT64_MAX would turn
    // negative in the conversion below, so it is refused first.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  std::int64_t out = 0;
  // std::from_chars does not accept a leading '+', so one is stepped over: "+5" reads as 5.
  const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  const auto r = std::from_chars(begin, s.data() + s.size(), out);
  // An overflow shows in ec, trailing text such as "12x" leaves ptr short of the end, and an empty
  // string or a lone "+" leaves nothing to parse. Each of these gives nullopt, never a partial
  // number.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || begin == s.data() + s.size()) return std::nullopt;
  return out;
}

// Only the column's side is lower-cased, so name must be given in lower case. The first match wins
// when names repeat.
std::optional<std::size_t> find_column(const std::vector<ColumnInfo>& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& n = columns[i].name;
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == b; })) {
      return i;
    }
  }
  return std::nullopt;
}

struct PlanRow {
  std::int64_t id;
  std::int64_t parent;
  std::string detail;
};

// Builds the subtree under id by scanning the whole row list for rows whose parent is id, so
// siblings keep the order of the plan. The cost grows with the square of the row count, and a row
// whose parent is never reached does not appear in the tree.
PlanNode plan_node(const std::vector<PlanRow>& rows, std::int64_t id, std::string label, int depth) {
  PlanNode node;
  node.label = std::move(label);
  // SQLite's plan rows form a tree; the depth bound only guards against a
  // malformed cycle.
  if (depth > 256) return node;
  for (const auto& r : rows) {
    // A row that names itself as its parent is skipped; otherwise it would nest inside itself
    // until the depth bound stopped it.
    if (r.parent == id && r.id != id) node.children.push_back(plan_node(rows, r.id, r.detail, depth + 1));
  }
  return node;
}

// Turns one plan result into two forms: raw, the detail texts one per line, and tree, filled only
// if the id, parent and detail columns are all present. query is the caller's own text, not the
// prefixed statement that was run.
ExplainResult make_explain(std::string query, const QueryResult& plan) {
  ExplainResult out;
  out.query = std::move(query);
  out.format = ExplainFormat::PlanRows;
  const auto& cols = plan.columns;
  // Without a column named detail the last column supplies the raw text. With no columns the index
  // is 0 and the size check in the loop skips empty rows.
  std::size_t detail = cols.empty() ? 0 : cols.size() - 1;
  if (auto d = find_column(cols, "detail")) detail = *d;
  std::string raw;
  for (const auto& row : plan.rows) {
    if (detail >= row.size()) continue;
    if (!raw.empty()) raw += '\n';
    raw += korvanest::sql::json_value_to_text(row[detail]);
  }
  out.raw = std::move(raw);
  const auto id = find_column(cols, "id");
  const auto parent = find_column(cols, "parent");
  const auto det = find_column(cols, "detail");
  if (id && parent && det) {
    std::vector<PlanRow> rows;
    for (const auto& row : plan.rows) {
      // A row without a readable id cannot be placed and is left out of the tree, though its
      // detail is already in raw. An unreadable parent becomes 0, which hangs the row directly
      // under the root.
      const auto i = json_to_i64(row[*id]);
      if (!i) continue;
      rows.push_back({*i, json_to_i64(row[*parent]).value_or(0),
                      row[*det].is_string() ? row[*det].get<std::string>() : std::string()});
    }
    // SQLite gives top-level plan steps the parent 0, so the walk starts there under a label of
    // its own. Rows (2, 0, "SCAN a") and (5, 0, "SCAN b") become two children of "QUERY PLAN".
    out.tree = plan_node(rows, 0, "QUERY PLAN", 0);
  }
  return out;
}

}  // namespace

// The common path of the plain and the tracked read. Parameters are converted before the job is
// built, so a value that cannot be converted fails before the worker is given anything.
Task<QueryResult> SqliteProvider::read(std::string sql, std::vector<DbValue> params,
                                       std::shared_ptr<CancelToken> token) const {
  auto worker = require_connection();
  auto binds = convert_params_to_sqlite(params);
  // The raw pointer is taken here because token is moved into run() below and is null afterwards.
  // Without a token it is null, as in execute_read.
  const CancelToken* raw = token.get();
  auto job = [sql = std::move(sql), binds = std::move(binds), raw](SqliteDatabase& db) {
    return run_read(db, sql, binds, raw);
  };
  co_return co_await worker->run(std::move(job), std::move(token));
}

// Follows the same path as read(), but the job yields a row count, which is placed in
// rows_affected; the other fields of the result keep their defaults.
Task<WriteResult> SqliteProvider::write(std::string sql, std::vector<DbValue> params,
                                        std::shared_ptr<CancelToken> token) const {
  auto worker = require_connection();
  auto binds = convert_params_to_sqlite(params);
  const CancelToken* raw = token.get();
  auto job = [sql = std::move(sql), binds = std::move(binds), raw](SqliteDatabase& db) {
    return run_write(db, sql, binds, raw);
  };
  WriteResult result;
  result.rows_affected = co_await worker->run(std::move(job), std::move(token));
  co_return result;
}

// The null token means that this read has no id and cancel_query cannot reach it.
Task<QueryResult> SqliteProvider::execute_read(std::string sql, std::vector<DbValue> params) const {
  co_return co_await read(std::move(sql), std::move(params), nullptr);
}

Task<WriteResult> SqliteProvider::execute_write(std::string sql, std::vector<DbValue> params) const {
  co_return co_await write(std::move(sql), std::move(params), nullptr);
}

Task<QueryResult> SqliteProvider::execute_read_tracked(std::string query_id, std::string sql,
                                                       std::vector<DbValue> params) const {
  // The registration lives in this coroutine's frame, so it must be a named local and the read
  // must be awaited here: it then lasts until the read has ended, and cancel_query can find it by
  // query_id.
  auto registration = active_queries_->add(query_id);
  co_return co_await read(std::move(sql), std::move(params), registration.token());
}

Task<WriteResult> SqliteProvider::execute_write_tracked(std::string query_id, std::string sql,
                                                        std::vector<DbValue> params) const {
  auto registration = active_queries_->add(query_id);
  co_return co_await write(std::move(sql), std::move(params), registration.token());
}

// Values bind by their own kind here whatever the column's declared type
// (as the untracked typed forms do): the descriptors change nothing.
Task<QueryResult> SqliteProvider::execute_read_tracked_with_params(std::string query_id, std::string sql,
                                                                   std::vector<DbValue> params,
                                                                   domain::ports::ParamDescriptors) const {
  co_return co_await execute_read_tracked(std::move(query_id), std::move(sql), std::move(params));
}

Task<WriteResult> SqliteProvider::execute_write_tracked_with_params(std::string query_id, std::string sql,
                                                                    std::vector<DbValue> params,
                                                                    domain::ports::ParamDescriptors) const {
  co_return co_await execute_write_tracked(std::move(query_id), std::move(sql), std::move(params));
}

// Inserts rows pulled from source, but only inside a transaction that is already open on the
// connection. nullopt means that no insert was attempted, which is different from a result with
// zero rows affected.
Task<std::optional<WriteResult>> SqliteProvider::insert_rows_stream(std::string query_id, std::string statement,
                                                                    domain::ports::RowInsertOptions,
                                                                    domain::ports::RowSource source) const {
  auto worker = require_connection();
  // This check comes before the registration and the job, so a refused call leaves no query id
  // registered and reads nothing from source.
  if (!worker->in_transaction()) co_return std::nullopt;
  auto registration = active_queries_->add(query_id);
  auto token = registration.token();
  const CancelToken* raw = token.get();
  auto job = [sql = std::move(statement), source = std::move(source), raw](SqliteDatabase& db) {
    return run_insert_stream(db, sql, source, raw);
  };
  WriteResult result;
  result.rows_affected = co_await worker->run(std::move(job), std::move(token));
  co_return result;
}

// Nothing here awaits the cancelled statement; its outcome reaches whoever awaits the tracked
// call.
Task<void> SqliteProvider::cancel_query(std::string query_id) const {
  active_queries_->cancel(query_id);
  co_return;
}

Task<StreamSummary> SqliteProvider::execute_read_streaming(std::string sql, std::vector<DbValue> params,
                                                           std::size_t rows_per_batch, BatchConsumer consumer,
                                                           std::optional<std::string> query_id) const {
  auto worker = require_connection();
  auto binds = convert_params_to_sqlite(params);
  // Registered for the whole stream, also when the caller abandons it.
  QueryRegistry::Registration registration;
  // Without a query_id the registration stays default-constructed and its token is passed on as it
  // is.
  if (query_id) registration = active_queries_->add(*query_id);
  co_return co_await stream_batches(std::move(worker), std::move(sql), std::move(binds), rows_per_batch,
                                    std::move(consumer), registration.token());
}

// Differs from execute_read_streaming only in the final true given to stream_batches; registration
// and parameter handling must stay the same in both.
Task<StreamSummary> SqliteProvider::execute_read_streaming_exact(std::string sql, std::vector<DbValue> params,
                                                                 std::size_t rows_per_batch, BatchConsumer consumer,
                                                                 std::optional<std::string> query_id) const {
  auto worker = require_connection();
  auto binds = convert_params_to_sqlite(params);
  QueryRegistry::Registration registration;
  if (query_id) registration = active_queries_->add(*query_id);
  co_return co_await stream_batches(std::move(worker), std::move(sql), std::move(binds), rows_per_batch,
                                    std::move(consumer), registration.token(), true);
}

// Streams pages of text cells instead of values. It takes no parameters, so an empty list is
// bound, and the optional it returns is always filled.
Task<std::optional<StreamSummary>> SqliteProvider::execute_read_streaming_text(
    std::string sql, std::size_t rows_per_batch, domain::ports::TextPageConsumer consumer,
    std::optional<std::string> query_id) const {
  auto worker = require_connection();
  QueryRegistry::Registration registration;
  if (query_id) registration = active_queries_->add(*query_id);
  // One page is reused for the whole stream. The sink refers to it and to consumer by reference,
  // which holds because this frame stays suspended on the stream until it ends.
  domain::ports::TextPage page;
  RawBatchSink sink = [&consumer, &page](const RawBatch& batch, const std::vector<domain::ColumnInfo>& columns,
                                         std::uint64_t) -> Task<void> {
    // Every page names its columns, the last (perhaps empty) one too, as the
    // value stream's batches do.
    if (page.columns.empty()) page.columns = columns;
    // The cells of the previous batch are dropped before the new ones are appended; otherwise each
    // page would repeat the earlier rows. The column list is kept.
    page.data.clear();
    page.cells.clear();
    page.rows = 0;
    batch.append_to_page(columns, page);
    // The consumer is awaited before the sink finishes, because the next batch overwrites this
    // same page.
    co_await consumer(page);
  };
  co_return co_await stream_raw_batches(std::move(worker), std::move(sql), {}, rows_per_batch, std::move(sink),
                                        registration.token());
}

// "explain select 1" is run as "EXPLAIN QUERY PLAN select 1", which plans the statement without
// executing it. The view into sql is copied into plan_sql before sql is moved into the result. No
// values are bound, so placeholders in the statement stay unbound.
Task<ExplainResult> SqliteProvider::explain(std::string sql) const {
  const std::string plan_sql = "EXPLAIN QUERY PLAN " + std::string(statement_to_explain(sql));
  const QueryResult plan = co_await execute_read(plan_sql, std::vector<DbValue>());
  co_return make_explain(std::move(sql), plan);
}

// Plans like explain(), but over the separate read-only connection. The time limit therefore
// applies, in-memory databases are refused, and tables created in an uncommitted transaction are
// not visible to the planner.
Task<ExplainResult> SqliteProvider::explain_isolated(std::string sql, std::chrono::milliseconds time_limit) const {
  const std::string plan_sql = "EXPLAIN QUERY PLAN " + std::string(statement_to_explain(sql));
  const QueryResult plan = co_await execute_read_isolated(plan_sql, {}, time_limit);
  co_return make_explain(std::move(sql), plan);
}

}  // namespace korvanest::providers::database::sqlite
