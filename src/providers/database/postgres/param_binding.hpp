// Turning DbValue parameters into statement parameters.
//
// Plain binding declares each value by its kind (Bool as bool, Int64 as
// int8, String as text, ...). A NULL is sent undeclared (type OID 0), so the
// server takes the type its place in the statement needs: a NULL for a date,
// uuid, bool, jsonb, bytea or enum column binds like any other NULL.
//
// Typed binding converts values for a known column type first: text typed by
// the user into dates, times and time stamps, date-times into the column's
// date or time-stamp type, UUIDs into text columns, lists into typed arrays,
// and checks enum labels. Whatever it does not convert is bound plainly.
//
// Every failure is an AppError raised before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/db_value.hpp"
#include "domain/query_result.hpp"
#include "providers/database/postgres/pg_params.hpp"

namespace korvanest::providers::database::postgres {

// The PostgreSQL details of a column's type that typed binding reads.
struct PgTypeDescriptor {
  domain::TypeStructure structure = domain::TypeStructure::Base;
  Oid32 oid = 0;
  std::optional<Oid32> base_oid;  // domains
  std::optional<std::vector<std::string>> enum_labels;
  std::string type_name;
};

// "Null", "Bool", "Int32", "Int64", "Float32", "Float64", "Decimal",
// "String", "Bytes", "Date", "Time", "Datetime", "Interval", "Uuid", "Inet",
// "Array", "Json", "Ejson" (and "UInt64"), by the value's kind.
std::string_view param_kind_name(const domain::DbValue& value);

void bind_db_value(PgParams& params, const domain::DbValue& value);
PgParams bind_plain(const std::vector<domain::DbValue>& values);

void bind_value_for_type(PgParams& params, const domain::DbValue& value, Oid32 target);
// One optional descriptor per value; SYS_009 when the counts differ.
PgParams bind_typed_params(const std::vector<domain::DbValue>& values,
                           const std::vector<std::optional<PgTypeDescriptor>>& descriptors);

// Text forms shared with the tests and the value writers.
std::string format_date(const std::chrono::year_month_day& date);
std::string format_time_of_day(std::chrono::nanoseconds since_midnight);
std::string format_uuid(const domain::DbUuid& uuid);
// Checks decimal text (sign, digits, fraction, exponent); the message on failure.
std::optional<std::string> decimal_text_error(std::string_view text);

}  // namespace korvanest::providers::database::postgres
