// The multi-row INSERT of an import: every value bound, every name quoted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_quote.hpp"

namespace korvanest::sql {

// Column name -> declared type text, as the caller knows it.
using ColumnTypes = domain::ports::ColumnTypeMap;

// Type families, tested case-insensitively by substring. A name holding
// "int" that also names an interval, a range, a point or a vector
// (int4range, point, int2vector) is in neither integer nor numeric.
bool is_json_type(std::string_view type);     // exactly json or jsonb
bool is_integer_type(std::string_view type);  // int or serial
bool is_float_type(std::string_view type);    // real, float, double
bool is_numeric_type(std::string_view type);  // int, numeric, decimal, real, float, double
bool is_bool_type(std::string_view type);
bool is_uuid_type(std::string_view type);
// bytea, the BLOB family, BINARY(n), VARBINARY(n), image: their texts in a
// file are Base64 (or \x and hex digits) and are bound as bytes.
bool is_binary_type(std::string_view type);
// \x followed by an even number of hex digits (none included): the text
// form of bytes.
bool is_hex_bytes_field(std::string_view field);
// A number as the files write one: JSON's number syntax (sign, digits
// without a leading zero, fraction, exponent).
bool is_number_literal(std::string_view text);

// The declared type an import gives SQLite's rowid alias (a lone INTEGER
// PRIMARY KEY): an integer column whose refusals stand, as SQLite stores
// nothing else there.
inline constexpr std::string_view kSqliteRowidType = "integer primary key";

// A value to bind, or nullopt for the NULL literal. Throws AppError
// (IMPORT_001 or RES_003) when the value does not convert to the type. For
// a json column a string that is JSON text is the document's text, bound
// as it is; another string is a JSON string; null is SQL NULL. A JSON
// binary value, and outside json columns the extended JSON form
// {"$binary": {"base64": ..., "subType": ...}}, are bytes.
std::optional<DbValue> coerce_import_value(const json& value, std::optional<std::string_view> declared_type);

struct InsertStatement {
  std::string sql;
  std::vector<DbValue> values;     // in placeholder order
  std::vector<std::string> names;   // the column of each value
};

// Columns in first-seen order over the rows' keys. All or nothing: the first
// value that does not convert fails the whole build with its code and
// "row <n>, column '<c>': <message>". VALID_001 for no rows, no columns or a
// row that is not an object. Into SQLite a string its column's type does not
// take goes as that string (its declared type is an affinity).
InsertStatement build_insert_rows_sql(SqlDialect dialect, const ObjectName& table, const std::vector<json>& rows,
                                      const ColumnTypes* declared_types);
// The same over rows held elsewhere.
InsertStatement build_insert_pointed_rows_sql(SqlDialect dialect, const ObjectName& table,
                                              const std::vector<const json*>& rows, const ColumnTypes* declared_types);

// The same rows as PostgreSQL's COPY ... FROM STDIN in text format: the
// statement and its data, one line a row, tab between values, \N for NULL,
// backslash, tab, line feed and carriage return escaped. Each value is the
// one build_insert_rows_sql would bind (coerce_import_value, with the same
// "row n, column 'c': ..." errors); none when a value is of a kind the text
// form could write differently from a bound value (floating point, arrays,
// dates given as values), so that the caller inserts those rows instead.
struct CopyRows {
  std::string statement;
  std::string data;
};
std::optional<CopyRows> build_copy_rows(const ObjectName& table, const std::vector<json>& rows,
                                        const ColumnTypes* declared_types);
std::optional<CopyRows> build_copy_pointed_rows(const ObjectName& table, const std::vector<const json*>& rows,
                                                const ColumnTypes* declared_types);

// One column of a COPY written straight from text fields (a CSV file's),
// each field giving the text build_copy_rows writes for that string: the
// column's declared type decides the conversion as coerce_import_value's.
class CopyTextColumn {
 public:
  explicit CopyTextColumn(std::optional<std::string_view> declared_type);
  // False for a column whose values the text form could write differently
  // from a bound value (floating point): those rows take INSERT.
  bool streams() const { return streams_; }
  // Appends the field's COPY text; false, with nothing appended, when the
  // field does not convert to the column's type.
  bool append(std::string& out, std::string_view field) const;

 private:
  bool streams_ = true;
  bool json_ = false;
  bool integer_ = false;
  bool numeric_ = false;
  bool boolean_ = false;
  bool uuid_ = false;
  bool bytes_ = false;
};

// The same column for a COPY in CSV form (the file's own delimiter and
// quote): a field whose text the column's type reads exactly as the file
// holds it is passed on as it stands (the kind of text, a date, a JSON
// document that reads as JSON, a plain decimal number, a uuid or integer or
// truth word in the form the server reads the same way), and only the rest
// is converted as CopyTextColumn converts it (bytes from Base64, a uuid or
// integer in another form, numbers with blanks or an exponent, the other
// truth words), with the same outcome on every road.
class CopyCsvColumn {
 public:
  explicit CopyCsvColumn(std::optional<std::string_view> declared_type);
  bool streams() const { return streams_; }
  // Appends the field (its text `value`, as the file's reader unquoted it;
  // `quoted`: it stood in quotes; `has_quote`: it holds the quote byte) as
  // a CSV field; false, with nothing appended, when it does not convert.
  bool append(std::string& out, std::string_view value, bool quoted, bool has_quote, char quote,
              char delimiter) const;
  // Whether the field is passed on as it stands.
  bool passes(std::string_view value) const;
  // Every field is (a column of no converting kind).
  bool passes_all() const { return plain_; }

 private:
  bool streams_ = true;
  bool plain_ = true;  // text, dates and the like: passed on
  bool json_ = false;
  bool integer_ = false;
  bool numeric_ = false;
  bool boolean_ = false;
  bool uuid_ = false;
  bool bytes_ = false;
};

// A text as one CSV field for COPY: in quotes (its quotes doubled) when it
// holds the delimiter, the quote, a line break, or must not read as NULL
// (empty); as it stands otherwise.
void append_csv_field(std::string& out, std::string_view text, char quote, char delimiter);

// One column's conversion of a text field to the value the INSERT binds
// (coerce_import_value of the field as a JSON string, or for a json column
// of the field's JSON), classified once for every row.
class ImportTextColumn {
 public:
  // `keeps_unconverted_text` (SQLite, whose declared types are affinities):
  // a field the column's type does not take is that text instead of an
  // IMPORT_001, and "NaN" stays a text, as SQLite itself would store them.
  explicit ImportTextColumn(std::optional<std::string_view> declared_type, bool keeps_unconverted_text = false);
  // The value to bind. A json column's field is the document's text and goes
  // as it is ("null" is the JSON null); one that is not JSON throws
  // IMPORT_001. Throws AppError as coerce_import_value does. Into SQLite an
  // unquoted field of \x and hex digits is those bytes, whatever the
  // column's type, and into a column without a declared type an unquoted
  // number is that number (a quoted one a text).
  std::optional<DbValue> value(const std::string& field, bool quoted = true) const;

 private:
  std::optional<DbValue> converted(const std::string& field) const;
  bool keeps_unconverted_text_ = false;
  bool untyped_ = true;  // no declared type: SQLite keeps any kind of value
  std::optional<std::string> type_;
  bool json_ = false;
  bool integer_ = false;
  bool unsigned_integer_ = false;
  bool floating_ = false;
  bool numeric_ = false;
  bool boolean_ = false;
  bool uuid_ = false;
  bool bytes_ = false;
  bool array_ = false;
};

// Appends text in COPY's text form: backslash, tab, line feed and carriage
// return escaped.
void append_copy_escaped(std::string& out, std::string_view text);

// The debug form of a text used in messages: quoted, with '"', '\' and
// control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace korvanest::sql
