// Databases and tables: listings, sizes, estimates, the current database
// and switching to another one.
#include "providers/database/postgres/connect_options.hpp"
#include "providers/database/postgres/pg_catalog_sql.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_steps.hpp"

namespace korvanest::providers::database::postgres {

namespace {

// Reads the listing by column position: 0 name, 1 schema, 2 type, 3 signature, so the SELECT built
// by build_object_listing_sql must keep that order. A row without a readable name fails the whole
// listing with SCHEMA_007, while the other columns have fallbacks: a row holding only the name
// "orders" becomes public.orders of type TABLE with no signature.
std::vector<domain::SchemaObjectEntry> map_object_rows(const PgRows& rows, bool is_cockroach) {
  const auto system = system_schema_names(is_cockroach);
  std::vector<domain::SchemaObjectEntry> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    auto name = rows.text(r, 0);
    if (!name) {
      throw AppError(ErrorCode::SCHEMA_007, "Failed to get table name: " + std::string(rows.read_error(r, "object_name", "a text").what()));
    }
    domain::SchemaObjectEntry entry;
    entry.name = std::string(*name);
    auto schema = rows.text(r, 1);
    entry.schema = std::string(schema ? *schema : "public");
    auto type = rows.text(r, 2);
    entry.object_type = std::string(type ? *type : "TABLE");
    if (auto sig = rows.text(r, 3)) entry.signature = std::string(*sig);
    // The schema was filled in just above, with "public" if need be, so dereferencing the optional
    // is valid here. The match against the system schema names is exact and case-sensitive.
    entry.is_system = std::find(system.begin(), system.end(), *entry.schema) != system.end();
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// Runs on a pooled connection and not on the transaction slot's, so catalogue answers do not
// include uncommitted changes of an open transaction. A PgError, from the acquire as well as from
// the statement, passes through to the caller, which gives it its own error code. The catalogue
// guard is declared after the lease and is therefore destroyed first, while the connection is
// still held.
Task<PgRows> PostgresProvider::catalog_rows(const PoolContext& ctx, std::string sql, PgParams params) const {
  auto lease = co_await ctx.pool->acquire();
  PgConnection::CatalogueReads catalogue(*lease);
  auto out = co_await lease->execute(sql, params);
  co_return std::move(out.rows);
}

// Template databases are left out by the query. One unreadable name fails the call with SCHEMA_003
// instead of giving a shortened list.
Task<std::vector<std::string>> PostgresProvider::fetch_databases() const {
  auto ctx = pool_or_not_connected();
  std::optional<PgError> failure;
  PgRows rows;
  try {
    rows = co_await catalog_rows(ctx, "SELECT datname FROM pg_database WHERE datistemplate = false", PgParams());
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw lost_connection(ErrorCode::SCHEMA_001, "Failed to get databases: ", *failure);
  std::vector<std::string> names;
  for (int r = 0; r < rows.size(); ++r) {
    auto name = rows.text(r, 0);
    if (!name) {
      throw AppError(ErrorCode::SCHEMA_003,
                     "Failed to get database name: " + std::string(rows.read_error(r, "datname", "a text").what()));
    }
    names.emplace_back(*name);
  }
  co_return names;
}

Task<domain::DatabaseInfo> PostgresProvider::get_database_info(std::string database) const {
  auto ctx = pool_or_not_connected();
  std::optional<PgError> failure;
  PgRows rows;
  try {
    PgParams args = text_params(database);
    rows = co_await catalog_rows(ctx,
                                 "SELECT pg_database_size($1) as size, pg_encoding_to_char(encoding) as encoding\n"
                                 "FROM pg_database WHERE datname = $1",
                                 std::move(args));
    // An unknown database yields no row, not a server error. Raising a PgError here sends that
    // case through the same handler, so it also ends as SCHEMA_002, and the reads of row 0 below
    // can rely on a row being there.
    if (rows.empty()) throw PgError(PgErrorKind::NoRow, "no rows returned by a query that expected to return at least one row");
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw lost_connection(ErrorCode::SCHEMA_002, "Failed to get database info: ", *failure);
  domain::DatabaseInfo info;
  info.name = database;
  // The size stays a plain byte count with no scaling: 8192 becomes "8192 bytes", and a null size
  // becomes "0 bytes".
  info.size = std::to_string(rows.i64(0, "size").value_or(0)) + " bytes";
  info.charset = rows.text_or(0, "encoding", "UTF8");
  co_return info;
}

// Without a query id the listing goes through catalog_rows. With one it holds the connection
// itself, because the registration has to name the very session that runs the statement. Failing
// to get a connection is then reported as CONN_001, whereas the untracked path reports it as
// SCHEMA_006 like any other failure.
Task<std::vector<domain::SchemaObjectEntry>> PostgresProvider::list_objects(std::optional<std::string> query_id,
                                                                            bool include_system) const {
  auto ctx = pool_or_not_connected();
  const std::string sql = build_object_listing_sql(include_system, is_cockroach_);
  std::optional<PgError> failure;
  PgRows rows;
  if (!query_id) {
    try {
      rows = co_await catalog_rows(ctx, sql, PgParams());
    } catch (const PgError& e) {
      failure = e;
    }
    if (failure) throw lost_connection(ErrorCode::SCHEMA_006, "Failed to get tables: ", *failure);
    co_return map_object_rows(rows, is_cockroach_);
  }
  PooledConnection lease;
  try {
    lease = co_await ctx.pool->acquire();
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection for tracked listing: ", *failure);
  std::optional<Registration> registration;
  // Registered before the statement starts, so that cancel_query can find it by id while it runs.
  // On CockroachDB nothing is registered and the listing runs untracked.
  if (!is_cockroach_) registration.emplace(tracked_, *query_id, *lease, true);
  try {
    PgConnection::CatalogueReads catalogue(*lease);
    rows = (co_await lease->execute(sql)).rows;
  } catch (const PgError& e) {
    failure = e;
  }
  // Reached after success and after a PgError alike, before the error is thrown and while the
  // lease is still held, so the statement is marked as ended before its connection can go back to
  // the pool.
  if (registration) registration->finish();
  if (failure) throw lost_connection(ErrorCode::SCHEMA_006, "Failed to get tables: ", *failure);
  co_return map_object_rows(rows, is_cockroach_);
}

// The database argument is ignored: the listing covers the database the pool is connected to.
Task<std::vector<domain::SchemaObjectEntry>> PostgresProvider::fetch_tables(std::optional<std::string>,
                                                                            bool include_system) const {
  co_return co_await list_objects(std::nullopt, include_system);
}

Task<std::vector<domain::SchemaObjectEntry>> PostgresProvider::list_tables_tracked(std::optional<std::string>,
                                                                                   std::string query_id,
                                                                                   bool include_system) const {
  co_return co_await list_objects(std::move(query_id), include_system);
}

// The optional first argument is used as a schema name, "public" when absent. A table that is not
// found is no error: the result carries the requested names and no size.
Task<domain::TableInfo> PostgresProvider::get_table_size(std::optional<std::string> schema, std::string table) const {
  auto ctx = pool_or_not_connected();
  const std::string schema_name = schema ? *schema : "public";
  std::optional<PgError> failure;
  PgRows rows;
  try {
    PgParams args = text_params(table, schema_name);
    rows = co_await catalog_rows(ctx, table_size_sql(is_cockroach_), std::move(args));
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw lost_connection(ErrorCode::SCHEMA_008, "Failed to get table info: ", *failure);
  domain::TableInfo info;
  info.name = table;
  info.schema = schema_name;
  info.type = "TABLE";
  if (!rows.empty()) info.size = rows.i64(0, "size");
  co_return info;
}

// Reads the planner's stored row estimate instead of counting, so it is cheap but can be out of
// date. Names are compared without regard to case. No value means no such relation, which differs
// from an estimate of 0.
Task<std::optional<std::int64_t>> PostgresProvider::get_estimated_count(std::optional<std::string> schema,
                                                                        std::string table) const {
  auto ctx = pool_or_not_connected();
  std::optional<PgError> failure;
  PgRows rows;
  try {
    PgParams args = text_params(table, schema ? *schema : "public");
    rows = co_await catalog_rows(ctx,
                                 "SELECT reltuples::bigint as estimated_count\n"
                                 "FROM pg_class c\n"
                                 "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
                                 "WHERE LOWER(c.relname) = LOWER($1) AND LOWER(n.nspname) = LOWER($2)",
                                 std::move(args));
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw lost_connection(ErrorCode::QUERY_001, "Failed to get estimated count: ", *failure);
  if (rows.empty()) co_return std::nullopt;
  // PostgreSQL can store -1 for a table that was never vacuumed or analyzed; the lower bound turns
  // that into 0, and a null becomes 0 too.
  co_return std::max<std::int64_t>(rows.i64(0, "estimated_count").value_or(0), 0);
}

// Asks the server instead of parsing the stored URL, so the answer is what a pooled session really
// uses.
Task<std::string> PostgresProvider::current_database() const {
  auto ctx = pool_or_not_connected();
  std::optional<PgError> failure;
  PgRows rows;
  try {
    rows = co_await catalog_rows(ctx, "SELECT current_database()", PgParams());
    if (rows.empty()) throw PgError(PgErrorKind::NoRow, "no rows returned by a query that expected to return at least one row");
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw lost_connection(ErrorCode::QUERY_001, "Failed to get current database: ", *failure);
  auto name = rows.text(0, 0);
  if (!name) {
    throw AppError(ErrorCode::QUERY_001, "Failed to extract database name: " +
                                             std::string(rows.read_error(0, "current_database", "a text").what()));
  }
  co_return std::string(*name);
}

Task<void> PostgresProvider::switch_database(std::string database) const {
  std::optional<std::string> url;
  {
    // The URL is copied and the lock released at once, since a std::mutex must not stay held
    // across the co_awaits below.
    std::lock_guard lock(state_mutex_);
    url = connection_url_;
  }
  if (!url) throw AppError(ErrorCode::CONN_008, "No connection string available");
  {
    // Statements of an open transaction would go on running against the
    // old database while everything else moved.
    auto slot = transaction_;
    auto guard = co_await slot->acquire();
    // Any connection in the slot blocks the switch, including one kept there by pin_session. The
    // guard ends with this block, so it is the caller's exclusive access that keeps a transaction
    // from starting during the connect below.
    if (slot->conn) {
      throw AppError(ErrorCode::SCHEMA_004, "Failed to switch to database '" + database +
                                                "': a transaction is open; commit or roll it back first");
    }
  }
  const std::string new_url = url_with_database(*url, database);
  // The new pool is built before the old one is let go, so a failed switch
  // leaves the provider connected to the database it had.
  std::optional<AppError> failure;
  std::optional<PoolContext> fresh;
  try {
    fresh = co_await pg_connect(new_url);
  } catch (const AppError& e) {
    failure = e;
  }
  if (failure) {
    throw AppError(ErrorCode::SCHEMA_004, "Failed to switch to database '" + database + "': " + failure->message());
  }
  std::optional<PoolContext> old;
  {
    std::lock_guard lock(state_mutex_);
    // Pool and URL change under one lock, so a reader taking it cannot see the new pool with the
    // old URL. The old pool is only moved out here, because closing it suspends and has to wait
    // until the lock is released.
    old = std::move(pool_);
    pool_ = std::move(fresh);
    connection_url_ = new_url;
  }
  if (old) co_await old->close();
}

}  // namespace korvanest::providers::database::postgres
