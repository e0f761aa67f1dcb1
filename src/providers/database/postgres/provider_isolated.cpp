// The assistant's read-only mode: one statement on a pool connection held
// for it alone, between BEGIN READ ONLY and ROLLBACK, with a statement time
// limit (and JIT off) that lasts only for that transaction. The connection is closed
// afterwards: session-level effects that ROLLBACK does not undo (advisory
// locks, LISTEN registrations, prepared statements) leave with it. The
// program's own catalogue questions alone keep theirs (below).
#include "providers/database/postgres/param_binding.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_steps.hpp"
#include "sql/statement_helpers.hpp"

#include <algorithm>
#include <map>

namespace korvanest::providers::database::postgres {

namespace sql = korvanest::sql;

namespace {

// A read that failed, as the driver's error (a lost connection named as one).
[[noreturn]] void throw_read_failure(const PgError& failure) {
  auto built = driver_error(ErrorCode::QUERY_001, "Query execution failed: ", failure);
  throw map_lost_connection(std::move(built), failure);
}

// The lease is closed, never lent again, on every path out, an abandoned
// await included.
template <class Lease>
struct CloseAfterUse {
  Lease& lease;
  ~CloseAfterUse() { lease.discard(); }
};

// Names the source column of every column the server traced to a table
// (PQftable, PQftablecol), looked up in the same transaction; a column the
// look-up does not find gets an empty name (its values count as unknown).
Task<void> name_sources(PgConnection& conn, const std::vector<std::pair<Oid32, int>>& origins, QueryResult& result) {
  std::vector<Oid32> tables;
  for (const auto& [table, column] : origins) {
    if (table != 0 && std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
  }
  if (tables.empty() || origins.size() != result.columns.size()) co_return;
  std::map<std::pair<Oid32, int>, std::string> names;
  try {
    std::string list = "{";
    for (std::size_t i = 0; i < tables.size(); ++i) list += (i ? "," : "") + std::to_string(tables[i]);
    PgParams p;
    p.add_text(1028, list + "}");
    auto out = co_await conn.execute(
        "SELECT a.attrelid::int8 AS rel, a.attnum::int8 AS num, a.attname::text AS name FROM pg_catalog.pg_attribute a "
        "WHERE a.attrelid = ANY($1::oid[]) AND a.attnum > 0",
        p);
    for (int r = 0; r < out.rows.size(); ++r) {
      names[{static_cast<Oid32>(out.rows.i64(r, "rel").value_or(0)), static_cast<int>(out.rows.i64(r, "num").value_or(0))}] =
          std::string(out.rows.text(r, "name").value_or(""));
    }
  } catch (const PgError&) {
    // Unnamed sources below: masked by those who mask.
  }
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (origins[i].first == 0) continue;
    auto it = names.find(origins[i]);
    result.columns[i].source_column = it == names.end() ? std::string() : it->second;
  }
}

}  // namespace

Task<QueryResult> PostgresProvider::execute_read_isolated(std::string text, std::vector<DbValue> params,
                                                          std::chrono::milliseconds time_limit) const {
  PgParams bound = bind_plain(params);
  auto ctx = pool_or_not_connected();
  std::optional<PgError> failure;
  std::optional<QueryResult> result;
  try {
    auto lease = co_await ctx.pool->acquire();
    CloseAfterUse<decltype(lease)> close{lease};
    co_await lease->execute("BEGIN READ ONLY");
    co_await lease->execute("SET LOCAL statement_timeout = " + std::to_string(time_limit.count()));
    co_await lease->execute("SET LOCAL lock_timeout = " + std::to_string(time_limit.count()));
    // A short read gains nothing from JIT, and the read rule's recursive
    // catalogue question would spend longer compiling than running.
    if (!is_cockroach_) co_await lease->execute("SET LOCAL jit = off");
    try {
      // Catalogue look-ups go through the pool: a failed one would abort
      // this transaction, and its connection is closed anyway.
      std::vector<std::pair<Oid32, int>> origins;
      result = co_await read_all(*lease, text, bound, CatalogAccess{ctx.catalog.get(), ctx.pool.get(), false}, nullptr,
                                 &origins);
      co_await name_sources(*lease, origins, *result);
    } catch (const PgError& e) {
      failure = e;
    }
    try {
      co_await lease->execute("ROLLBACK");
    } catch (const PgError&) {
      // The connection is closed below either way.
    }
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw_read_failure(*failure);
  co_return std::move(*result);
}

// The program's own catalogue questions: the same read-only transaction, on
// a connection of the questions' pool that goes back to it. A question reads
// the catalogue through built-in functions alone, and the transaction and
// its settings are rolled back, so the session is left as it was; the
// question stays prepared there with a generic plan, since planning it anew
// took longer than running it.
Task<QueryResult> PostgresProvider::execute_catalogue_read(std::string text, std::vector<DbValue> params,
                                                           std::chrono::milliseconds time_limit) const {
  if (is_cockroach_) co_return co_await execute_read_isolated(std::move(text), std::move(params), time_limit);
  PgParams bound = bind_plain(params);
  auto ctx = pool_or_not_connected();
  std::optional<PgError> failure;
  std::optional<QueryResult> result;
  try {
    auto lease = co_await ctx.questions->acquire();
    PgConnection::CatalogueReads ours(*lease);
    const std::string limit = std::to_string(time_limit.count());
    std::string setup = "BEGIN READ ONLY; SET LOCAL statement_timeout = " + limit +
                        "; SET LOCAL lock_timeout = " + limit + "; SET LOCAL jit = off";
    if (ctx.pool->server_version() >= 120000) setup += "; SET LOCAL plan_cache_mode = force_generic_plan";
    // A failure here leaves the transaction open or aborted: the pool
    // closes a connection given back so.
    co_await lease->execute_transaction_control(setup);
    try {
      result = co_await read_all(*lease, text, bound, CatalogAccess{ctx.catalog.get(), nullptr, false}, nullptr,
                                 nullptr, true);
    } catch (const PgError& e) {
      failure = e;
    }
    try {
      co_await lease->execute_transaction_control("ROLLBACK");
    } catch (const PgError&) {
      lease.discard();
    }
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw_read_failure(*failure);
  co_return std::move(*result);
}

Task<domain::ExplainResult> PostgresProvider::explain_isolated(std::string text,
                                                               std::chrono::milliseconds time_limit) const {
  const std::string statement = sql::strip_explain_keyword(text);
  std::string explain = (is_cockroach_ ? "EXPLAIN " : "EXPLAIN (FORMAT JSON) ") + statement;
  auto result = co_await execute_read_isolated(std::move(explain), {}, time_limit);
  co_return pg_explain_plan(std::move(text), is_cockroach_ ? domain::ExplainFormat::Text : domain::ExplainFormat::Json,
                            result.rows);
}

}  // namespace korvanest::providers::database::postgres
