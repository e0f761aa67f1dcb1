// Statement execution: plain and typed reads and writes, paging, the
// synchronous classification answers and the statement builders.
#include <libpq-fe.h>

#include <cctype>

#include "providers/database/postgres/param_binding.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_steps.hpp"
#include "sql/auto_limit_wrap.hpp"
#include "sql/export_query.hpp"
#include "sql/import_rows.hpp"
#include "sql/schema_introspection.hpp"
#include "sql/sql_classifier.hpp"
#include "sql/statement_helpers.hpp"
#include "sql/table_builders.hpp"

namespace korvanest::providers::database::postgres {

namespace sql = korvanest::sql;

namespace {

// Table and statement builders take the SqlDialect value, while the classifier, pager and limit
// checks take the ParserDialect one. CockroachDB connections use the same two; where its SQL
// differs, the methods branch on is_cockroach_ instead.
constexpr auto kDialect = sql::SqlDialect::Postgresql;
constexpr auto kParser = sql::ParserDialect::Postgresql;

// The QUERY_001 error is built either way. With lost_mapping it then goes through
// map_lost_connection, which gets the driver error as well; without it the caller receives the
// error as built.
AppError read_failure(const PgError& e, bool lost_mapping) {
  auto built = driver_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  return lost_mapping ? map_lost_connection(std::move(built), e) : built;
}

// Splits a dotted table text: sales.orders becomes schema sales and name orders, with the database
// carried along unsplit. split_qualified_name throws AppError for text it cannot read this way, so
// the builders that call this stop before any SQL exists.
sql::ObjectName object_name(std::string_view database, std::string_view table) {
  auto parts = sql::split_qualified_name(kDialect, table);
  return sql::ObjectName{std::string(database), parts.schema, parts.name};
}

}  // namespace

// Runs a read on the open transaction's connection if there is one, else on a pool lease. `paged`
// is a bare pointer read after the awaits, so the caller must keep the PagedQuery alive until this
// finishes; the paging methods hold it in their own coroutine frames. `tap` is shared and stays in
// this frame, so the raw pointer given to read_all remains valid.
Task<QueryResult> PostgresProvider::run_read(std::string sql, PgParams params, Mapping mapping,
                                             std::shared_ptr<domain::RowTap> tap,
                                             const sql::PagedQuery* paged) const {
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  std::optional<PgError> failure;
  // Inside a transaction the read has to use that connection, or it would miss the transaction's
  // own uncommitted writes. The guard stays held until the read ends, because a PostgreSQL
  // connection serves one command at a time.
  if (slot->conn) {
    auto ctx = current_pool();
    // The pool is passed along for catalogue look-ups: a failed look-up on this connection would
    // abort the user's transaction. It is null when the provider has no current pool, and the read
    // still goes ahead.
    CatalogAccess access{slot->catalog.get(), ctx ? ctx->pool.get() : nullptr, false};
    try {
      co_return co_await read_all(*slot->conn, sql, params, access, tap.get());
    } catch (const PgError& e) {
      failure = e;
    }
    // `paged` is null unless the text was wrapped by build_paged_query, and in_user_text receives
    // it so that the failure can be put in terms of the text before wrapping.
    throw read_failure(in_user_text(*failure, paged), mapping == Mapping::Lost);
  }
  // With no transaction open the slot is released before waiting for a pool connection; keeping it
  // would make unrelated reads queue behind one another. Only this path needs a pool, so only here
  // does a missing one raise the not-connected error.
  guard.unlock();
  auto ctx = pool_or_not_connected();
  try {
    // The lease lives inside the try block, so when read_all throws it is given up during
    // unwinding, before the failure is turned into an AppError.
    auto lease = co_await ctx.pool->acquire();
    co_return co_await read_all(*lease, sql, params, CatalogAccess{ctx.catalog.get(), ctx.pool.get(), true},
                                tap.get());
  } catch (const PgError& e) {
    failure = e;
  }
  throw read_failure(in_user_text(*failure, paged), mapping == Mapping::Lost);
}

// Picks the connection as run_read does, but returns only the affected row count. Failures are
// kept until the key cache has been cleared, then thrown under QUERY_004.
Task<WriteResult> PostgresProvider::run_write(std::string sql, PgParams params) const {
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  std::optional<PgError> failure;
  WriteResult result;
  if (slot->conn) {
    try {
      result.rows_affected = (co_await slot->conn->execute(sql, params)).affected;
    } catch (const PgError& e) {
      failure = e;
    }
    // Reached after a failed statement too, since the throw comes later. The transaction has a
    // catalogue of its own here, separate from the pool's, and it may be null.
    if (slot->catalog) slot->catalog->forget_keys();
  } else {
    guard.unlock();
    auto ctx = pool_or_not_connected();
    try {
      auto lease = co_await ctx.pool->acquire();
      result.rows_affected = (co_await lease->execute(sql, params)).affected;
    } catch (const PgError& e) {
      failure = e;
    }
    // A write may have been DDL that changed keys.
    ctx.catalog->forget_keys();
  }
  // The prefix is worked out from the statement itself, which is why `sql` is passed to execute
  // without being moved from: it must still be whole at this point.
  if (failure) throw driver_error(ErrorCode::QUERY_004, sql::write_failure_prefix(sql, kDialect), *failure);
  co_return result;
}

// Parameters are bound before a connection is chosen, with no column types known. Mapping::Lost
// makes run_read report a dropped connection as such.
Task<QueryResult> PostgresProvider::execute_read(std::string sql, std::vector<DbValue> params) const {
  PgParams bound = bind_plain(params);
  co_return co_await run_read(std::move(sql), std::move(bound), Mapping::Lost);
}

Task<WriteResult> PostgresProvider::execute_write(std::string sql, std::vector<DbValue> params) const {
  PgParams bound = bind_plain(params);
  co_return co_await run_write(std::move(sql), std::move(bound));
}

// Gives one entry per descriptor, in the same order, so that positions still match the parameters:
// three descriptors with an unknown second one give a type, nullopt, a type. Dropping the unknown
// entry would shift the third type onto the second value.
std::vector<std::optional<PgTypeDescriptor>> PostgresProvider::descriptors_for(
    const ports::ParamDescriptors& descriptors) const {
  // Without a current pool only built-in type names get an oid; a user-defined type then keeps its
  // name and labels but no oid.
  auto ctx = current_pool();
  std::vector<std::optional<PgTypeDescriptor>> out;
  out.reserve(descriptors.size());
  for (const auto& d : descriptors) {
    // A missing descriptor, one marked unknown and one with no type name are treated alike,
    // leaving that parameter without a declared type.
    if (!d || d->type_unknown || d->native_type_name.empty()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    PgTypeDescriptor pg;
    pg.structure = d->type_structure;
    pg.type_name = d->native_type_name;
    pg.enum_labels = d->enum_values;
    pg.oid = builtin_oid_by_name(d->native_type_name);
    if (ctx) {
      // The built-in table wins for the oid, and the cache fills in only what it lacks. The cache
      // knows a user-defined type once the column-type resolver has described a column of that
      // type, so a type name not yet seen there may stay without an oid. A domain's base is copied
      // only when it is not zero.
      if (auto named = ctx->catalog->types().by_name(d->native_type_name)) {
        if (!pg.oid) pg.oid = named->oid;
        if (named->base) pg.base_oid = named->base;
      }
    }
    out.emplace_back(std::move(pg));
  }
  return out;
}

// Mapping::None means a lost connection is reported as a plain QUERY_001 read failure, unlike in
// execute_read.
Task<QueryResult> PostgresProvider::execute_read_with_params(std::string sql, std::vector<DbValue> params,
                                                             ports::ParamDescriptors descriptors) const {
  PgParams bound = bind_typed_params(params, descriptors_for(descriptors));
  co_return co_await run_read(std::move(sql), std::move(bound), Mapping::None);
}

Task<QueryResult> PostgresProvider::execute_read_tapped(std::optional<std::string> query_id, std::string sql,
                                                        std::vector<DbValue> params,
                                                        ports::ParamDescriptors descriptors,
                                                        std::shared_ptr<domain::RowTap> tap) const {
  PgParams bound = bind_typed_params(params, descriptors_for(descriptors));
  // The id decides the route: with one, the read is tracked under it; without one it takes the
  // ordinary run_read path. Parameters are bound before the choice, so both routes send the same
  // types.
  if (query_id) {
    co_return co_await run_tracked_read(std::move(*query_id), std::move(sql), std::move(bound), std::move(tap));
  }
  co_return co_await run_read(std::move(sql), std::move(bound), Mapping::None, std::move(tap));
}

// Differs from execute_write only in the binding: a value meant for an enum or domain column can
// be declared with the type descriptors_for found, rather than being sent with no column type
// known.
Task<WriteResult> PostgresProvider::execute_write_with_params(std::string sql, std::vector<DbValue> params,
                                                              ports::ParamDescriptors descriptors) const {
  PgParams bound = bind_typed_params(params, descriptors_for(descriptors));
  co_return co_await run_write(std::move(sql), std::move(bound));
}

Task<QueryResult> PostgresProvider::execute_read_with_pagination(std::string sql, std::vector<DbValue> params,
                                                                 std::uint64_t limit, std::uint64_t offset) const {
  // `paged` stays in this frame while the read is awaited, so its address can be passed on. Its
  // text is copied into run_read, not moved, because the same object is needed again if the read
  // fails.
  const sql::PagedQuery paged = sql::build_paged_query(sql, limit, offset, kParser);
  co_return co_await run_read(paged.text, bind_plain(params), Mapping::Lost, nullptr, &paged);
}

// The returned optional holds a result on both routes; failures arrive as exceptions, not as
// nullopt.
Task<std::optional<QueryResult>> PostgresProvider::execute_read_page(std::optional<std::string> query_id,
                                                                    std::string sql, std::vector<DbValue> params,
                                                                    ports::ParamDescriptors descriptors,
                                                                    std::uint64_t limit, std::uint64_t offset) const {
  const sql::PagedQuery paged = sql::build_paged_query(sql, limit, offset, kParser);
  PgParams bound = bind_typed_params(params, descriptors_for(descriptors));
  // `paged` travels with the tracked read too, for the same reason as in run_read, and must
  // outlive that await.
  if (query_id) co_return co_await run_tracked_read(std::move(*query_id), paged.text, std::move(bound), nullptr, &paged);
  co_return co_await run_read(paged.text, std::move(bound), Mapping::Lost, nullptr, &paged);
}

Task<std::optional<ports::StreamSummary>> PostgresProvider::execute_read_page_streaming(
    std::string sql, std::vector<DbValue> params, std::uint64_t limit, std::uint64_t offset,
    std::size_t rows_per_batch, ports::BatchConsumer consumer, std::optional<std::string> query_id) const {
  const sql::PagedQuery paged = sql::build_paged_query(sql, limit, offset, kParser);
  // Values are handed over unbound, and there are no descriptors on this path. The co_await
  // finishes before `paged` goes out of scope, which keeps the pointer valid for the whole stream.
  auto summary = co_await stream_values(paged.text, std::move(params), rows_per_batch, std::move(consumer),
                                        std::move(query_id), &paged);
  co_return summary;
}

ports::StatementClassification PostgresProvider::classify_statement(std::string_view text) const {
  auto c = sql::classify_sql_statement(text, kParser);
  // The kind is converted by its number, so domain::StatementKind and the classifier's enum must
  // keep the same values. Adding a kind in the middle of one alone would silently relabel
  // statements.
  return ports::StatementClassification{c.read_only, static_cast<domain::StatementKind>(c.kind)};
}

bool PostgresProvider::has_limit_clause(std::string_view text) const { return sql::has_query_limit(text, kParser); }

ports::AutoLimitDecision PostgresProvider::classify_for_auto_limit(std::string_view text) const {
  // Also a cast by number: the two decision enums have to change together.
  return static_cast<ports::AutoLimitDecision>(sql::classify_sql_for_auto_limit(text, kParser));
}

// Answers from the table's estimated count without running the text. Text that does not reduce to
// a single table reference gives nullopt, as does a table with no estimate.
Task<std::optional<std::uint64_t>> PostgresProvider::estimate_result_count(std::string text) const {
  auto ref = sql::extract_single_table_ref(text, kParser);
  if (!ref) co_return std::nullopt;
  // The schema goes on its own: the look-up matches the table's name alone.
  std::optional<std::string> schema;
  // An empty schema is passed on as nullopt, so an unqualified table is not looked up in a schema
  // with an empty name.
  if (!ref->first.empty()) schema = ref->first;
  auto count = co_await get_estimated_count(std::move(schema), ref->second);
  if (!count) co_return std::nullopt;
  co_return static_cast<std::uint64_t>(*count);
}

// ------------------------------------------------------------------ explain

Task<domain::ExplainResult> PostgresProvider::run_explain(std::string text, bool analyze) const {
  // A text that already starts with EXPLAIN loses the keyword first, since EXPLAIN EXPLAIN would
  // be a syntax error.
  const std::string statement = sql::strip_explain_keyword(text);
  std::string explain;
  // CockroachDB is asked for a text plan and PostgreSQL for JSON. The ExplainFormat given to
  // pg_explain_plan below has to match the form requested here.
  if (is_cockroach_) explain = (analyze ? "EXPLAIN ANALYZE " : "EXPLAIN ") + statement;
  else explain = (analyze ? "EXPLAIN (ANALYZE, FORMAT JSON) " : "EXPLAIN (FORMAT JSON) ") + statement;
  // Going through execute_read puts the plan on the open transaction's connection if there is one,
  // so it can take in tables and changes not yet committed.
  auto result = co_await execute_read(std::move(explain), {});
  co_return pg_explain_plan(std::move(text), is_cockroach_ ? domain::ExplainFormat::Text : domain::ExplainFormat::Json,
                            result.rows);
}

Task<domain::ExplainResult> PostgresProvider::explain(std::string sql) const {
  co_return co_await run_explain(std::move(sql), false);
}

// EXPLAIN ANALYZE really executes the statement, so an INSERT or DELETE explained this way takes
// effect unless a surrounding transaction is rolled back.
Task<domain::ExplainResult> PostgresProvider::explain_analyze(std::string sql) const {
  co_return co_await run_explain(std::move(sql), true);
}

// ------------------------------------------------------------------ builders

Task<std::string> PostgresProvider::export_rows(std::string database, std::string table,
                                                std::vector<domain::FilterCondition> filters,
                                                std::optional<std::vector<std::string>> columns,
                                                std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_export_query(kDialect, object_name(database, table), filters, columns,
                                       column_types ? &*column_types : nullptr);
  co_return built.sql;
}

// Hands back the values gathered by build_export_query next to the text, so the caller can bind
// them. Absent column types reach the builder as a null pointer, not as an empty map.
Task<ports::DatabaseProvider::BoundExport> PostgresProvider::export_rows_bound(
    std::string database, std::string table, std::vector<domain::FilterCondition> filters,
    std::optional<std::vector<std::string>> columns, std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_export_query(kDialect, object_name(database, table), filters, columns, column_types ? &*column_types : nullptr);
  co_return BoundExport{std::move(built.sql), std::move(built.params)};
}

Task<std::vector<std::string>> PostgresProvider::truncate_table(std::string database, std::string table,
                                                                domain::TruncateOptions options) const {
  // CockroachDB has no identity restart.
  if (is_cockroach_) options.restart_identity = false;
  // Each part of a dotted name is quoted on its own, so that a text such as
  // "public.a, public.b" names one (missing) table instead of two.
  auto plan = sql::build_truncate_sql(kDialect, object_name(database, table), options);
  // Nothing is run here; the result is statement text only.
  co_return plan.statements();
}

Task<ports::BuiltStatement> PostgresProvider::import_rows(std::string database, std::string table,
                                                          std::vector<ports::ImportRow> rows,
                                                          std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_insert_rows_sql(kDialect, object_name(database, table), rows,
                                          column_types ? &*column_types : nullptr);
  ports::BuiltStatement out;
  out.sql = std::move(built.sql);
  // There may be fewer names than values. With three values and two names the third parameter gets
  // an empty name, so the parameter count still equals the value count.
  for (std::size_t i = 0; i < built.values.size(); ++i) {
    out.params.push_back(domain::QueryParamInput{i < built.names.size() ? built.names[i] : std::string(),
                                                 db_value_json(built.values[i])});
  }
  co_return out;
}

// The old name is passed whole with an empty schema and is not split at dots here, unlike in the
// methods that use object_name. A caller that knows the schema uses
// build_rename_table_in_schema_sql.
std::string PostgresProvider::build_rename_table_sql(std::string_view database, std::string_view old_name,
                                                     std::string_view new_name) const {
  return sql::rename_table_sql(kDialect, sql::ObjectName{std::string(database), std::string(), std::string(old_name)},
                               new_name);
}

// The schema arrives separately, so `table` is taken literally: a table called a.b stays one name.
Task<std::vector<std::string>> PostgresProvider::truncate_table_in_schema(std::string database, std::string schema,
                                                                          std::string table,
                                                                          domain::TruncateOptions options) const {
  if (is_cockroach_) options.restart_identity = false;
  auto plan = sql::build_truncate_sql(kDialect, sql::ObjectName{database, schema, table}, options);
  co_return plan.statements();
}

std::string PostgresProvider::build_rename_table_in_schema_sql(std::string_view database, std::string_view schema,
                                                               std::string_view old_name,
                                                               std::string_view new_name) const {
  return sql::rename_table_sql(
      kDialect, sql::ObjectName{std::string(database), std::string(schema), std::string(old_name)}, new_name);
}

// The row is addressed by a key column named id holding row_id. The table goes in whole with no
// schema, so a dot in it does not separate anything here.
ports::BuiltStatement PostgresProvider::build_update_cell_sql(std::string_view table, const domain::json& row_id,
                                                              std::string_view column,
                                                              const domain::json& value) const {
  auto built = sql::build_update_cell_query(kDialect, sql::ObjectName{std::string(), std::string(), std::string(table)},
                                            column, value, {sql::KeyColumn{"id", row_id}});
  ports::BuiltStatement out;
  out.sql = std::move(built.sql);
  for (auto& p : built.params) out.params.push_back(domain::QueryParamInput{p.name, p.value});
  return out;
}

domain::DatabaseInfoQueries PostgresProvider::database_info_queries() const { return sql::database_info_sql(kDialect); }

std::optional<std::string> PostgresProvider::introspection_query(std::string_view database,
                                                                 std::string_view table) const {
  // An empty answer from the builder means there is no such query for this dialect, and it is
  // passed on as nullopt.
  auto q = sql::build_introspection_query(kDialect, object_name(database, table));
  if (!q) return std::nullopt;
  // The caller runs the text as it is, with no values to bind: the names
  // go in as quoted literals, in one pass over the template (so that a name
  // holding "$1" is never substituted again).
  std::string text;
  const std::string& tmpl = q->sql;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // j runs past the digits after a dollar sign. For "$12," it stops at the comma; for a lone "$"
    // it stays at i + 1, which makes n zero below and the sign is copied as it is.
    std::size_t j = i + 1;
    while (tmpl[i] == '$' && j < tmpl.size() && std::isdigit(static_cast<unsigned char>(tmpl[j]))) ++j;
    const std::size_t n = j > i + 1 ? std::stoul(tmpl.substr(i + 1, j - i - 1)) : 0;
    // Placeholders count from 1, so $1 takes params[0]. A number beyond the parameter list is left
    // in place: the dollar sign is copied now and its digits in the following rounds.
    if (n >= 1 && n <= q->params.size()) {
      text += sql::quote_string_literal(kDialect, q->params[n - 1]);
      // Steps to the last digit, because the loop's own increment then lands on the first
      // character after the placeholder. With "= $1 " the sign is at 2, j is 4, i becomes 3 and
      // scanning resumes at 4.
      i = j - 1;
    } else {
      text += tmpl[i];
    }
  }
  return text;
}

// The facts come from the row values, not from the result's own column metadata. The rows are
// first turned into a JSON array, the form the shared detector takes.
std::vector<ColumnInfo> PostgresProvider::detect_auto_increment(const QueryResult& result) const {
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

}  // namespace korvanest::providers::database::postgres
