/*
 * Builds the SQL text for editing one cell and for truncating, dropping or renaming a table in
 * each dialect, and throws VALID_001 for input it rejects. Identifiers are quoted into the text,
 * while cell and key values travel apart as bound parameters. Only the truncate path executes
 * anything: its plan goes through a callback supplied by the caller. The checks are separate
 * calls: the affected-row count is tested after the update, and whether a dialect can drop a kind
 * is tested apart from building the DROP.
 */
#include "sql/table_builders.hpp"

#include <exception>
#include <unordered_set>

namespace korvanest::sql {
namespace {

[[noreturn]] void invalid_table(std::string message) { throw AppError::from_message(ErrorCode::VALID_001, message); }

std::string_view drop_keyword(DropObjectKind kind) {
  switch (kind) {
    case DropObjectKind::Table: return "TABLE";
    case DropObjectKind::View: return "VIEW";
    case DropObjectKind::MaterializedView: return "MATERIALIZED VIEW";
    case DropObjectKind::Function: return "FUNCTION";
    case DropObjectKind::Procedure: return "PROCEDURE";
    case DropObjectKind::Collection: break;
  }
  invalid_table("'collection' is not a SQL object kind");
}

// Rethrowing is the only way to recover the type behind an exception_ptr. AppError is tried first
// so that its own text is used, and the last handler covers thrown values that are not exceptions.
std::string error_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AppError& e) {
    return app_error_text(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

CellUpdateQuery build_update_cell_query(SqlDialect dialect, const ObjectName& table, std::string_view column,
                                        const json& new_value, const std::vector<KeyColumn>& key) {
  // Without a key the text would end in a bare WHERE, with nothing to single out the row.
  if (key.empty()) {
    invalid_table("Cannot update the cell: the table has no primary key, so the row cannot be identified");
  }
  require_name("Column", column);
  CellUpdateQuery out;
  // The new value takes index 0 and the key columns follow from 1, so each placeholder's index
  // equals its position in params. For a key (a, b), a gets index 1 and b gets index 2.
  out.sql = "UPDATE " + quote_table_reference(dialect, table) + " SET " +
            quote_identifier(dialect, column) + " = " + bind_placeholder(dialect, 0) + " WHERE ";
  out.params.push_back({"value", new_value});
  // The views point into the strings of `key`, which outlives this set.
  std::unordered_set<std::string_view> seen;
  for (const KeyColumn& k : key) {
    require_name("Key column", k.column);
    if (!seen.insert(k.column).second) invalid_table("Cannot update the cell: key column '" + k.column + "' is given twice");
    // In SQL, `= NULL` is never true, so a null key value could not match its row.
    if (k.value.is_null()) invalid_table("Cannot update the cell: key column '" + k.column + "' has no value");
    // params already holds the new value, so size 1 means the first condition, which takes no AND.
    if (out.params.size() > 1) out.sql += " AND ";
    out.sql += quote_identifier(dialect, k.column) + " = " + bind_placeholder(dialect, out.params.size());
    out.params.push_back({k.column, k.value});
  }
  return out;
}

// Accepts exactly one affected row. It undoes nothing itself: the "not applied" message holds only
// if the caller checks before committing and rolls back on the throw.
void require_single_row_updated(std::uint64_t affected_rows) {
  if (affected_rows == 1) return;
  if (affected_rows == 0) {
    throw AppError::from_message(ErrorCode::QUERY_004,
                                 "The row was not found; it may have been changed or deleted meanwhile");
  }
  throw AppError::from_message(ErrorCode::QUERY_004, "The cell update matched " + std::to_string(affected_rows) +
                                                         " rows instead of one and was not applied");
}

// Flattens the plan in execution order. Run as a plain list that stops at the first error, it
// would skip the `after` statements, which run_truncate_plan still attempts.
std::vector<std::string> TruncatePlan::statements() const {
  std::vector<std::string> all(before);
  all.push_back(statement);
  all.insert(all.end(), after.begin(), after.end());
  return all;
}

TruncatePlan build_truncate_sql(SqlDialect dialect, const ObjectName& table, const TruncateOptions& options) {
  TruncatePlan plan;
  switch (dialect) {
    case SqlDialect::Mysql:
      plan.statement = "TRUNCATE TABLE " + quote_table_reference(dialect, table);
      // The saved value and the setting both belong to the session, so the whole plan must run on
      // one connection. Saving comes first; after the switch to 0 it would save 0 and restore
      // that.
      if (options.disable_fk_checks.value_or(false)) {
        // Restore the session's own value, not an assumed default.
        plan.before = {"SET @korvanest_fk_checks = @@SESSION.foreign_key_checks", "SET FOREIGN_KEY_CHECKS=0"};
        plan.after = {"SET FOREIGN_KEY_CHECKS=@korvanest_fk_checks"};
      }
      break;
    case SqlDialect::Postgresql:
      plan.statement = "TRUNCATE TABLE " + quote_table_reference(dialect, table);
      if (options.restart_identity.value_or(false)) plan.statement += " RESTART IDENTITY";
      if (options.cascade.value_or(false)) plan.statement += " CASCADE";
      break;
    case SqlDialect::Sqlite:
      // SQLite has no TRUNCATE statement, so an unfiltered DELETE empties the table.
      plan.statement = "DELETE FROM " + quote_table_reference(dialect, table);
      break;
    default:
      plan.statement = "TRUNCATE TABLE " + quote_table_reference(SqlDialect::Mssql, table);
      break;
  }
  return plan;
}

void run_truncate_plan(const TruncatePlan& plan, const std::function<void(const std::string&)>& run) {
  std::exception_ptr failure;
  try {
    for (const std::string& sql : plan.before) run(sql);
    run(plan.statement);
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr restore_failure;
  // Runs even when `before` or the truncation failed, since the session may already be changed.
  // Each statement is attempted, and the first failure is kept for the report.
  for (const std::string& sql : plan.after) {
    try {
      run(sql);
    } catch (...) {
      if (!restore_failure) restore_failure = std::current_exception();
    }
  }
  // A failed restore outranks a failed truncation, whose text is appended. The discard_session
  // mark lets the caller tell that this session may still carry the changed settings.
  if (restore_failure) {
    std::string message = "Could not restore the session after TRUNCATE: " + error_text(restore_failure);
    if (failure) message += "; the truncation itself failed: " + error_text(failure);
    AppError error = AppError::from_message(ErrorCode::QUERY_001, message);
    error.add_context("discard_session", "true");
    throw error;
  }
  if (failure) std::rethrow_exception(failure);
}

// Returns silently when the dialect has the kind. build_drop_sql does not call this and itself
// refuses only a collection, so callers need this check first.
void require_droppable_kind(SqlDialect dialect, DropObjectKind kind) {
  const std::string name(domain::ports::drop_object_kind_name(kind));
  switch (dialect) {
    case SqlDialect::Postgresql:
      if (kind == DropObjectKind::Collection) invalid_table("PostgreSQL cannot drop object of type 'collection'");
      return;
    case SqlDialect::Mysql:
    case SqlDialect::Mssql:
      if (kind == DropObjectKind::Collection || kind == DropObjectKind::MaterializedView) {
        invalid_table(std::string(dialect == SqlDialect::Mysql ? "MySQL" : "MSSQL") + " cannot drop object of type '" +
                name + "'");
      }
      return;
    case SqlDialect::Sqlite:
      if (kind != DropObjectKind::Table && kind != DropObjectKind::View) {
        invalid_table("SQLite can only drop tables and views, not '" + name + "'");
      }
      return;
    case SqlDialect::Generic:
      if (kind == DropObjectKind::Collection) invalid_table("'collection' is not a SQL object kind");
      return;
  }
}

std::vector<std::string> build_drop_sql(SqlDialect dialect, const ObjectName& object, DropObjectKind kind) {
  const std::string keyword(drop_keyword(kind));
  std::string reference;
  if (dialect == SqlDialect::Postgresql) {
    ObjectName in_schema = object;
    // An unqualified name would be resolved through search_path and could hit another schema's
    // object; `orders` therefore becomes `orders` in `public`.
    if (in_schema.schema.empty()) in_schema.schema = "public";
    reference = quote_table_reference(dialect, in_schema);
  } else {
    reference = quote_table_reference(dialect, object);
  }
  return {"DROP " + keyword + " IF EXISTS " + reference};
}

std::string rename_table_sql(SqlDialect dialect, const ObjectName& table, std::string_view new_name) {
  require_name("New table", new_name);
  switch (dialect) {
    case SqlDialect::Postgresql:
      return "ALTER TABLE " + quote_table_reference(dialect, table) + " RENAME TO " +
             quote_identifier(dialect, new_name);
    case SqlDialect::Sqlite:
      return "ALTER TABLE " + quote_table_reference(dialect, table) + " RENAME TO " +
             quote_identifier(dialect, new_name);
    case SqlDialect::Mssql: {
      // sp_rename takes the old name as a (bracketed) reference and the new
      // name as a plain name; N'' keeps non-ASCII names intact.
      const std::string old_reference = quote_table_reference(dialect, ObjectName{"", table.schema, table.name});
      std::string procedure = "sp_rename";
      // sp_rename works in the database it is called in, so the database qualifies the procedure
      // and is left out of the old reference.
      if (!table.database.empty()) procedure = quote_identifier(dialect, table.database) + ".sys.sp_rename";
      return "EXEC " + procedure + " " + quote_string_literal(dialect, old_reference) + ", " +
             quote_string_literal(dialect, new_name);
    }
    default: {
      // The target repeats the database and schema, because MySQL would place an unqualified new
      // name in the session's current database.
      const ObjectName renamed{table.database, table.schema, std::string(new_name)};
      return "RENAME TABLE " + quote_table_reference(dialect, table) + " TO " +
             quote_table_reference(dialect, renamed);
    }
  }
}

}  // namespace korvanest::sql
