// How SQLite values become result cells and column descriptions, and how
// parameters become values SQLite binds.
//
// Cells are chosen by the stored value's class, not the declared type:
//   NULL -> null; INTEGER -> its decimal text (exact for all 64 bits);
//   REAL -> number, or null when not finite; TEXT -> string (must be UTF-8);
//   BLOB -> standard Base64 with padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/db_value.hpp"
#include "domain/query_result.hpp"
#include "providers/database/sqlite/sqlite_database.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::database::sqlite {

using json = nlohmann::ordered_json;

using BindValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// One bind value per parameter, in order. A kind SQLite cannot take (date,
// time, date-time, interval, address, array, extended JSON) fails the whole
// list with RES_002 "SQLite does not support param kind <Kind>".
std::vector<BindValue> convert_params_to_sqlite(const std::vector<domain::DbValue>& params);

// Checks the statement's parameter count first, then binds from 1 on.
void bind_params(SqliteStatement& stmt, const std::vector<BindValue>& values);

// The cell at `index` of the current row. Throws SqliteError for TEXT that is
// not valid UTF-8, naming the column.
json read_cell(sqlite3_stmt* stmt, int index);

// A REAL cell: the number, or "Infinity" / "-Infinity" / "NaN", which JSON
// cannot carry as numbers (null would read as a missing value).
json real_cell(double value);

// Appends the current row's cells to `row` (which the caller cleared).
void read_row(sqlite3_stmt* stmt, int column_count, std::vector<json>& row);

// One description per result column, from the prepared statement: name as
// reported (alias included), declared type or "VARIANT", kind from the type
// table, editable, nullable, and the key flag of the table the column comes
// from (false for an expression).
std::vector<domain::ColumnInfo> describe_columns(sqlite3_stmt* stmt);

// The kind of a declared type: the part before "(" trimmed and compared
// without letter case with INTEGER, REAL, TEXT, BLOB, INT, BIGINT, SMALLINT,
// DOUBLE, FLOAT, BOOLEAN, DECIMAL, NUMERIC, VARCHAR, CHAR; string otherwise.
domain::ColumnValueKind sqlite_type_code(std::string_view declared_type);

// One key per row: the primary-key cells joined with ":" (a null part adds
// ":" and the row number), or the row number when no column is a key.
std::vector<std::string> compute_row_keys(const std::vector<std::vector<json>>& rows, std::uint64_t first_row,
                                          const std::vector<domain::ColumnInfo>& columns);

std::string base64_encode(const unsigned char* data, std::size_t size);
using korvanest::is_valid_utf8;

// ASCII upper-casing (declared types are ASCII; other bytes are kept).
std::string ascii_upper(std::string_view text);

}  // namespace korvanest::providers::database::sqlite
