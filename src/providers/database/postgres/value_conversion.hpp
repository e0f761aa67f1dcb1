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

// The bytes of bytea text (hex "\x..." or the escape format); false on bad input.
bool decode_bytea_text(std::string_view text, std::string& out);

}  // namespace korvanest::providers::database::postgres
