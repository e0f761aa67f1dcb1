// The program's own reading of SQL Server values: the cells made from the
// bytes db-lib hands over for a column, for every kind of column, and the
// column descriptions of a result. No crash, no hang, and:
// - every cell is text the page can read (valid UTF-8) or a plain value;
// - a numeric read as text has one point and exactly its scale in digits
//   after it (one, "0", for scale 0).
// Input: the column's client type (an index into the types db-lib hands
// over), its TDS type byte, precision and scale, then the cell's bytes
// (none: NULL, when the flag byte's low bit is set).
#include <sybfront.h>
#include <sybdb.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "providers/database/mssql/ms_values.hpp"

namespace ms = korvanest::providers::database::mssql;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr std::array<int, 29> kClientTypes = {
    SYBBIT,     SYBBITN,      SYBINT1,     SYBINT2,     SYBINT4,        SYBINT8,    SYBREAL,       SYBFLT8,
    SYBMONEY,   SYBMONEY4,    SYBNUMERIC,  SYBDECIMAL,  36 /* uniqueidentifier */,      SYBDATETIME, SYBDATETIME4, SYBMSDATE,
    SYBMSTIME,  SYBMSDATETIME2, SYBMSDATETIMEOFFSET, SYBBINARY, SYBVARBINARY, SYBIMAGE, SYBCHAR, SYBVARCHAR,
    SYBTEXT,    SYBNTEXT,     SYBNVARCHAR, 241 /* xml */, 0,
};

void check_numeric(const std::string& text, int scale) {
  const auto point = text.find('.');
  if (point == std::string::npos || text.find('.', point + 1) != std::string::npos) fault("a numeric without one point");
  const std::size_t after = text.size() - point - 1;
  if (after != static_cast<std::size_t>(scale == 0 ? 1 : scale)) fault("a numeric with the wrong number of places");
}

// As the program's own handler answers a conversion the cells ask db-lib
// for (db-lib's default would end the process).
int cancel_on_error(DBPROCESS*, int, int, int, char*, char*) { return INT_CANCEL; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dbinit();
  dberrhandle(cancel_on_error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  ms::MsColumn column;
  column.name = "c";
  column.client_type = kClientTypes[data[0] % kClientTypes.size()];
  column.server_type = data[1];
  column.precision = data[2];
  column.scale = data[3];
  const bool null = (data[4] & 1) != 0;
  const ms::MsCell cell = null ? ms::MsCell() : ms::MsCell(std::make_pair(data + 5, size - 5));
  const auto value = ms::mssql_cell(column, cell);
  try {
    (void)value.dump();
  } catch (const nlohmann::json::exception&) {
    fault("a cell is not text the page can read");
  }
  if (!null) {
    if (const auto numeric = ms::numeric_text_of(data + 5, size - 5)) check_numeric(*numeric, data[5 + 1]);
  }
  (void)ms::mssql_column_infos({column});
  return 0;
}
