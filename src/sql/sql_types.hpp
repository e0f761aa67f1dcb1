// The enumerations of the SQL text layer. The contract's own types (parser
// dialect, statement kind, auto-limit decision, drop kinds, filter and
// truncate records, bound values) come from the domain; SqlDialect, the
// numbering of lexing, quoting and the builders, is defined here.
//
// The two dialect numberings differ in their first two values: convert with
// the helpers below, never by casting.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "domain/db_value.hpp"
#include "support/app_error.hpp"
#include "domain/execute_options.hpp"
#include "domain/ports/provider_types.hpp"
#include "domain/query_result.hpp"
#include "domain/schema_records.hpp"

namespace korvanest::sql {

using domain::DbValue;
using domain::FilterCondition;
using domain::StatementKind;
using domain::TruncateOptions;
using domain::ports::AutoLimitDecision;
using domain::ports::DropObjectKind;
using domain::ports::ParserDialect;
using Classification = domain::ports::StatementClassification;  // cautious answer: {false, Unknown}

enum class SqlDialect : std::uint8_t {
  Mysql = 0,
  Postgresql = 1,
  Sqlite = 2,
  Mssql = 3,
  Generic = 4,
};

// A DbValue holding exactly T (no implicit conversion picks the alternative).
template <class T>
DbValue make_db_value(T value) {
  DbValue out;
  out.value.template emplace<T>(std::move(value));
  return out;
}

constexpr SqlDialect to_sql_dialect(ParserDialect dialect) {
  switch (dialect) {
    case ParserDialect::Postgresql: return SqlDialect::Postgresql;
    case ParserDialect::Mysql: return SqlDialect::Mysql;
    case ParserDialect::Sqlite: return SqlDialect::Sqlite;
    case ParserDialect::Mssql: return SqlDialect::Mssql;
    case ParserDialect::None: break;
  }
  return SqlDialect::Generic;
}

// Generic has no parser of its own; it is read with the SQLite rules, the
// plainest of the four.
constexpr ParserDialect to_parser_dialect(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::Mysql: return ParserDialect::Mysql;
    case SqlDialect::Postgresql: return ParserDialect::Postgresql;
    case SqlDialect::Sqlite: return ParserDialect::Sqlite;
    case SqlDialect::Mssql: return ParserDialect::Mssql;
    case SqlDialect::Generic: break;
  }
  return ParserDialect::Sqlite;
}

}  // namespace korvanest::sql
