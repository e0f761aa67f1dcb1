/*
 * Turns typed values into the parameter texts and type OIDs of a Postgres statement. bind_plain
 * chooses the type from the value's kind alone, through bind_db_value. bind_typed_params pairs
 * each value with its column's descriptor and sends ordinary columns through bind_value_for_type,
 * which falls back to bind_db_value when it has no conversion for the pair. Every value adds
 * exactly one entry to the PgParams or throws an AppError, so entries stay in step with the
 * statement's parameter positions. The functions share no state beyond the PgParams they append
 * to.
 */
#include "providers/database/postgres/param_binding.hpp"

#include <cctype>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "support/app_error.hpp"
#include "support/time.hpp"

namespace korvanest::providers::database::postgres {

using domain::DbValue;
using domain::DbValueTag;
using domain::TypeStructure;
namespace chr = std::chrono;

namespace {

// The fixed OIDs of Postgres built-in types. They are sent with the parameters and compared with
// column descriptors, so a wrong number would make the server read a text as another type.
enum : Oid32 {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt4 = 23,
  kText = 25,
  kFloat4 = 700,
  kFloat8 = 701,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kNumeric = 1700,
  kUuid = 2950,
  kJsonb = 3802,
  kJsonArray = 199,
  kBoolArray = 1000,
  kInt2Array = 1005,
  kInt4Array = 1007,
  kTextArray = 1009,
  kBpcharArray = 1014,
  kVarcharArray = 1015,
  kInt8Array = 1016,
  kFloat4Array = 1021,
  kFloat8Array = 1022,
  kNumericArray = 1231,
  kUuidArray = 2951,
  kJsonbArray = 3807,
};

// Being noreturn, it can end a switch case without a break or a return; control does not run on
// into the next case.
[[noreturn]] void refuse_kind(const DbValue& value) {
  throw AppError(ErrorCode::RES_002, "Postgres does not support param kind " + std::string(param_kind_name(value)));
}

// The message gives the length of the input, not the input itself. Callers that hold a number
// instead of a text pass 0.
AppError invalid_value(std::string_view what, std::size_t byte_length, std::string_view reason) {
  return AppError(ErrorCode::VALID_001, "Invalid " + std::string(what) + " value (byte length: " +
                                            std::to_string(byte_length) + "): " + std::string(reason));
}

// The not-finite values are spelled out first because to_chars writes "nan" and "inf". Without a
// precision argument to_chars gives the shortest text that reads back as the same double, which
// fits well within 64 characters.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

// A separate overload keeps the shortest text of a float: 0.1f gives "0.1", while the same value
// widened to double would give "0.10000000149011612".
std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

// An indent of -1 writes everything on one line. Bytes that are not valid UTF-8 are replaced by
// U+FFFD; the default handler would throw instead.
std::string json_text(const domain::json& value) {
  return value.dump(-1, ' ', false, domain::json::error_handler_t::replace);
}

std::string two(unsigned v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A fixed-width run of digits at pos; advances pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
  std::size_t n = 0;
  out = 0;
  // Stops after max digits even when more follow, and leaves the rest for the caller's next check:
  // "123" with max 2 reads 12 and leaves the "3".
  while (pos + n < s.size() && n < max && s[pos + n] >= '0' && s[pos + n] <= '9') {
    out = out * 10 + (s[pos + n] - '0');
    ++n;
  }
  // On failure pos stays where it was, but out may already hold the digits read so far.
  if (n < min) return false;
  pos += n;
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "%Y-%m-%d" at pos; the reason on failure.
std::optional<std::string> parse_date_at(std::string_view s, std::size_t& pos, chr::year_month_day& out) {
  int y = 0, m = 0, d = 0;
  // One leading sign is accepted and a "+" changes nothing. "-0001-01-01" becomes year -1, which
  // format_date writes as "0002-01-01 BC".
  bool negative = pos < s.size() && (s[pos] == '-' || s[pos] == '+') ? s[pos] == '-' : false;
  if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) ++pos;
  if (!digits(s, pos, 4, 6, y)) return std::string("input contains invalid characters");
  // pos moves on with each part that matches, so after a failure it shows where reading stopped.
  // "2024-01" ends before the second hyphen and reports a premature end; "2024-01x" reports
  // invalid characters.
  if (!literal(s, pos, '-') || !digits(s, pos, 1, 2, m) || !literal(s, pos, '-') || !digits(s, pos, 1, 2, d)) {
    return std::string(pos >= s.size() ? "premature end of input" : "input contains invalid characters");
  }
  out = chr::year_month_day(chr::year(negative ? -y : y), chr::month(static_cast<unsigned>(m)),
                            chr::day(static_cast<unsigned>(d)));
  // Digits alone do not make a date: this refuses month 13 and 2023-02-29.
  if (!out.ok()) return std::string("input is out of range");
  return std::nullopt;
}

// "%H:%M[:%S[.f]]" at pos into nanoseconds since midnight.
bool parse_time_at(std::string_view s, std::size_t& pos, bool seconds_required, bool fraction_allowed,
                   chr::nanoseconds& out) {
  int h = 0, m = 0, sec = 0;
  // The hour may have one digit but minutes need two, so "9:05" passes and "9:5" fails. Text after
  // the time is not an error here; callers must compare pos with the end of the text.
  if (!digits(s, pos, 1, 2, h) || !literal(s, pos, ':') || !digits(s, pos, 2, 2, m)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, 2, sec)) return false;
  } else if (seconds_required) {
    return false;
  }
  std::int64_t nanos = 0;
  if (fraction_allowed && pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read past but dropped, so the fraction is cut and not rounded.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return false;
    // Scales a short fraction up to nanoseconds: ".5" has n = 1 and nanos = 5, and eight
    // multiplications by ten give 500,000,000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  // Keeps the result below one full day. Second 60 is refused, and so is hour 24, which
  // is_end_of_day has to recognise separately.
  if (h > 23 || m > 59 || sec > 59) return false;
  out = chr::hours(h) + chr::minutes(m) + chr::seconds(sec) + chr::nanoseconds(nanos);
  return true;
}

// "infinity" and "-infinity" (also "+infinity"), in any case.
bool is_infinity_word(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  constexpr std::string_view kWord = "infinity";
  if (s.size() != kWord.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != kWord[i]) return false;
  }
  return true;
}

// Takes one leading sign and ignores case, as is_infinity_word does.
bool is_nan_word(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  return s.size() == 3 && std::tolower(static_cast<unsigned char>(s[0])) == 'n' &&
         std::tolower(static_cast<unsigned char>(s[1])) == 'a' && std::tolower(static_cast<unsigned char>(s[2])) == 'n';
}

// "24:00", "24:00:00" with or without a fraction of zeros: the end of the
// day, which a time column keeps apart from midnight.
bool is_end_of_day(std::string_view s) {
  if (s.substr(0, 5) != "24:00") return false;
  s.remove_prefix(5);
  if (s.empty()) return true;
  if (s.substr(0, 3) != ":00") return false;
  s.remove_prefix(3);
  if (s.empty()) return true;
  // The size test refuses a dot with nothing after it. "24:00:00.000" passes, while "24:00:00.001"
  // lies past the end of the day and fails.
  return s.size() > 1 && s.front() == '.' && s.find_first_not_of('0', 1) == std::string_view::npos;
}

std::optional<chr::nanoseconds> parse_time_text(std::string_view s) {
  // "%H:%M:%S%.f", "%H:%M:%S", "%H:%M"
  std::size_t pos = 0;
  chr::nanoseconds t{};
  // parse_time_at stops at the first character it does not know, so the comparison with the size
  // is what refuses "10:00x".
  if (parse_time_at(s, pos, false, true, t) && pos == s.size()) return t;
  return std::nullopt;
}

using LocalTime = chr::time_point<chr::system_clock, chr::nanoseconds>;

// "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M".
// A day and a time of day apart: one count of nanoseconds reaches only
// the years 1678 to 2262, and time stamps run from 4713 BC to 294276 AD.
struct LocalStamp {
  chr::sys_days day;
  chr::nanoseconds time_of_day;
};

// The two separators follow different rules: after a space the seconds are required and may have a
// fraction, after "T" the seconds are optional and a fraction is not read. No value means only
// that the form is not read here; the caller then hands the text to the server.
std::optional<LocalStamp> parse_timestamp_text(std::string_view s) {
  std::size_t pos = 0;
  chr::year_month_day ymd;
  // parse_date_at returns the reason for a failure, so a result that holds something means the
  // date was not read.
  if (parse_date_at(s, pos, ymd)) return std::nullopt;
  if (pos >= s.size()) return std::nullopt;
  const char sep = s[pos++];
  chr::nanoseconds t{};
  if (sep == ' ') {
    if (!parse_time_at(s, pos, true, true, t)) return std::nullopt;
  } else if (sep == 'T') {
    if (!parse_time_at(s, pos, false, false, t)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Anything left over, such as a zone or the ".5" of "2024-01-02T10:00:00.5", makes the whole
  // text unread instead of being dropped.
  if (pos != s.size()) return std::nullopt;
  return LocalStamp{chr::sys_days(ymd), t};
}

// Expects 0 to 999,999,999, since a longer number would make the padding count wrap around.
// 5,000,000 is padded to "005000000" and then loses its trailing zeros, giving ".005"; zero gives
// no fraction at all.
std::string format_fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  std::string f = std::to_string(nanos);
  f.insert(0, 9 - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

template <class Duration>
std::string format_local(chr::time_point<chr::system_clock, Duration> t) {
  // floor rounds down even before 1970, so the time of day is not negative. One second before the
  // epoch is 1969-12-31 23:59:59; rounding toward zero would give 1970-01-01 with -1 second.
  auto day = chr::floor<chr::days>(t);
  auto tod = chr::duration_cast<chr::nanoseconds>(t - day);
  return format_date(chr::year_month_day(day)) + " " + format_time_of_day(tod);
}

std::string format_local(const LocalStamp& t) {
  return format_date(chr::year_month_day(t.day)) + " " + format_time_of_day(t.time_of_day);
}

// Shifts the UTC instant to the wall clock of its own offset: 10:00 with 19800 seconds becomes
// 15:30. The result always holds a value, so its caller reads it without a test.
std::optional<LocalTime> local_of(const domain::DbDatetime& dt) {
  return dt.utc + chr::seconds(dt.offset_seconds);
}

// Quotes one element of an array literal.
void append_array_item(std::string& out, const std::optional<std::string>& item) {
  // NULL is written without quotes because the quoted form is an ordinary string. A text item that
  // spells NULL therefore stays a text.
  if (!item) {
    out += "NULL";
    return;
  }
  out += '"';
  for (char c : *item) {
    // Inside quotes only these two characters need a backslash; commas, braces and spaces can
    // stand as they are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Keeps the error code of the element's own failure and puts the zero-based index before its
// message, so the caller can tell which item was refused.
AppError element_error(std::size_t index, const AppError& e) {
  return AppError(*parse_error_code(e.code()), "array element [" + std::to_string(index) + "]: " + e.message());
}

// Gives the unquoted text of one element for the given array type, or none for NULL. A kind that
// does not fit the element type is refused, and so is an array inside the array.
std::optional<std::string> array_element_text(const DbValue& v, Oid32 target) {
  auto range_error = [](std::string_view type) {
    return invalid_value(type, 0, "out of range integral type conversion attempted");
  };
  auto integer = [&](std::int64_t lo, std::int64_t hi, std::string_view type) -> std::string {
    std::int64_t n = 0;
    if (auto p = v.get_if<std::int32_t>()) n = *p;
    else if (auto q = v.get_if<std::int64_t>()) n = *q;
    else refuse_kind(v);
    // Both integer kinds are widened to 64 bits first and then held to the range of the element
    // type, so 40000 is refused for int2 instead of being cut down.
    if (n < lo || n > hi) throw range_error(type);
    return std::to_string(n);
  };
  if (v.is_null()) return std::nullopt;
  switch (target) {
    case kBoolArray:
      if (auto b = v.get_if<bool>()) return std::string(*b ? "t" : "f");
      refuse_kind(v);
    case kInt2Array: return integer(std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max(), "int2");
    case kInt4Array: return integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "int4");
    case kInt8Array: return integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "int8");
    case kFloat4Array:
    case kFloat8Array: {
      double d = 0;
      if (auto a = v.get_if<std::int32_t>()) d = *a;
      else if (auto b = v.get_if<std::int64_t>()) d = static_cast<double>(*b);
      else if (auto c = v.get_if<float>()) d = *c;
      else if (auto e = v.get_if<double>()) d = *e;
      else refuse_kind(v);
      if (target == kFloat4Array) {
        // Only finite numbers are checked, because infinity is a value of its own in a float4
        // column. 1e39 is refused, as a float cannot hold it.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
          throw invalid_value("real", 0, float_text(d) + " is out of range for real (f32)");
        }
        // Narrowing before formatting gives the shortest text of the float that the column will
        // store.
        return float_text(static_cast<float>(d));
      }
      return float_text(d);
    }
    case kNumericArray:
      if (auto dec = v.get_if<domain::DbDecimal>()) {
        // The text goes into the literal unchanged, so its form is checked first and a bad decimal
        // is reported with its element index.
        if (auto err = decimal_text_error(dec->text)) throw invalid_value("decimal", dec->text.size(), *err);
        return dec->text;
      }
      // NaN and the infinities come as their words, for the server to read.
      if (auto s = v.get_if<std::string>(); s && (is_infinity_word(*s) || is_nan_word(*s))) return *s;
      refuse_kind(v);
    case kUuidArray:
      if (auto u = v.get_if<domain::DbUuid>()) return format_uuid(*u);
      refuse_kind(v);
    case kTextArray:
    case kBpcharArray:
    case kVarcharArray:
      if (auto s = v.get_if<std::string>()) return *s;
      refuse_kind(v);
    case kJsonArray:
    case kJsonbArray:
      if (auto j = v.get_if<domain::json>()) return json_text(*j);
      // A text element is the element's JSON text, as a json cell is read
      // (a json value keeps its spacing, key order and repeated keys).
      if (auto s = v.get_if<std::string>()) return *s;
      refuse_kind(v);
    default: break;
  }
  refuse_kind(v);
}

// Must list the same types as the cases of array_element_text. A type added only here would reach
// that switch's default and have every non-null element refused.
bool is_array_target(Oid32 target) {
  switch (target) {
    case kJsonArray:
    case kBoolArray:
    case kInt2Array:
    case kInt4Array:
    case kTextArray:
    case kBpcharArray:
    case kVarcharArray:
    case kInt8Array:
    case kFloat4Array:
    case kFloat8Array:
    case kNumericArray:
    case kUuidArray:
    case kJsonbArray: return true;
    default: return false;
  }
}

// Arrays for char and varchar columns are declared as text[]; the other types keep their own OID.
Oid32 array_type_sent(Oid32 target) {
  switch (target) {
    case kBpcharArray:
    case kVarcharArray: return kTextArray;
    default: return target;
  }
}

// Builds the array's text form with every non-null element in quotes, numbers too: 1, NULL and 3
// give {"1",NULL,"3"}. An empty array gives {}. Nothing is added to params until all elements have
// been converted.
void bind_array(PgParams& params, const domain::DbArray& array, Oid32 target) {
  std::string literal = "{";
  for (std::size_t i = 0; i < array.items.size(); ++i) {
    std::optional<std::string> text;
    try {
      text = array_element_text(array.items[i], target);
    } catch (const AppError& e) {
      throw element_error(i, e);
    }
    if (i) literal += ',';
    append_array_item(literal, text);
  }
  literal += '}';
  params.add_text(array_type_sent(target), std::move(literal));
}

// Text typed for a column goes to the server with the column's type, so that
// the server reads it as that type (uuid, numeric, jsonb, int8, bytea, ...)
// and compares like with like. Dates and times of day are checked here; the
// time stamp forms read here keep their meaning (no zone is UTC), and any
// other time stamp, such as the server's own "2024-01-02 10:00:00.123456+00",
// one with "+05:30" or a date alone, is read by the server itself.
void bind_string_for_type(PgParams& params, const std::string& raw, Oid32 target) {
  // The checks and the rewritten dates use the trimmed text, while the last line of this function
  // sends raw, so spaces around a value for a text column are kept.
  const std::string text = trim(raw);
  // A year of five or more digits (time stamps reach 294276) is beyond the
  // calendar read here: the server reads the text itself.
  const bool long_year = text.find('-', 1) > 4 && text.find('-', 1) != std::string::npos &&
                         std::isdigit(static_cast<unsigned char>(text[0]));
  // The search for the hyphen starts at position 1, so a leading sign is not taken for the
  // separator. In "12024-01-01" the hyphen is at 5 and the server reads the date; in "2024-01-01"
  // it is at 4 and the code below does.
  if (long_year && (target == kDate || target == kTimestamp || target == kTimestamptz)) {
    params.add_text(target, text);
    return;
  }
  switch (target) {
    case kDate: {
      std::size_t pos = 0;
      chr::year_month_day ymd;
      auto err = parse_date_at(text, pos, ymd);
      // The server's own form of a date before year 1 ("4713-01-01 BC"),
      // read by the server.
      if (!err && pos + 3 == text.size() && text.compare(pos, 3, " BC") == 0) {
        params.add_text(kDate, text);
        return;
      }
      // The server's ends of the calendar, read by the server.
      if (err && is_infinity_word(text)) {
        params.add_text(kDate, text);
        return;
      }
      // parse_date_at accepts a valid date followed by anything, so the leftover has to be turned
      // into an error here.
      if (!err && pos != text.size()) err = "trailing input";
      if (err) throw invalid_value("date", raw.size(), *err);
      // The date is written anew from its parts, so "2024-1-2" goes out as "2024-01-02".
      params.add_text(kDate, format_date(ymd));
      return;
    }
    case kTime: {
      auto t = parse_time_text(text);
      // The ordinary parser refuses hour 24, so this case is tried after it and before the error
      // is thrown.
      if (!t && is_end_of_day(text)) {
        params.add_text(kTime, "24:00:00");
        return;
      }
      if (!t) throw invalid_value("time", text.size(), "expected `HH:MM[:SS]`");
      params.add_text(kTime, format_time_of_day(*t));
      return;
    }
    case kTimestamp: {
      auto t = parse_timestamp_text(text);
      // Leaving the switch is not an error: the raw text is sent below with the column's type, and
      // the server decides whether it is a time stamp.
      if (!t) break;
      params.add_text(kTimestamp, format_local(*t));
      return;
    }
    case kTimestamptz: {
      // Texts with a zone are tried first because parse_timestamp_text would reject them for the
      // characters left over.
      if (auto instant = parse_rfc3339(text)) {
        params.add_text(kTimestamptz, format_local(*instant) + "+00");
        return;
      }
      auto t = parse_timestamp_text(text);
      if (!t) break;
      // The explicit "+00" fixes the meaning. Without it the server would read the text in the
      // session's time zone.
      params.add_text(kTimestamptz, format_local(*t) + "+00");
      return;
    }
    default: break;
  }
  params.add_text(target, raw);
}

bool is_number_type(Oid32 target) {
  switch (target) {
    case 21:  // int2
    case kInt4:
    case kInt8:
    case 26:  // oid
    case kFloat4:
    case kFloat8:
    case kNumeric: return true;
    default: return false;
  }
}

// The exact text of a number value, for binding with a number column's type:
// a float8 0.1 bound for a float4 column is read as float4 0.1.
std::optional<std::string> number_text(const DbValue& value) {
  switch (value.tag()) {
    case DbValueTag::Int32: return std::to_string(*value.get_if<std::int32_t>());
    case DbValueTag::Int64: return std::to_string(*value.get_if<std::int64_t>());
    case DbValueTag::UInt64: return std::to_string(*value.get_if<std::uint64_t>());
    case DbValueTag::Float32: return float_text(*value.get_if<float>());
    case DbValueTag::Float64: return float_text(*value.get_if<double>());
    case DbValueTag::Decimal: {
      const auto& text = value.get_if<domain::DbDecimal>()->text;
      // Reports a malformed decimal here, before anything is sent to the server.
      if (auto err = decimal_text_error(text)) throw invalid_value("decimal", text.size(), *err);
      return text;
    }
    // Other kinds are not converted: a bool or a null meant for an int4 column goes back to the
    // caller, which binds it by its own kind.
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view param_kind_name(const DbValue& value) {
  switch (value.tag()) {
    case DbValueTag::Null: return "Null";
    case DbValueTag::Bool: return "Bool";
    case DbValueTag::Int32: return "Int32";
    case DbValueTag::Int64: return "Int64";
    case DbValueTag::Float32: return "Float32";
    case DbValueTag::Float64: return "Float64";
    case DbValueTag::String: return "String";
    case DbValueTag::Bytes: return "Bytes";
    case DbValueTag::Decimal: return "Decimal";
    case DbValueTag::Date: return "Date";
    case DbValueTag::Time: return "Time";
    case DbValueTag::Datetime: return "Datetime";
    case DbValueTag::Interval: return "Interval";
    case DbValueTag::Uuid: return "Uuid";
    case DbValueTag::Inet: return "Inet";
    case DbValueTag::Array: return "Array";
    case DbValueTag::Json: return "Json";
    case DbValueTag::Ejson: return "Ejson";
    case DbValueTag::UInt64: return "UInt64";
  }
  // Reached only by a tag outside the cases above. With no default label, compilers can warn when
  // a new tag is missing from the switch.
  return "Unknown";
}

// Returns the reason a text is not a decimal, or none when it is one. An optional sign, digits
// with an optional point and an optional exponent are allowed, so "-1.2e+3", ".5" and "5." pass.
// Spaces, "NaN" and the infinity words do not.
std::optional<std::string> decimal_text_error(std::string_view s) {
  std::size_t i = 0;
  if (s.empty()) return std::string("Invalid decimal: empty");
  if (s[i] == '+' || s[i] == '-') ++i;
  std::size_t mantissa = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
  }
  // The count covers both sides of the point, so one digit on either side is enough, but "." or
  // "-" alone is refused.
  if (mantissa == 0) return std::string("Invalid decimal: no digits");
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::string("Invalid decimal: exponent without digits");
  }
  if (i != s.size()) return std::string("Invalid decimal: unknown character");
  return std::nullopt;
}

// The calendar type has a year 0, which the BC count lacks, hence the shift by one: year 0 is
// written as 0001 BC and year -4712 as 4713 BC. Years are padded to four digits, so 33 becomes
// "0033".
std::string format_date(const chr::year_month_day& date) {
  const int y = static_cast<int>(date.year());
  // The server's own form: years before 1 are written "... BC".
  const int shown = y > 0 ? y : 1 - y;
  std::string year = std::to_string(shown);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  std::string out = year + "-" + two(static_cast<unsigned>(date.month())) + "-" + two(static_cast<unsigned>(date.day()));
  if (y <= 0) out += " BC";
  return out;
}

std::string format_time_of_day(chr::nanoseconds since_midnight) {
  auto total = since_midnight.count();
  const std::int64_t nanos = total % 1'000'000'000;
  std::int64_t secs = total / 1'000'000'000;
  return two(static_cast<unsigned>(secs / 3600)) + ":" + two(static_cast<unsigned>(secs / 60 % 60)) + ":" +
         two(static_cast<unsigned>(secs % 60)) + format_fraction(nanos);
}

std::string format_uuid(const domain::DbUuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits: 32
    // digits and 4 hyphens, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid.bytes[i] >> 4];
    out += kHex[uuid.bytes[i] & 15];
  }
  return out;
}

// Binds by the value's kind alone, with no knowledge of the column. The typed binding ends here
// too when it has no better conversion.
void bind_db_value(PgParams& params, const DbValue& value) {
  switch (value.tag()) {
    // OID 0 declares no type, so the server infers it from where the parameter stands.
    case DbValueTag::Null: params.add_null(0); return;
    case DbValueTag::Bool: params.add_text(kBool, *value.get_if<bool>() ? "t" : "f"); return;
    case DbValueTag::Int32: params.add_text(kInt4, std::to_string(*value.get_if<std::int32_t>())); return;
    case DbValueTag::Int64: params.add_text(kInt8, std::to_string(*value.get_if<std::int64_t>())); return;
    // Sent as numeric because int8 ends at 9223372036854775807, about half the range of an
    // unsigned 64-bit number.
    case DbValueTag::UInt64: params.add_text(kNumeric, std::to_string(*value.get_if<std::uint64_t>())); return;
    case DbValueTag::Float32: params.add_text(kFloat4, float_text(*value.get_if<float>())); return;
    case DbValueTag::Float64: params.add_text(kFloat8, float_text(*value.get_if<double>())); return;
    case DbValueTag::String: params.add_text(kText, *value.get_if<std::string>()); return;
    case DbValueTag::Bytes: {
      const auto& bytes = *value.get_if<domain::DbBytes>();
      // Sent in binary form, so the bytes need no escaping and may include zeros.
      params.add_binary(kBytea, std::string(bytes.begin(), bytes.end()));
      return;
    }
    case DbValueTag::Decimal: {
      const auto& text = value.get_if<domain::DbDecimal>()->text;
      if (auto err = decimal_text_error(text)) throw invalid_value("decimal", text.size(), *err);
      params.add_text(kNumeric, text);
      return;
    }
    case DbValueTag::Uuid: params.add_text(kUuid, format_uuid(*value.get_if<domain::DbUuid>())); return;
    case DbValueTag::Json: params.add_text(kJsonb, json_text(*value.get_if<domain::json>())); return;
    // Dates, times, date-times, intervals, network addresses, arrays and Ejson values have no
    // binding by kind and are refused here.
    default: refuse_kind(value);
  }
}

namespace {

// Whether a type's name is an array type's: "_mood" as the catalogue names
// it, or "mood[]".
bool names_array_type(std::string_view name) {
  // The length checks keep a bare "_" or "[]", which names no element type, from counting as an
  // array.
  return (name.size() > 1 && name.front() == '_') ||
         (name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0);
}

// An element's own text, as its type reads it; none for NULL.
std::optional<std::string> element_own_text(const DbValue& v) {
  switch (v.tag()) {
    case DbValueTag::Null: return std::nullopt;
    case DbValueTag::Bool: return std::string(*v.get_if<bool>() ? "t" : "f");
    case DbValueTag::Int32: return std::to_string(*v.get_if<std::int32_t>());
    case DbValueTag::Int64: return std::to_string(*v.get_if<std::int64_t>());
    case DbValueTag::UInt64: return std::to_string(*v.get_if<std::uint64_t>());
    case DbValueTag::Float32: return float_text(*v.get_if<float>());
    case DbValueTag::Float64: return float_text(*v.get_if<double>());
    case DbValueTag::String: return *v.get_if<std::string>();
    case DbValueTag::Decimal: return v.get_if<domain::DbDecimal>()->text;
    case DbValueTag::Uuid: return format_uuid(*v.get_if<domain::DbUuid>());
    case DbValueTag::Json: return json_text(*v.get_if<domain::json>());
    case DbValueTag::Bytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      // The hex form of bytea: the bytes 10 and 255 become \x0aff. append_array_item then doubles
      // the backslash, and the server undoes that when it reads the array.
      std::string out = "\\x";
      for (const std::uint8_t b : *v.get_if<domain::DbBytes>()) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return out;
    }
    default: refuse_kind(v);
  }
}

// An array of a type the element conversions above do not name (date[],
// inet[], bytea[], arrays of enums and composites): the array's text from
// its elements' own texts, declared as the column's array type, which the
// server reads element by element.
void bind_array_as_text(PgParams& params, const domain::DbArray& array, Oid32 target) {
  std::string literal = "{";
  for (std::size_t i = 0; i < array.items.size(); ++i) {
    std::optional<std::string> text;
    try {
      text = element_own_text(array.items[i]);
    } catch (const AppError& e) {
      throw element_error(i, e);
    }
    if (i) literal += ',';
    append_array_item(literal, text);
  }
  literal += '}';
  params.add_text(target, std::move(literal));
}

}  // namespace

// For statements whose column types are not known. A date-time or an array throws here, as both
// need a target type.
PgParams bind_plain(const std::vector<DbValue>& values) {
  PgParams params;
  params.items.reserve(values.size());
  for (const auto& v : values) bind_db_value(params, v);
  return params;
}

// Fits a value to the column's type. Strings are handled before the number types, so "12" for an
// int4 column goes out as text declared int4. A pair that no branch converts leaves the chain and
// is bound by kind at the end, which refuses a date-time or an array.
void bind_value_for_type(PgParams& params, const DbValue& value, Oid32 target) {
  if (auto dt = value.get_if<domain::DbDatetime>()) {
    if (target == kDate || target == kTimestamp || target == kTimestamptz) {
      auto local = local_of(*dt);
      if (target == kDate) {
        // The day is taken from the local clock, not from UTC: 23:30 UTC with an offset of 3600
        // seconds falls on the next day.
        params.add_text(kDate, format_date(chr::year_month_day(chr::floor<chr::days>(*local))));
      } else if (target == kTimestamp) {
        params.add_text(kTimestamp, format_local(*local));
      } else {
        // Uses the UTC instant and drops the offset, as the column type stores an instant and no
        // zone.
        params.add_text(kTimestamptz, format_local(dt->utc) + "+00");
      }
      return;
    }
  } else if (auto s = value.get_if<std::string>()) {
    bind_string_for_type(params, *s, target);
    return;
  } else if (is_number_type(target)) {
    if (auto text = number_text(value)) {
      params.add_text(target, std::move(*text));
      return;
    }
  } else if (auto u = value.get_if<domain::DbUuid>()) {
    if (target == kText || target == kVarchar) {
      // Declared as text because Postgres has no operator that compares a text column with a uuid
      // parameter.
      params.add_text(kText, format_uuid(*u));
      return;
    }
  } else if (auto a = value.get_if<domain::DbArray>()) {
    if (is_array_target(target)) {
      bind_array(params, *a, target);
      return;
    }
  }
  bind_db_value(params, value);
}

PgParams bind_typed_params(const std::vector<DbValue>& values,
                           const std::vector<std::optional<PgTypeDescriptor>>& descriptors) {
  // Values and descriptors are matched by position, so unequal counts are refused before anything
  // is bound.
  if (values.size() != descriptors.size()) {
    throw AppError(ErrorCode::SYS_009, "pg bind_all: " + std::to_string(values.size()) + " params vs " +
                                           std::to_string(descriptors.size()) + " descriptors");
  }
  PgParams params;
  params.items.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    const auto& d = descriptors[i];
    if (!d) {
      bind_db_value(params, v);
      continue;
    }
    // Text for a column whose type has no OID known here (an extension's
    // type) is left for the server to infer from the column, never
    // declared text.
    const auto* text = v.get_if<std::string>();
    // Enum columns are left out so that the label check below still runs when the enum's OID is
    // unknown.
    if (!d->oid && text && d->structure != TypeStructure::Enum) {
      params.add_text(0, *text);
      continue;
    }
    switch (d->structure) {
      case TypeStructure::Base:
        // Sends arrays with element types that bind_array cannot convert, such as date[], through
        // the text form. An array for a column not named as an array type goes on to the call
        // below and is refused there.
        if (const auto* array = v.get_if<domain::DbArray>();
            array && !is_array_target(d->oid) && names_array_type(d->type_name)) {
          bind_array_as_text(params, *array, d->oid);
          break;
        }
        bind_value_for_type(params, v, d->oid);
        break;
      // Using the base type gives a domain the same conversions and checks as that type: a domain
      // over date has its texts checked as dates. The domain's own OID is used only when the base
      // is unknown.
      case TypeStructure::Domain: bind_value_for_type(params, v, d->base_oid ? *d->base_oid : d->oid); break;
      case TypeStructure::Composite:
      case TypeStructure::Range:
        // A text is taken as the type's own written form and declared as that type. Other kinds
        // are bound as they are.
        if (text) params.add_text(d->oid, *text);
        else bind_db_value(params, v);
        break;
      case TypeStructure::Enum: {
        if (v.is_null()) {
          bind_db_value(params, v);
          break;
        }
        const auto* text = v.get_if<std::string>();
        if (!text) {
          throw AppError(ErrorCode::VALID_001, "Enum column '" + d->type_name + "' expects a string value; got kind " +
                                                   std::string(param_kind_name(v)));
        }
        // Labels are compared exactly, including case. When the list is not known, the check is
        // left to the server.
        if (d->enum_labels) {
          const auto& labels = *d->enum_labels;
          if (std::find(labels.begin(), labels.end(), *text) == labels.end()) {
            std::string listed;
            // Shows at most ten labels to keep the message short: with twelve, the first ten are
            // followed by "(2 more)".
            for (std::size_t k = 0; k < labels.size() && k < 10; ++k) {
              if (k) listed += ", ";
              listed += labels[k];
            }
            if (labels.size() > 10) listed += ", \u2026 (" + std::to_string(labels.size() - 10) + " more)";
            throw AppError(ErrorCode::VALID_001,
                           "Invalid value '" + *text + "' for enum '" + d->type_name + "'. Valid: [" + listed + "]");
          }
        }
        // Declared as the enum itself (or left to the server when its OID
        // is not known), so that the server converts the label.
        params.add_text(d->oid, *text);
        break;
      }
      case TypeStructure::Pseudo:
        throw AppError(ErrorCode::VALID_001,
                       "Postgres does not accept bind for pseudo type '" + d->type_name + "' (structure: Pseudo)");
    }
  }
  return params;
}

}  // namespace korvanest::providers::database::postgres
