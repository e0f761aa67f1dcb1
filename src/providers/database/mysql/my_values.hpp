// Result cells to JSON and DbValue parameters to bound arguments.
//
// Cells keep the server's exact text where JSON has no exact form: DECIMAL,
// dates and times (fractions, negative and long TIME values, zero dates) are
// JSON strings as the server writes them; integers beyond 2^53 - 1 are
// strings of their digits; binary values are standard base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/db_value.hpp"
#include "domain/ports/provider_types.hpp"
#include "domain/ports/text_stream.hpp"
#include "domain/query_result.hpp"
#include "domain/schema_records.hpp"
#include "providers/database/mysql/my_connection.hpp"

namespace korvanest::providers::database::mysql {

// The column descriptions of a result (also of an empty one).
std::vector<domain::ResultColumn> describe_columns(const std::vector<MyField>& fields);
// One cell; `text` none for NULL.
domain::json convert_cell(const MyField& field, std::optional<std::string_view> text);
// The same cell appended to a text page as the CSV writer would write that
// value: the server's text as it is for strings, dates, times and DECIMAL,
// canonical integers as their digits, anything else through convert_cell.
void append_text_cell(const MyField& field, std::optional<std::string_view> text, domain::ports::TextPage& page);
// The same cell appended as the grid's JSON row writes the value
// convert_cell builds, byte for byte: the server's text as it stands where
// that is the value (texts in the connection's character set, DECIMAL,
// dates and times, YEAR, canonical integers), else the value itself built
// and written (floats, BIT, JSON, GEOMETRY, binary strings).
void append_grid_cell(const MyField& field, std::optional<std::string_view> text, domain::ports::TextPage& page);
// A whole result, row keys included.
domain::QueryResult rows_to_result(const MyRows& rows);

// Binding without descriptors; RES_002 "MySQL does not support param kind
// <Kind>" for Date, Time, Datetime, Interval, Inet, Array and Ejson, VALID_001
// for a decimal text that is not a number.
MyParam bind_db_value(const domain::DbValue& value);
MyParams bind_db_values(const std::vector<domain::DbValue>& values);
// With one descriptor per value (SYS_009 when the counts differ): texts for
// DATE, DATETIME/TIMESTAMP and TIME columns are parsed and sent as dates and
// times, a UUID for a BINARY(16) column as its 16 bytes.
// Whether the grid may edit a table column of this information_schema
// data_type: the type table's types and those the server reads from the
// typed text (ENUM, SET, YEAR, JSON, UUID, INET4/6) natively; every other
// (BIT, the spatial types, ...) read-only, as a text bound there would be
// refused or stored as something else.
domain::ColumnEditability data_type_editability(std::string_view data_type);

MyParams bind_all(const std::vector<domain::DbValue>& values, const domain::ports::ParamDescriptors& descriptors);

// One statement's parameters bound column by column as bind_all binds them
// (bind_db_value without descriptors), the descriptors' kinds worked out
// once and texts moved into their parameters.
class ParamBinder {
 public:
  explicit ParamBinder(const domain::ports::ParamDescriptors& descriptors);
  MyParam bind(domain::DbValue&& value, std::size_t column) const;

 private:
  std::vector<int> kinds_;  // per column; -1: by the value's own kind
};

// Whether a VERSION() text is MySQL 8 or later (MariaDB never is).
bool is_mysql8_or_later(std::string_view version);
// The default kind of a column: none unless the server is MySQL 8 or later
// and the column has a default; then an expression when EXTRA holds
// DEFAULT_GENERATED, else a literal.
std::optional<domain::DefaultKind> default_kind(bool mysql8, bool has_default, std::string_view extra);

}  // namespace korvanest::providers::database::mysql
