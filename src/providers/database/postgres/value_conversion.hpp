// Turning fetched rows into a QueryResult: one ResultColumn per column and
// one JSON value per cell.
//
// Rows are fetched in the text format, which is the server's exact rendering
// of every type, so no value loses precision, fraction, offset or scale on
// the way: numbers become JSON numbers where JSON holds them exactly
// (integers within 2^53 - 1, floats, which the server writes round-trip
// exact), numeric stays its text, dates and times stay the server's text
// (fractions, offsets and 24:00:00 included), bytea becomes base64, json and
// jsonb become the document with the members in the order the server sent,
// arrays become JSON arrays of converted elements, and every other type
// (interval, inet, money, oid, enum, composite, range, ...) is its text.
// The conversion never fails: a cell that cannot be converted becomes null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/ports/text_stream.hpp"
#include "domain/query_result.hpp"
#include "providers/database/postgres/pg_types.hpp"

struct pg_result;

namespace korvanest::providers::database::postgres {

using domain::json;

// Table OID -> the attribute numbers of its primary key.
using PrimaryKeyMap = std::unordered_map<Oid32, std::vector<int>>;

// How to convert the cells of one column.
struct CellPlan {
  CellKind cell = CellKind::Text;
  CellKind element = CellKind::Text;  // arrays
  char delimiter = ',';
};

struct ResultShape {
  std::vector<domain::ResultColumn> columns;
  std::vector<CellPlan> plans;
  // Per column, the source table's oid and the column's number (0, 0 for a
  // computed value), as the server reports them.
  std::vector<std::pair<Oid32, int>> origins;
};

// The type OIDs and source-table OIDs of a result's columns (for the
// catalogue look-ups that must come before describing it).
std::vector<Oid32> result_type_oids(const pg_result* result);
std::vector<Oid32> result_table_oids(const pg_result* result);

// Describes the columns of a result; types unknown to the cache get the name
// "oid_" + OID and convert as text.
ResultShape describe_result(const pg_result* result, const PgTypeCache& types, const PrimaryKeyMap& keys);

// One cell from its text (the value is not NULL).
json convert_cell(std::string_view text, const CellPlan& plan);
// All cells of one row.
void convert_row(const pg_result* result, int row, const ResultShape& shape, std::vector<json>& out);

// Appends one non-NULL cell of the server's text to a text page as the
// value road would write it: texts, numeric, dates and other types kept as
// text stay the server's text, integers and booleans are written as the JSON
// numbers and booleans they become, and every other cell (floats, json,
// bytea, arrays) is converted and written as its JSON.
// With `lasting` the caller keeps `text` until the page has been handed
// over: a text of at least kOutsideCellBytes is then referred to, not copied.
void append_export_cell(std::string_view text, const CellPlan& plan, domain::ports::TextPage& page,
                        bool lasting = false);

// Appends one non-NULL cell as the grid's JSON row writes the value the
// value road builds from it, byte for byte: a Text cell is the string the
// value holds, a Rendered cell the value's JSON (arrays, documents, floats,
// base64 of bytea included). `jsonb` says the column is of type jsonb,
// whose text the server has already normalised.
void append_grid_cell(std::string_view text, const CellPlan& plan, bool jsonb, domain::ports::TextPage& page,
                      bool lasting = false);
inline constexpr std::size_t kOutsideCellBytes = std::size_t{64} << 10;

// One data row of COPY ... TO STDOUT in the text format (its newline
// already removed): tab-separated fields, \N for NULL, backslash escapes.
// Calls `cell(text, is_null)` per field; false when the row has not
// exactly `width` fields. `scratch` holds unescaped fields.
template <class F>
bool split_copy_row(std::string_view line, std::size_t width, std::string& scratch, F&& cell);

// The bytes of bytea text (hex "\x..." or the escape format); false on bad input.
bool decode_bytea_text(std::string_view text, std::string& out);

// The same for a row whose bytes the caller owns: a field with escapes is
// unescaped where it stands, so that a row of any size is split without a
// copy of it. `cell(text, is_null)` gets texts inside `line`.
template <class F>
bool split_copy_row_in_place(char* line, std::size_t size, std::size_t width, F&& cell);

namespace detail {
// The unescaped text of one COPY field that holds a backslash.
void unescape_copy_field(std::string_view field, std::string& out);
// The same written to `out`, which may be `field` itself; answers its size.
std::size_t unescape_copy_field(const char* field, std::size_t size, char* out);
}  // namespace detail

template <class F>
bool split_copy_row(std::string_view line, std::size_t width, std::string& scratch, F&& cell) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    const std::string_view field = line.substr(start, tab == std::string_view::npos ? line.size() - start : tab - start);
    if (++count > width) return false;
    if (field == "\\N") {
      cell(std::string_view(), true);
    } else if (field.find('\\') == std::string_view::npos) {
      cell(field, false);
    } else {
      detail::unescape_copy_field(field, scratch);
      cell(std::string_view(scratch), false);
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return count == width;
}

template <class F>
bool split_copy_row_in_place(char* line, std::size_t size, std::size_t width, F&& cell) {
  std::size_t count = 0;
  std::size_t start = 0;
  const std::string_view all(line, size);
  for (;;) {
    const std::size_t tab = all.find('\t', start);
    const std::size_t end = tab == std::string_view::npos ? size : tab;
    const std::string_view field = all.substr(start, end - start);
    if (++count > width) return false;
    if (field == "\\N") {
      cell(std::string_view(), true);
    } else if (field.find('\\') == std::string_view::npos) {
      cell(field, false);
    } else {
      const std::size_t n = detail::unescape_copy_field(line + start, field.size(), line + start);
      cell(std::string_view(line + start, n), false);
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return count == width;
}

}  // namespace korvanest::providers::database::postgres
