// The statements of row listing and row editing, built from the table's
// name, the user's filters and sorts and the edited values. Every name is
// quoted for the dialect and every value travels as a bound parameter named
// after its column; operators and sort directions come from fixed lists.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/execute_options.hpp"
#include "sql/sql_types.hpp"

namespace korvanest::services::database {

using korvanest::sql::SqlDialect;

// The largest page a listing may ask for.
inline constexpr std::int64_t kMaxRowPageSize = 10'000;
inline constexpr std::int64_t kDefaultRowPageSize = 100;

struct RowStatement {
  std::string sql;
  std::vector<domain::QueryParamInput> params;
};

struct PageWindow {
  std::int64_t size = kDefaultRowPageSize;
  std::int64_t offset = 0;
};

// Page counted from 1 (default 1), size 1..kMaxRowPageSize (default 100);
// VALID_002 otherwise. The offset is computed in 64 bits.
PageWindow row_page_window(std::optional<std::int32_t> page, std::optional<std::int32_t> page_size);

// PostgreSQL: the table's "."-separated parts, each quoted (the database is
// the connection's); SQLite: the whole name; SQL Server: database, schema
// ("dbo" unless the name holds one) and name, or the parts alone without a
// database; MySQL and generic: database and table, or the table alone.
// VALID_004 for an empty name or a NUL byte.
std::string row_table_reference(SqlDialect dialect, std::string_view database, std::string_view table);

// SELECT * FROM t [WHERE ...] [ORDER BY ...] and the page clause.
RowStatement build_row_list_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                      const PageWindow& window, const std::vector<domain::FilterCondition>& filters,
                                      const std::vector<domain::SortCondition>& sorts);

// `data` and `key` are JSON objects: column name -> value, in their order.
RowStatement build_insert_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const domain::json& data);
// `only`: UPDATE ONLY / DELETE FROM ONLY (PostgreSQL), so that a key of a
// parent table never reaches the rows of its inheritance children.
RowStatement build_update_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const domain::json& data, const domain::json& key, bool only = false);
RowStatement build_delete_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const domain::json& key, bool only = false);

// The schema of an unqualified PostgreSQL table as the server resolves the
// name: the first schema of the search path holding such a table ($1: the
// name).
inline constexpr std::string_view kPgTableSchemaLookup =
    "SELECT n.nspname::text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relname = $1 AND n.nspname = ANY(current_schemas(false)) "
    "ORDER BY array_position(current_schemas(false), n.nspname) LIMIT 1";

}  // namespace korvanest::services::database
