// Statements about a database and its tables that other services run, and
// the reading of the column-listing result. Names go in as bound parameters
// (or quoted identifiers where the statement takes no parameters).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/sql_quote.hpp"
#include "support/app_error.hpp"

namespace korvanest::sql {

using domain::DatabaseInfoQueries;

DatabaseInfoQueries database_info_sql(SqlDialect dialect);

// (statement, information comment): descriptive texts, the same for every SQL
// engine. Line breaks in the names are shown as blanks so that neither text
// can end its comment early.
std::pair<std::string, std::string> build_describe_table_query(std::string_view database, std::string_view table);

struct ParameterizedQuery {
  std::string sql;
  std::vector<std::string> params;  // texts, in placeholder order
};

// The statement listing a table's columns with their key and identity facts;
// nothing for the generic dialect (Redis, MongoDB). Result columns:
//   MySQL       DESCRIBE: Field, Type, Null, Key, Default, Extra
//   PostgreSQL,
//   SQL Server  column_name, data_type, is_nullable, column_default,
//               character_maximum_length, numeric_precision, numeric_scale,
//               is_identity (YES/NO), is_primary_key (YES/NO)
//   SQLite      cid, name, type, notnull, dflt_value, pk, is_rowid_alias (1/0)
// PostgreSQL defaults to the schema "public", SQL Server to "dbo", SQLite to "main".
std::optional<ParameterizedQuery> build_introspection_query(SqlDialect dialect, const ObjectName& table);

struct IntrospectedColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;  // never known from these results
  bool auto_increment = false;
};

// One column per row of the introspection result (`rows`: an array of rows,
// each an array of cells; missing cells count as absent). Never fails.
std::vector<IntrospectedColumn> detect_auto_increment_columns(SqlDialect dialect, const json& rows);

// An integer that fits 64 bits from a JSON number held as an integer, or from
// a text of an optional sign and decimal digits.
std::optional<std::int64_t> parse_integer_text(const json& cell);

}  // namespace korvanest::sql
