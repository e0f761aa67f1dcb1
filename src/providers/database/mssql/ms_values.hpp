// The SQL Server value layer: the type registry by TDS type, result columns,
// cells as JSON (exact where JSON has no exact form) and DbValue parameters.
//
// Cells keep their exact values: bigint beyond 2^53 and decimals as text,
// money as its scaled integer written with four digits, datetime2 and
// datetimeoffset to 100 ns (and the offset), binary as Base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/db_value.hpp"
#include "domain/ports/provider_types.hpp"
#include "domain/query_result.hpp"
#include "providers/database/mssql/ms_connection.hpp"

namespace korvanest::providers::database::mssql {

struct MsTypeInfo {
  std::string_view name;
  domain::ColumnValueKind kind;
  domain::ColumnEditability editability;
};

// The warning of a result in which db-lib turned characters it could not
// convert from their column's code page into '?'.
inline constexpr std::string_view kCharactersLost =
    "Some characters could not be converted from their column's code page and are shown as '?'";

// The registry row of a TDS type byte; unknown types read as "udt".
MsTypeInfo mssql_type_info(int tds_type);
std::vector<domain::ResultColumn> mssql_column_infos(const std::vector<MsColumn>& columns);

using MsCell = std::optional<std::pair<const std::uint8_t*, std::size_t>>;
// One cell; any mismatch gives null, never an error.
domain::json mssql_cell(const MsColumn& column, const MsCell& cell);

// Exact texts used by the cells (exposed for tests).
std::string money_text(std::int64_t scaled);
// A numeric or decimal cell (db-lib's DBNUMERIC bytes) as text: "-12.50",
// "7.0" (scale 0 keeps one place); none when the bytes do not hold one.
std::optional<std::string> numeric_text_of(const std::uint8_t* data, std::size_t size);
// Days since 1900-01-01 and 100 ns units since midnight.
std::string datetime_text(std::int64_t days_since_1900, std::uint64_t units_100ns, bool iso_t);
std::string time_text(std::uint64_t units_100ns);
std::string offset_text(int minutes);

// Parameters in order; RES_002 for Interval, Inet and Array, VALID_001 for
// a decimal text that is not a plain base-10 number. A descriptor's native
// type names the type of a NULL (so NULL goes into varbinary and date
// columns); without one a NULL is an nvarchar.
std::vector<MsParam> convert_params_to_mssql(const std::vector<domain::DbValue>& values,
                                             const domain::ports::ParamDescriptors& descriptors = {});

// The digits and scale of a decimal parameter, checked as the server would
// need them: "Invalid decimal value (byte length: N): <detail>".
struct MsDecimal {
  bool negative = false;
  std::string digits;  // without leading zeros ("0" for zero)
  int scale = 0;
};
MsDecimal parse_decimal_param(std::string_view text);

}  // namespace korvanest::providers::database::mssql
