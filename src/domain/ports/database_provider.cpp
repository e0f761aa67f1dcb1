/*
 * Default behaviour for the optional operations of a database provider, used by an engine that
 * does not override them. A richer operation falls back on a simpler virtual one, so an engine
 * that overrides only the simpler one changes the richer ones too; the tapped read, for instance,
 * passes through the tracked or typed read down to execute_read. Operations with no simpler
 * equivalent either throw an AppError or give a neutral answer (none, false, an empty list) that
 * tells the caller to take its own route. The defaults keep no state of their own, and what an
 * operation cannot honour, such as a query id, a batch size or descriptors, is dropped without
 * notice.
 */
#include "domain/ports/database_provider.hpp"

#include <array>

#include "support/app_error.hpp"

namespace korvanest::domain::ports {
namespace {

// Wraps a name in double quotes and doubles each quote inside it, so the name cannot end the
// quoting early: a"b becomes "a""b". An empty name gives just the two quotes.
std::string double_quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    // The extra quote goes in before the character itself is copied. The reserve above counts only
    // the outer pair, so a name holding quotes may make the string grow once more.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// The position in the array is the enumerator's numeric value, so the two orders must match:
// reordering the enum or inserting into it means changing this list too. A value of 6 or more
// falls back to "table" instead of reading past the end.
std::string_view drop_object_kind_name(DropObjectKind kind) {
  static constexpr std::array<std::string_view, 6> names = {"table",    "view",      "materialized_view",
                                                            "function", "procedure", "collection"};
  const auto i = static_cast<std::size_t>(kind);
  return i < names.size() ? names[i] : "table";
}

std::string redis_only_message(std::string_view operation) {
  return std::string(operation) + " is only available for Redis connections";
}

Task<void> TransactionPort::begin_transaction_with(std::string) const {
  throw AppError(ErrorCode::TX_002, "This connection cannot open a transaction with modes");
  // Never reached, but it makes the function a coroutine. Without it the throw would leave the
  // call itself, before there is a Task to await. The other throwing defaults below end in a
  // co_return for the same reason.
  co_return;
}

Task<bool> TransactionPort::pin_session() const { co_return false; }

Task<TransactionTurn> TransactionPort::transaction_turn() const { co_return TransactionTurn::Kept; }

// True is reached only when the rollback completes; a failed rollback throws through the co_await
// and gives no answer. An engine that can keep changes after a rollback must override this, as the
// default does not look.
Task<bool> TransactionPort::rollback_transaction_undoing_all() const {
  co_await rollback_transaction();
  co_return true;
}

Task<StreamSummary> QueryPort::execute_read_streaming(std::string sql, std::vector<DbValue> params, std::size_t,
                                                      BatchConsumer consumer, std::optional<std::string>) const {
  // The whole result is in memory before the consumer sees any of it, and rows_per_batch plays no
  // part: 10,000 rows asked for in batches of 500 still arrive as one batch of 10,000.
  QueryResult result = co_await execute_read(std::move(sql), std::move(params));
  StreamSummary summary;
  summary.rows = result.rows.size();
  summary.batches = 1;
  summary.execution_time_ms = result.execution_time;
  // The summary has to be filled before this line, since the result is moved away here. The
  // consumer is called once even when there are no rows, which matches the fixed batch count of 1.
  co_await consumer(std::move(result));
  co_return summary;
}

Task<StreamSummary> QueryPort::execute_read_streaming_exact(std::string sql, std::vector<DbValue> params,
                                                            std::size_t rows_per_batch, BatchConsumer consumer,
                                                            std::optional<std::string> query_id) const {
  co_return co_await execute_read_streaming(std::move(sql), std::move(params), rows_per_batch, std::move(consumer),
                                            std::move(query_id));
}

Task<StreamSummary> QueryPort::execute_read_streaming_with_context(std::string sql, std::vector<DbValue> params,
                                                                   std::size_t rows_per_batch,
                                                                   BatchConsumer consumer,
                                                                   std::optional<std::string> query_id) const {
  co_return co_await execute_read_streaming(std::move(sql), std::move(params), rows_per_batch, std::move(consumer),
                                            std::move(query_id));
}

Task<QueryResult> QueryPort::execute_read_isolated(std::string, std::vector<DbValue>, std::chrono::milliseconds) const {
  throw AppError::from_code(ErrorCode::RES_003);
  co_return QueryResult{};
}

Task<QueryResult> QueryPort::execute_catalogue_read(std::string sql, std::vector<DbValue> params,
                                                   std::chrono::milliseconds time_limit) const {
  // Works only where the engine overrides execute_read_isolated; otherwise that default's RES_003
  // comes out of this call as well.
  co_return co_await execute_read_isolated(std::move(sql), std::move(params), time_limit);
}

Task<ExplainResult> QueryPort::explain_isolated(std::string, std::chrono::milliseconds) const {
  throw AppError::from_code(ErrorCode::RES_003);
  co_return ExplainResult{};
}

Task<ExplainResult> QueryPort::explain(std::string) const {
  throw AppError::from_code(ErrorCode::RES_003);
  co_return ExplainResult{};
}

Task<ExplainResult> QueryPort::explain_analyze(std::string) const {
  throw AppError::from_code(ErrorCode::RES_003);
  co_return ExplainResult{};
}

Task<QueryResult> QueryPort::execute_read_with_params(std::string sql, std::vector<DbValue> params,
                                                      ParamDescriptors) const {
  co_return co_await execute_read(std::move(sql), std::move(params));
}

Task<WriteResult> QueryPort::execute_write_with_params(std::string sql, std::vector<DbValue> params,
                                                       ParamDescriptors) const {
  co_return co_await execute_write(std::move(sql), std::move(params));
}

Task<std::optional<std::uint64_t>> QueryPort::estimate_result_count(std::string) const { co_return std::nullopt; }

Task<QueryResult> QueryPort::execute_read_tracked(std::string, std::string sql, std::vector<DbValue> params) const {
  co_return co_await execute_read(std::move(sql), std::move(params));
}

Task<WriteResult> QueryPort::execute_write_tracked(std::string, std::string sql, std::vector<DbValue> params) const {
  co_return co_await execute_write(std::move(sql), std::move(params));
}

namespace {

// True as soon as one entry is set, so {none, none, set} counts as typed. An empty list gives
// false, and its length is not compared with the number of parameters.
bool any_descriptor(const ParamDescriptors& descriptors) {
  for (const auto& d : descriptors) {
    if (d) return true;
  }
  return false;
}

}  // namespace

Task<QueryResult> QueryPort::execute_read_tracked_with_params(std::string query_id, std::string sql,
                                                              std::vector<DbValue> params,
                                                              ParamDescriptors descriptors) const {
  // Tracking and typed binding exclude each other here: one descriptor among many parameters is
  // enough to take the typed path, where query_id is dropped and cancel_query has nothing recorded
  // to find.
  if (!any_descriptor(descriptors)) {
    co_return co_await execute_read_tracked(std::move(query_id), std::move(sql), std::move(params));
  }
  co_return co_await execute_read_with_params(std::move(sql), std::move(params), std::move(descriptors));
}

Task<QueryResult> QueryPort::execute_read_tapped(std::optional<std::string> query_id, std::string sql,
                                                std::vector<DbValue> params, ParamDescriptors descriptors,
                                                std::shared_ptr<domain::RowTap>) const {
  // An id leads to the tracked form, which may still choose the typed read by its own descriptor
  // test; without an id the typed form is called directly, even when no descriptor is set.
  if (query_id) {
    co_return co_await execute_read_tracked_with_params(std::move(*query_id), std::move(sql), std::move(params),
                                                        std::move(descriptors));
  }
  co_return co_await execute_read_with_params(std::move(sql), std::move(params), std::move(descriptors));
}

Task<WriteResult> QueryPort::execute_write_tracked_with_params(std::string query_id, std::string sql,
                                                               std::vector<DbValue> params,
                                                               ParamDescriptors descriptors) const {
  // The same choice as for reads, so a write with any descriptor also runs without its query_id.
  if (!any_descriptor(descriptors)) {
    co_return co_await execute_write_tracked(std::move(query_id), std::move(sql), std::move(params));
  }
  co_return co_await execute_write_with_params(std::move(sql), std::move(params), std::move(descriptors));
}

Task<std::optional<QueryResult>> QueryPort::execute_read_page(std::optional<std::string>, std::string,
                                                              std::vector<DbValue>, ParamDescriptors, std::uint64_t,
                                                              std::uint64_t) const {
  // None means that nothing was run, which differs from a page with zero rows; an override must
  // keep the two apart, since on none the caller runs the statement in its own paged form.
  co_return std::nullopt;
}

Task<std::optional<StreamSummary>> QueryPort::execute_read_page_streaming(std::string, std::vector<DbValue>,
                                                                          std::uint64_t, std::uint64_t, std::size_t,
                                                                          BatchConsumer,
                                                                          std::optional<std::string>) const {
  co_return std::nullopt;
}

// Completes normally for any id, so a normal return does not show that a statement was stopped.
Task<void> QueryPort::cancel_query(std::string) const { co_return; }

Task<std::optional<WriteResult>> QueryPort::copy_rows_in(std::string, std::string, std::string) const {
  co_return std::nullopt;
}

// Both names are qualified with the same database, so the table stays where it is: shop, old and
// new give RENAME TABLE "shop"."old" TO "shop"."new".
std::string QueryPort::build_rename_table_sql(std::string_view database, std::string_view old_name,
                                              std::string_view new_name) const {
  const std::string db = double_quoted(database);
  return "RENAME TABLE " + db + "." + double_quoted(old_name) + " TO " + db + "." + double_quoted(new_name);
}

Task<std::vector<SchemaObjectEntry>> SchemaPort::list_tables_tracked(std::optional<std::string> database, std::string,
                                                                     bool include_system) const {
  co_return co_await fetch_tables(std::move(database), include_system);
}

Task<std::optional<std::int64_t>> SchemaPort::get_estimated_count(std::optional<std::string>, std::string) const {
  co_return std::nullopt;
}

Task<void> SchemaPort::rename_database(std::string, std::string) const {
  throw AppError(ErrorCode::RES_003,
                 "Rename database is not supported for this database type. Create a new database and migrate data "
                 "instead.");
  co_return;
}

// An override may answer false only while it has run nothing, because the caller then runs the
// statements of truncate_table itself.
Task<bool> QueryPort::truncate_on_one_session(std::string, std::string, TruncateOptions) const { co_return false; }

Task<TableDdlParts> SchemaPort::get_table_ddl_parts(std::string database, std::string schema,
                                                    std::string name) const {
  TableDdlParts parts;
  // With schema sales and name orders the lookup is for sales.orders; with an empty schema the
  // name goes alone, without a leading dot. The foreign key list stays empty, so a script must
  // take any keys from the create text itself.
  std::string table = schema.empty() ? std::move(name) : schema + "." + name;
  parts.create = co_await get_table_ddl(std::move(database), std::move(table));
  co_return parts;
}

Task<std::optional<TableProperties>> SchemaPort::get_table_properties(std::string, std::string) const {
  co_return std::nullopt;
}

DatabaseInfoQueries SchemaPort::database_info_queries() const {
  DatabaseInfoQueries q;
  q.table_count_sql = "SELECT 0 as count";
  q.version_sql = "SELECT 'unknown' as version";
  return q;
}

std::pair<std::string, std::string> SchemaPort::describe_table_query(std::string_view database,
                                                                     std::string_view table) const {
  // For database shop and table orders the pair is "SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM
  // `shop`.`orders`" and "-- TABLE INFO: orders".
  std::string statement = "SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `";
  statement.append(database).append("`.`").append(table).append("`");
  std::string info = "-- TABLE INFO: ";
  info.append(table);
  return {std::move(statement), std::move(info)};
}

std::optional<std::string> SchemaPort::introspection_query(std::string_view, std::string_view) const {
  return std::nullopt;
}

std::vector<ColumnInfo> SchemaPort::detect_auto_increment(const QueryResult&) const { return {}; }

}  // namespace korvanest::domain::ports
