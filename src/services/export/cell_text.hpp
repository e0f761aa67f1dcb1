// How one cell value becomes text in each format: CSV fields and records,
// JSON row objects, SQL literals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/ports/text_stream.hpp"
#include "sql/sql_types.hpp"
#include "services/export/export_request.hpp"

namespace korvanest::services::export_ {

using korvanest::sql::SqlDialect;

// The CSV settings derived from the options (absent options: every default).
struct CsvDialect {
  char delimiter = ',';
  char quote = '"';
  std::string terminator = "\r\n";
  bool header = true;
  bool escape_formulas = false;
  // PostgreSQL: array columns (by position) are written in the array's own
  // text, as the server's COPY writes them, not as JSON.
  std::vector<bool> pg_arrays = {};
  // Binary columns (by position): a binary value there is written as the
  // Base64 of its bytes; elsewhere (a SQLite column holding a BLOB) as \x
  // and its hex digits unquoted, which an import into SQLite reads back as
  // bytes, a text of that form being always quoted.
  std::vector<bool> bytes_columns = {};
  // SQLite, whose columns hold any kind of value: a text that reads as a
  // number is quoted, so that an import tells it from the number, which is
  // never quoted.
  bool quote_number_texts = false;
};

CsvDialect csv_dialect_from(const std::optional<CsvExportOptions>& options);

// The text of a value: booleans true/false, numbers as JSON writes them
// (a floating-point 1 is 1.0), strings unchanged, arrays and objects as
// compact JSON, binary values as the Base64 of their bytes, null empty.
std::string cell_text(const json& value);

// A binary value (a SQLite BLOB) in a JSON file outside a binary column,
// where a string would read back as text: the extended JSON form
// {"$binary": {"base64": "...", "subType": "00"}}.
json marked_binary(const json::binary_t& bytes);

// Appends one record. NULL is an empty unquoted field and the empty string
// an empty quoted one, so the two read back apart (as PostgreSQL's CSV
// does); a field is quoted when it holds the delimiter, the quote, CR or
// LF, inner quotes doubled. A record without fields is written as two
// quotes, so it is not read back as a blank line.
void append_csv_record(std::string& out, const CsvDialect& dialect, const std::vector<const json*>& cells);
// The same record from a text page's row: `at` gives, per header column,
// the page's column (or -1 for none, written as NULL). Gives the bytes
// append_csv_record gives for the values the cells stand for.
void append_csv_text_record(std::string& out, const CsvDialect& dialect, const domain::ports::TextPage& page,
                            std::size_t row, const std::vector<int>& at);
void append_csv_header(std::string& out, const CsvDialect& dialect, const std::vector<std::string>& names);

// PostgreSQL's text of an array value ({1,NULL,"a b"}): texts always
// quoted, with '"' and '\' escaped; NULL unquoted; nested arrays in braces.
std::string pg_array_text(const json& array);

// Names for JSON members, one per column: a repeated name gets _2, _3, ...
// (skipping names that other columns already hold), so no value is lost.
std::vector<std::string> unique_member_names(const std::vector<std::string>& names);

// One row object in the indented layout (two spaces per level), appended.
// Values beyond the names are ignored; missing ones are null. `numeric`
// marks integer and decimal columns: the providers hand their values over
// as texts when a double would round them, and the file writes them back as
// the exact JSON numbers they are.
// `bytes` marks binary columns: a binary value there is its Base64 text,
// elsewhere marked_binary's object.
void append_json_row(std::string& out, const std::vector<std::string>& names, const std::vector<json>& row,
                     const std::vector<bool>& numeric = {}, const std::vector<bool>& bytes = {});
// A plain decimal number text ("-12", "0.50"): JSON number syntax exactly.
bool is_json_number_text(std::string_view text);

// What the SQL writer needs to know of a column beyond its name.
struct SqlColumnHint {
  bool is_array = false;  // an engine array column (PostgreSQL), not JSON
  bool is_bytes = false;  // binary: the value is the Base64 of its bytes
  bool is_exact_number = false;  // integer, decimal or BIT: digits given as text stay a number
  bool bytes_elements = false;  // a PostgreSQL bytea[]: each text element is the Base64 of its bytes
};

// The SQL literal of a value for the dialect: NULL; TRUE/FALSE (1/0 on MySQL
// and SQL Server); numbers as written; strings quoted with ' doubled (and a backslash
// doubled on MySQL, N'...' on SQL Server); PostgreSQL array columns as
// '{...}' array literals; other arrays and objects as quoted compact JSON.
// Binary columns as binary literals: X'..' (MySQL, SQLite), '\x..'::bytea
// (PostgreSQL), 0x.. (SQL Server); exact numbers given as text, unquoted.
std::string sql_literal(const json& value, SqlDialect dialect, SqlColumnHint hint = {});

}  // namespace korvanest::services::export_
