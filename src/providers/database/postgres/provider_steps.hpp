// Steps that the provider's operations share: error texts, catalogue
// look-ups before converting a result, reading a whole result on one
// connection, and name splitting. Internal to this folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/query_result.hpp"
#include "providers/database/postgres/pg_connection.hpp"
#include "providers/database/postgres/pg_pool.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::postgres {

// prefix + the client's text (secrets masked).
AppError driver_error(ErrorCode code, std::string_view prefix, const PgError& error);
// A failure of a page's paged form (none: not a page), told about the
// user's statement inside it.
PgError in_user_text(const PgError& error, const korvanest::sql::PagedQuery* paged);
// The lost-connection mapping: a failure to talk to the server, SQLSTATE
// 57P01 or class 08 (not 08004) become CONN_011; a pool time-out adds the
// context "probe_liveness" = "1"; anything else stays as built.
AppError map_lost_connection(AppError built, const PgError& error);
AppError lost_connection(ErrorCode code, std::string_view prefix, const PgError& error);
// An unreadable value that must fail the operation, by the failure's kind.
AppError app_error_from_client_error(const PgError& error);
// A failure to open a pool or its first connection: CONN_012 for SQLSTATE
// class 28 and for a password the server asked for but the connection lacks,
// CONN_001 otherwise (with the TLS hint for TLS failures); the
// password and key pass phrase never appear in the text.
AppError pg_connect_error(std::string_view context, const PgError& error, const std::vector<std::string>& secrets);

// Schema and table of "schema.table" split at the first "."; "public"
// without a dot. Parts in double quotes keep their dots (public."a.b").
std::pair<std::string, std::string> split_table_name(std::string_view table);

// Text parameters whose types the server infers from the statement.
template <class... Texts>
PgParams text_params(const Texts&... values) {
  PgParams params;
  (params.add_text(0, std::string(values)), ...);
  return params;
}

// Learns the unknown types and the primary keys of a result's source tables
// on `conn` (idle after its statement). Failures leave them unknown.
Task<void> learn_catalog(PgConnection& conn, const pg_result* description, CatalogCache& catalog);
// The same through a connection of the pool, when one is free; false when
// none was (nothing was learnt).
Task<bool> learn_catalog_via_pool(PgPool& pool, const pg_result* description, CatalogCache& catalog);

// Runs a read on `conn` and converts its rows as they come. The catalogue
// (unknown types, the source tables' keys) is looked up when the first row
// comes: through a free connection of `side_pool` if one is given, else (or
// when none is free) on `conn` itself after the result when `on_connection`
// (the rows wait until then), else not at all. A transaction's connection
// takes no look-ups: a failed one would abort its transaction.
struct CatalogAccess {
  CatalogCache* catalog = nullptr;
  PgPool* side_pool = nullptr;
  bool on_connection = true;
};
// `tap`, when given, sees the converted rows while they come (see RowTap);
// `origins`, when given, receives the source table and column number of
// each column (ResultShape::origins); `kept`: a statement of the program's
// own, kept prepared on the connection (start_stream_kept).
Task<QueryResult> read_all(PgConnection& conn, const std::string& sql, const PgParams& params, CatalogAccess access,
                           domain::RowTap* tap = nullptr, std::vector<std::pair<Oid32, int>>* origins = nullptr,
                           bool kept = false);

// The ExplainResult of an EXPLAIN's rows.
domain::ExplainResult pg_explain_plan(std::string query, domain::ExplainFormat format,
                                      const std::vector<domain::ResultRow>& rows);
domain::PlanNode pg_plan_node(const domain::json& value);

// A bound value as the JSON of a named parameter (texts for decimals,
// dates, times and UUIDs; base64 for bytes).
domain::json db_value_json(const domain::DbValue& value);

// The identifier in double quotes, inner quotes doubled.
std::string quote_ident(std::string_view name);

// Registers a statement for cancellation until it finishes (at the latest
// when the registration is destroyed, which must happen while the
// connection is still held). `pooled`: the connection goes back to the pool,
// so it is marked broken when a cancel was sent for it. `repeatable`: every
// cancel until then reaches it (see TrackedStatement).
class Registration {
 public:
  Registration(std::shared_ptr<TrackedStatements> map, std::string id, PgConnection& conn, bool pooled,
               bool repeatable = false)
      : map_(std::move(map)), conn_(conn), pooled_(pooled), gate_(std::make_shared<CancelGate>()) {
    id_ = std::move(id);
    map_->insert_or_assign(id_, TrackedStatement{conn.backend_pid(), conn.cancel_token(), gate_, repeatable});
  }
  ~Registration() { finish(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // The statement ended: no cancel is sent from now on.
  void finish() noexcept {
    if (done_) return;
    done_ = true;
    // Removed only while it is still ours: a reused id registered by a newer
    // statement stays until that one ends.
    auto current = map_->get(id_);
    if (current && current->gate == gate_) map_->remove(id_);
    std::lock_guard lock(gate_->mutex);
    gate_->finished = true;
    if (gate_->cancel_started && pooled_) conn_.mark_broken();
  }

 private:
  std::shared_ptr<TrackedStatements> map_;
  std::string id_;
  PgConnection& conn_;
  bool pooled_;
  bool done_ = false;
  std::shared_ptr<CancelGate> gate_;
};

}  // namespace korvanest::providers::database::postgres
