// Row and table statements: cell update, truncate, drop, rename. They only
// build text (and values to bind); the calling service runs them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_quote.hpp"
#include "sql/sql_types.hpp"
#include "support/app_error.hpp"

namespace korvanest::sql {

// One primary-key column of the row to change and its current value.
struct KeyColumn {
  std::string column;
  json value;
};

struct NamedParameter {
  std::string name;
  json value;
};

struct CellUpdateQuery {
  std::string sql;
  std::vector<NamedParameter> params;  // ("value", new value), then one per key column, in placeholder order
};

// UPDATE <table> SET <column> = p1 WHERE <k1> = p2 AND <k2> = p3 ...
// The row is identified by every primary-key column the caller gives; VALID_001
// without one, or when a key value is null (it would match no row). Run the
// statement in a transaction and check the count with
// require_single_row_updated before committing.
CellUpdateQuery build_update_cell_query(SqlDialect dialect, const ObjectName& table, std::string_view column,
                                        const json& new_value, const std::vector<KeyColumn>& key);

// QUERY_004 unless exactly one row changed; the caller then rolls back.
void require_single_row_updated(std::uint64_t affected_rows);

// A truncation and the session switches around it. `before` and `after`
// change session state, so all of it runs on one pinned connection and
// `after` runs whatever happened before (run_truncate_plan does both).
struct TruncatePlan {
  std::vector<std::string> before;
  std::string statement;
  std::vector<std::string> after;

  bool needs_pinned_session() const { return !before.empty() || !after.empty(); }
  std::vector<std::string> statements() const;  // before, statement, after
};

TruncatePlan build_truncate_sql(SqlDialect dialect, const ObjectName& table, const TruncateOptions& options);

// Runs the plan through `run` (which must use one and the same session):
// `before`, the statement, then `after` on every path. The first failure is
// rethrown; when restoring fails the AppError carries the context
// "discard_session" = "true": that session must be closed, not reused.
void run_truncate_plan(const TruncatePlan& plan, const std::function<void(const std::string&)>& run);

// The engines' refusals (VALID_001) of kinds their server cannot drop.
void require_droppable_kind(SqlDialect dialect, DropObjectKind kind);

// DROP <kind> IF EXISTS <reference>; VALID_001 for the collection kind.
// PostgreSQL uses the schema "public" when none is given.
std::vector<std::string> build_drop_sql(SqlDialect dialect, const ObjectName& object, DropObjectKind kind);

// PostgreSQL and SQLite: ALTER TABLE ... RENAME TO ...; MySQL and generic:
// RENAME TABLE ... TO ...; SQL Server: EXEC sp_rename N'...', N'...'.
std::string rename_table_sql(SqlDialect dialect, const ObjectName& table, std::string_view new_name);

}  // namespace korvanest::sql
