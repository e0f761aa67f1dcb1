// Small helpers shared by the SQL text tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sql/sql_types.hpp"
#include "support/app_error.hpp"

namespace korvanest::sql {

// The dialects by short names, as the tables of cases write them.
inline constexpr SqlDialect My = SqlDialect::Mysql;
inline constexpr SqlDialect Pg = SqlDialect::Postgresql;
inline constexpr SqlDialect Lite = SqlDialect::Sqlite;
inline constexpr SqlDialect Ms = SqlDialect::Mssql;
inline constexpr SqlDialect Gen = SqlDialect::Generic;

}  // namespace korvanest::sql

namespace korvanest::sql::testing {

inline constexpr ParserDialect kPg = ParserDialect::Postgresql;
inline constexpr ParserDialect kMy = ParserDialect::Mysql;
inline constexpr ParserDialect kLite = ParserDialect::Sqlite;
inline constexpr ParserDialect kMs = ParserDialect::Mssql;

inline std::string_view name_of(ParserDialect d) {
  switch (d) {
    case ParserDialect::Postgresql: return "postgresql";
    case ParserDialect::Mysql: return "mysql";
    case ParserDialect::Sqlite: return "sqlite";
    case ParserDialect::Mssql: return "mssql";
    case ParserDialect::None: break;
  }
  return "none";
}

inline std::string_view name_of(SqlDialect d) {
  switch (d) {
    case SqlDialect::Postgresql: return "postgresql";
    case SqlDialect::Mysql: return "mysql";
    case SqlDialect::Sqlite: return "sqlite";
    case SqlDialect::Mssql: return "mssql";
    case SqlDialect::Generic: break;
  }
  return "generic";
}

// Runs fn, expecting an AppError of `code` whose message contains `part`.
template <class Fn>
void expect_app_error(Fn&& fn, ErrorCode code, std::string_view part) {
  try {
    fn();
    ADD_FAILURE() << "no error thrown; expected " << error_code_name(code);
  } catch (const AppError& e) {
    EXPECT_TRUE(e.has_code(code)) << e.what();
    EXPECT_NE(e.message().find(part), std::string::npos) << e.message();
  }
}

}  // namespace korvanest::sql::testing
