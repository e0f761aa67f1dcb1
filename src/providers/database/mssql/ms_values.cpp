/*
 * Converts values between db-lib's binary forms and the program's own, in both directions. For
 * results, mssql_column_infos describes the columns from their server types, and mssql_cell turns
 * one cell into JSON, choosing the reader mainly by the type db-lib converted to. Dates and times
 * share one unit throughout, days since 1900-01-01 and 100 ns units since midnight, which the put_
 * functions write into a caller's buffer. For parameters, convert_params_to_mssql pairs the bytes
 * to send with a declared T-SQL type; values without a simple fixed-size form travel as text under
 * that declaration. No state is kept between calls.
 */
#include "providers/database/mssql/ms_values.hpp"

#include <sybfront.h>
#include <sybdb.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "providers/database/driver/result_rows.hpp"
#include "support/app_error.hpp"
#include "support/base64.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::database::mssql {

using domain::ColumnEditability;
using domain::ColumnValueKind;
using domain::json;

namespace {

constexpr int kSybUnique = 36;
constexpr int kSybXml = 241;

// Copies the value out instead of casting the pointer, since the cell's bytes need not be aligned
// for T. A null cell and one shorter than T both give nullopt, which the callers turn into JSON
// null; extra bytes are ignored.
template <class T>
std::optional<T> read_as(const MsCell& cell) {
  if (!cell || cell->second < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, cell->first, sizeof(T));
  return v;
}

// Cells are written for every row of a result: the texts below are built in
// place, without formatting calls or temporaries.

// `n` digits of v, zero-padded, at p; returns the end.
char* put_digits(char* p, std::uint64_t v, int n) {
  // Filled from the right, so a value with more than n digits loses its leading ones without
  // notice; callers keep v in range.
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

// "YYYY-MM-DD" (years 1 to 9999).
char* put_date(char* p, std::int64_t days_since_1900) {
  using namespace std::chrono;
  // The calendar arithmetic runs on sys_days, which counts from 1970, so 1900-01-01 is converted
  // first and the days are added to it. Day 0 gives 1900-01-01 and day -1 gives 1899-12-31.
  const year_month_day d{sys_days(year(1900) / 1 / 1) + days(days_since_1900)};
  const int y = static_cast<int>(d.year());
  p = put_digits(p, static_cast<std::uint64_t>(y < 0 ? 0 : y), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(d.month()), 2);
  *p++ = '-';
  return put_digits(p, static_cast<unsigned>(d.day()), 2);
}

// "HH:MM:SS" and the fraction as ".fff", ".ffffff" or ".fffffffff" (none when zero).
char* put_time(char* p, std::uint64_t units_100ns) {
  // There are 10,000,000 units in a second. 452965000000 units are 45296 s and a remainder of
  // 5000000, written as "12:34:56.500".
  const std::uint64_t seconds = units_100ns / 10000000ULL;
  p = put_digits(p, seconds / 3600, 2);
  *p++ = ':';
  p = put_digits(p, seconds / 60 % 60, 2);
  *p++ = ':';
  p = put_digits(p, seconds % 60, 2);
  const std::uint64_t ns = (units_100ns % 10000000ULL) * 100;
  if (ns == 0) return p;
  *p++ = '.';
  // The shortest of the three widths that loses nothing is taken. A single unit is 100 ns, which
  // neither three nor six places can hold, so it is written as ".000000100".
  if (ns % 1000000 == 0) return put_digits(p, ns / 1000000, 3);
  if (ns % 1000 == 0) return put_digits(p, ns / 1000, 6);
  return put_digits(p, ns, 9);
}

// Writes "+HH:MM" or "-HH:MM". The sign is written before the division, so -30 becomes "-00:30"
// and does not lose its sign with the zero hour.
char* put_offset(char* p, int minutes) {
  *p++ = minutes < 0 ? '-' : '+';
  const int m = std::abs(minutes);
  p = put_digits(p, static_cast<std::uint64_t>(m / 60), 2);
  *p++ = ':';
  return put_digits(p, static_cast<std::uint64_t>(m % 60), 2);
}

std::string date_text(std::int64_t days_since_1900) {
  char b[16];
  return std::string(b, put_date(b, days_since_1900));
}

// The first three groups of a uniqueidentifier are stored little-endian and the last eight bytes
// in written order, so the table reverses groups of 4, 2 and 2 bytes. Bytes 33 22 11 00 at the
// start are written as "00112233".
std::string hex_uuid(const std::uint8_t* b) {
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static const char* digits = "0123456789abcdef";
  char out[36];
  char* p = out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    const std::uint8_t v = b[order[i]];
    *p++ = digits[v >> 4];
    *p++ = digits[v & 15];
  }
  return std::string(out, sizeof out);
}

// JSON has no number for NaN or the infinities, so they become null.
json number_or_null(double d) { return std::isfinite(d) ? json(d) : json(); }

// Bytes that hold no value of their type (a date past 9999, a time past
// midnight), marked as the other engines mark what they cannot show.
json marked(const MsCell& cell) {
  return "binary:" + base64_encode(std::string_view(reinterpret_cast<const char*>(cell->first), cell->second));
}

// Days from 1900-01-01 to 0001-01-01 and to 9999-12-31, and 100 ns in a day.
constexpr std::int64_t kFirstDay = -693595;
constexpr std::int64_t kLastDay = 2958463;
constexpr std::uint64_t kDayUnits = 864000000000ULL;

// Reads the one structure db-lib uses for the four newer date and time types and writes the parts
// the client type calls for. A cell too short for the structure gives null, one with impossible
// fields gives the marked form.
json datetime_all(const MsColumn& c, const MsCell& cell) {
  auto v = read_as<DBDATETIMEALL>(cell);
  if (!v) return json();
  // All three fields are checked whatever the type, before put_date and put_time, which do not
  // check their ranges. An offset may reach 840 minutes, 14 hours, either way.
  if (v->time >= kDayUnits || v->date < kFirstDay || v->date > kLastDay || v->offset < -840 || v->offset > 840) {
    return marked(cell);
  }
  switch (c.client_type) {
    case SYBMSDATE: return date_text(v->date);
    case SYBMSTIME: return time_text(v->time);
    case SYBMSDATETIMEOFFSET: {
      // db-lib hands the instant in UTC with its offset: write the local time.
      constexpr std::int64_t kDay = 864000000000LL;
      // One minute is 600,000,000 units. 23:30 UTC with offset 60 gives 882000000000 units, more
      // than a day; the loops below carry the day over and leave 00:30 on the next date.
      std::int64_t units = static_cast<std::int64_t>(v->time) + static_cast<std::int64_t>(v->offset) * 600000000LL;
      std::int64_t days = v->date;
      while (units < 0) { units += kDay; --days; }
      while (units >= kDay) { units -= kDay; ++days; }
      char b[48];
      char* p = put_date(b, days);
      *p++ = 'T';
      p = put_offset(put_time(p, static_cast<std::uint64_t>(units)), v->offset);
      return std::string(b, p);
    }
    default: return datetime_text(v->date, v->time, false);
  }
}

// 38 decimal digits fit 127 bits.
__extension__ using U128 = unsigned __int128;

// Bytes of a DBNUMERIC's array for a precision: the sign byte and the
// fewest big-endian bytes that hold 10^precision - 1.
constexpr std::array<std::uint8_t, 39> kNumericBytes = [] {
  // Computed at compile time, indexed by precision. Precision 5 must hold 99999, which needs 3
  // bytes, so with the sign byte the entry is 4; precision 38 gives 17. Entry 0 only keeps the
  // index direct, as numeric_text_of refuses precision 0.
  std::array<std::uint8_t, 39> out{};
  U128 limit = 1;
  for (int p = 0; p <= 38; ++p) {
    int k = 0;
    for (U128 v = limit - 1; v; v >>= 8) ++k;
    out[static_cast<std::size_t>(p)] = static_cast<std::uint8_t>(1 + (k ? k : 1));
    // The product after the last entry, 10^39, exceeds 128 bits; it wraps, as unsigned arithmetic
    // may, and is not used.
    limit *= 10;
  }
  return out;
}();

// Bytes that hold no numeric (a precision or scale out of range, a
// magnitude beyond the precision, too few bytes) are marked: handing them to
// db-lib's own conversion reads past them.
json numeric_text(const MsCell& cell) {
  if (!cell) return json();
  if (auto text = numeric_text_of(cell->first, cell->second)) return std::move(*text);
  return marked(cell);
}

}  // namespace

// Gives the exact decimal text, or nullopt when the bytes describe no valid number. Precision 5,
// scale 2, sign 0 and magnitude 00 30 39 make 12345, collected as digits 5, 4, 3, 2, 1 and written
// back to front as "123.45". Smaller magnitudes are padded with zeros up to scale + 1 digits, so 5
// at scale 2 becomes "0.05".
std::optional<std::string> numeric_text_of(const std::uint8_t* data, std::size_t size) {
  // DBNUMERIC: precision, scale, then the sign byte (non-zero: negative)
  // and the magnitude, big-endian, in as many bytes as the precision needs.
  static_assert(offsetof(DBNUMERIC, array) == 2);
  if (size < 3) return std::nullopt;
  const int precision = data[0];
  const int scale = data[1];
  if (precision < 1 || precision > 38 || scale > precision) return std::nullopt;
  const std::size_t bytes = kNumericBytes[static_cast<std::size_t>(precision)];
  // The precision, not the cell, says how many magnitude bytes are read, so the size must be
  // checked against it before the loop.
  if (size < 2 + bytes) return std::nullopt;
  const std::uint8_t* array = data + 2;
  U128 v = 0;
  for (std::size_t i = 1; i < bytes; ++i) v = (v << 8) | array[i];
  // A magnitude of more digits than the precision is no such number.
  U128 limit = 1;
  for (int i = 0; i < precision; ++i) limit *= 10;
  if (v >= limit) return std::nullopt;
  // The digits, least significant first, at least one before the point;
  // beyond 64 bits the low 19 digits first, in one 128-bit division.
  char digits[48];
  int count = 0;
  constexpr std::uint64_t k1e19 = 10000000000000000000ULL;
  // The limit check leaves v below 10^38, so after division by 10^19 the quotient is below 10^19
  // and fits 64 bits. The low part must give all 19 digits, its zeros included, because higher
  // digits follow.
  if (v >> 64) {
    std::uint64_t low = static_cast<std::uint64_t>(v % k1e19);
    v /= k1e19;
    for (int i = 0; i < 19; ++i, low /= 10) digits[count++] = static_cast<char>('0' + low % 10);
  }
  std::uint64_t rest = static_cast<std::uint64_t>(v);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest);  // after a split `rest` is at least 1: no leading zero
  while (count < scale + 1) digits[count++] = '0';
  char b[56];
  char* p = b;
  if (array[0]) *p++ = '-';
  for (int i = count - 1; i >= scale; --i) *p++ = digits[i];
  *p++ = '.';
  // A whole number still gets a fraction: 7 at scale 0 is written as "7.0".
  if (scale == 0) {
    *p++ = '0';
  } else {
    for (int i = scale - 1; i >= 0; --i) *p++ = digits[i];
  }
  return std::string(b, p);
}

// `scaled` counts ten-thousandths, the unit of both money types: -12345 gives "-1.2345" and 5
// gives "0.0005".
std::string money_text(std::int64_t scaled) {
  const bool negative = scaled < 0;
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart and negating
  // it as signed would overflow.
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  // The whole part right-aligned, then the four places.
  char b[32];
  char* end = b + sizeof b;
  char* p = end - 5;
  put_digits(p + 1, mag % 10000, 4);
  *p = '.';
  std::uint64_t whole = mag / 10000;
  // Runs at least once, so that an amount below one still has a "0" before the point.
  do {
    *--p = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole);
  if (negative) *--p = '-';
  return std::string(p, end);
}

std::string time_text(std::uint64_t units) {
  char b[24];
  return std::string(b, put_time(b, units));
}

// Checks no ranges: mssql_cell tests the cell's fields before it calls this, since a year past
// 9999 or an hour past 99 would lose digits.
std::string datetime_text(std::int64_t days, std::uint64_t units, bool iso_t) {
  char b[40];
  char* p = put_date(b, days);
  *p++ = iso_t ? 'T' : ' ';
  return std::string(b, put_time(p, units));
}

std::string offset_text(int minutes) {
  char b[8];
  return std::string(b, put_offset(b, minutes));
}

// Maps the server's type code to a display name, a value kind and whether cells can be edited.
// Several codes share a name, as the fixed and the nullable forms of a type differ in code. 0x26
// is the nullable integer of any width, so its kind is the widest one, Int64. Unknown codes are
// shown as "udt" with degraded editing.
MsTypeInfo mssql_type_info(int t) {
  using K = ColumnValueKind;
  using E = ColumnEditability;
  switch (t) {
    case 0x1F: return {"null", K::String, E::Readonly};
    case 0x32: case 0x68: return {"bit", K::Bool, E::Native};
    case 0x30: return {"tinyint", K::Int32, E::Native};
    case 0x34: return {"smallint", K::Int32, E::Native};
    case 0x38: return {"int", K::Int32, E::Native};
    case 0x7F: return {"bigint", K::Int64, E::Native};
    case 0x3A: case 0x3D: case 0x6F: return {"datetime", K::Datetime, E::Native};
    case 0x3B: return {"real", K::Float32, E::Native};
    case 0x3E: case 0x6D: return {"float", K::Float64, E::Native};
    case 0x3C: case 0x7A: case 0x6E: return {"money", K::Decimal, E::Native};
    case 0x24: return {"uniqueidentifier", K::Uuid, E::Native};
    case 0x26: return {"int", K::Int64, E::Native};
    case 0x6A: return {"decimal", K::Decimal, E::Native};
    case 0x6C: return {"numeric", K::Decimal, E::Native};
    case 0x28: return {"date", K::Date, E::Native};
    case 0x29: return {"time", K::Time, E::Native};
    case 0x2A: return {"datetime2", K::Datetime, E::Native};
    case 0x2B: return {"datetimeoffset", K::Datetime, E::Native};
    case 0xA5: case 0xAD: case 0x22: return {"varbinary", K::Bytes, E::Native};
    case 0xA7: case 0xAF: return {"varchar", K::String, E::Native};
    case 0xE7: case 0xEF: return {"nvarchar", K::String, E::Native};
    case 0xF1: return {"xml", K::String, E::Degraded};
    case 0x23: case 0x63: return {"text", K::String, E::Native};
    case 0x62: return {"sql_variant", K::String, E::Degraded};
    default: return {"udt", K::String, E::Degraded};
  }
}

std::vector<domain::ResultColumn> mssql_column_infos(const std::vector<MsColumn>& columns) {
  std::vector<domain::ResultColumn> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    const MsTypeInfo info = mssql_type_info(c.server_type);
    domain::ResultColumn r;
    r.name = c.name;
    r.type = std::string(info.name);
    std::string lower;
    for (char ch : c.name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    // A guess from the column's name alone, not from the table's keys: "ID" and "order_id" count,
    // "paid" does not. It has an effect beyond display, since such a column becomes read-only
    // whatever its type allows.
    r.primary_key = lower == "id" || (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "_id") == 0);
    r.editability = r.primary_key ? ColumnEditability::Readonly : info.editability;
    r.kind = info.kind;
    out.push_back(std::move(r));
  }
  return out;
}

// Null cells become JSON null first, so the code below may use the pointer. Types without a
// readable form get a fixed text; then the client type selects the conversion, and the server type
// is asked only when the client type is not among those handled.
json mssql_cell(const MsColumn& c, const MsCell& cell) {
  if (!cell) return json();
  if (c.server_type == 0xF0) return "(udt)";
  if (c.server_type == 0x62) return "(sql_variant)";
  // Text as db-lib hands it (UTF-8); bytes that are not UTF-8 are marked as
  // the other engines mark them, never passed on as text.
  const auto text = [&]() -> json {
    const std::string_view bytes(reinterpret_cast<const char*>(cell->first), cell->second);
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return "binary:" + base64_encode(bytes);
  };
  switch (c.client_type) {
    case SYBBIT: case SYBBITN: { auto v = read_as<std::uint8_t>(cell); return v ? json(*v != 0) : json(); }
    case SYBINT1: { auto v = read_as<std::uint8_t>(cell); return v ? json(*v) : json(); }
    case SYBINT2: { auto v = read_as<std::int16_t>(cell); return v ? json(*v) : json(); }
    case SYBINT4: { auto v = read_as<std::int32_t>(cell); return v ? json(*v) : json(); }
    case SYBINT8: {
      auto v = read_as<std::int64_t>(cell);
      if (!v) return json();
      // A nullable integer that fits 32 bits stays a number; bigint is text.
      if (c.server_type == 0x26 && *v >= INT32_MIN && *v <= INT32_MAX) return json(static_cast<std::int32_t>(*v));
      // Written as text because a reader that keeps JSON numbers as doubles would round integers
      // beyond 2^53.
      return std::to_string(*v);
    }
    case SYBREAL: { auto v = read_as<float>(cell); return v ? number_or_null(*v) : json(); }
    case SYBFLT8: { auto v = read_as<double>(cell); return v ? number_or_null(*v) : json(); }
    case SYBMONEY: {
      auto v = read_as<DBMONEY>(cell);
      if (!v) return json();
      // db-lib splits the 64-bit amount into a signed high and an unsigned low half. They are
      // joined as unsigned numbers and the sign returns with the final cast: high -1 and low
      // 0xFFFFFFFF give -1, which is "-0.0001".
      const auto scaled = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(v->mnyhigh)) << 32) | v->mnylow);
      return money_text(scaled);
    }
    case SYBMONEY4: { auto v = read_as<DBMONEY4>(cell); return v ? json(money_text(v->mny4)) : json(); }
    case SYBNUMERIC: case SYBDECIMAL: return numeric_text(cell);
    // A uniqueidentifier has exactly 16 bytes, and hex_uuid reads that many without asking.
    case kSybUnique: return cell->second == 16 ? json(hex_uuid(cell->first)) : json();
    case SYBDATETIME: {
      auto v = read_as<DBDATETIME>(cell);
      if (!v) return json();
      // 1753-01-01 to 9999-12-31, ticks of 1/300 s within a day.
      if (v->dttime < 0 || v->dttime >= 25920000 || v->dtdays < -53690 || v->dtdays > kLastDay) return marked(cell);
      // 1/300 s ticks to the millisecond, as the server rounds them.
      const std::uint64_t ms = (static_cast<std::uint64_t>(v->dttime) * 10 + 1) / 3;
      // Ticks 1, 2 and 3 give 3, 7 and 10 ms. The last tick of a day, 25919999, gives 86399997 ms,
      // so rounding does not spill into the next day. One millisecond is 10,000 units.
      return datetime_text(v->dtdays, ms * 10000, false);
    }
    case SYBDATETIME4: {
      auto v = read_as<DBDATETIME4>(cell);
      if (v && v->minutes >= 1440) return marked(cell);
      return v ? json(datetime_text(v->days, static_cast<std::uint64_t>(v->minutes) * 600000000ULL, false)) : json();
    }
    case SYBMSDATE: case SYBMSTIME: case SYBMSDATETIME2: case SYBMSDATETIMEOFFSET: return datetime_all(c, cell);
    case SYBBINARY: case SYBVARBINARY: case SYBIMAGE:
      return base64_encode(std::string_view(reinterpret_cast<const char*>(cell->first), cell->second));
    case SYBCHAR: case SYBVARCHAR: case SYBTEXT: case SYBNTEXT: case SYBNVARCHAR: case kSybXml: return text();
    default: break;
  }
  // Reached when the client type is none of the above: binary and text columns can still be read
  // by what the server called them, and other types give null.
  switch (c.server_type) {
    case 0xA5: case 0xAD: case 0x22:
      return base64_encode(std::string_view(reinterpret_cast<const char*>(cell->first), cell->second));
    case 0xA7: case 0xAF: case 0xE7: case 0xEF: case 0x23: case 0x63: case 0xF1: return text();
    default: return json();
  }
}

// ------------------------------------------------------------ parameters

MsDecimal parse_decimal_param(std::string_view original) {
  // Builds the error for the checks below. It states the length of the input and not the value, so
  // the parameter's content does not enter the message.
  const auto fail = [&](const std::string& detail) {
    return AppError(ErrorCode::VALID_001, "Invalid decimal value (byte length: " + std::to_string(original.size()) +
                                              "): " + detail);
  };
  std::string_view t = original;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  MsDecimal d;
  d.negative = !t.empty() && t.front() == '-';
  while (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  const auto point = t.find('.');
  const std::string_view whole = t.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : t.substr(point + 1);
  // The point is dropped and only its place is kept, as the scale. ".5" and "5." are accepted,
  // since one side may be empty; a second point stays in the digits and is refused.
  std::string digits = std::string(whole) + std::string(fraction);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) throw fail("not a base-10 decimal");
  if (fraction.size() >= 38) throw fail("scale exceeds 37");
  const std::size_t first = digits.find_first_not_of('0');
  // Leading zeros go, but a zero value keeps one digit: "0.050" becomes digits "50" with scale 3,
  // and "0.00" becomes "0" with scale 2. The size check below relies on this.
  digits = first == std::string::npos ? "0" : digits.substr(first);
  // A 128-bit signed integer holds every number below 2^127 (39 digits).
  static const std::string kMax = "170141183460469231731687303715884105727";
  // With leading zeros gone, two strings of equal length compare as text just as their numbers do.
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
    throw fail("number too large to fit in target type");
  }
  d.digits = digits;
  d.scale = static_cast<int>(fraction.size());
  return d;
}

namespace {

// The bytes go as varchar whatever the real type is; `declaration` names the T-SQL type the value
// is to have, and the server converts.
MsParam text_param(const std::string& text, std::string declaration) {
  MsParam p;
  p.type = SYBVARCHAR;
  p.declaration = std::move(declaration);
  p.data.assign(text.begin(), text.end());
  return p;
}

// Sends the value's own bytes in the machine's order, so T must have exactly the size that db-lib
// type `type` expects.
template <class T>
MsParam fixed_param(int type, T value, std::string declaration) {
  MsParam p;
  p.type = type;
  p.declaration = std::move(declaration);
  p.data.resize(sizeof(T));
  std::memcpy(p.data.data(), &value, sizeof(T));
  return p;
}

// The reverse of parse_decimal_param. Digits "50" at scale 3 are padded to "0050", so that one
// digit stands before the point, and give "0.050".
std::string decimal_text(const MsDecimal& d) {
  std::string digits = d.digits;
  if (static_cast<int>(digits.size()) <= d.scale) digits.insert(0, static_cast<std::size_t>(d.scale) - digits.size() + 1, '0');
  // Zero gets no minus sign. The test uses the unpadded digits, where zero is always the single
  // "0".
  std::string out = d.negative && d.digits != "0" ? "-" : "";
  out += digits.substr(0, digits.size() - static_cast<std::size_t>(d.scale));
  if (d.scale > 0) out += "." + digits.substr(digits.size() - static_cast<std::size_t>(d.scale));
  return out;
}

std::string civil_text(std::chrono::year_month_day d) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return b;
}

// Cuts to 100 ns, the finest step of time(7), without rounding up: 999 ns gives ".0000009".
// Cutting also means that the last moment of a day cannot become 24:00:00.
std::string seven_digit_time(std::chrono::nanoseconds since_midnight) {
  const auto units = static_cast<std::uint64_t>(since_midnight.count() / 100);
  const std::uint64_t seconds = units / 10000000ULL;
  char b[32];
  std::snprintf(b, sizeof b, "%02llu:%02llu:%02llu.%07llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60),
                static_cast<unsigned long long>(units % 10000000ULL));
  return b;
}

// Called only for the three kinds that convert_params_to_mssql refuses, so the default can stand
// for arrays.
const char* param_kind_name(domain::DbValueTag tag) {
  switch (tag) {
    case domain::DbValueTag::Interval: return "Interval";
    case domain::DbValueTag::Inet: return "Inet";
    default: return "Array";
  }
}

// The declared type of a NULL for a column of this native type.
std::string null_declaration(const domain::ports::ParamDescriptors& descriptors, std::size_t i) {
  // `descriptors` may be shorter than the values or have empty entries; a NULL without a known
  // type gets the fallback below.
  if (i < descriptors.size() && descriptors[i] && !descriptors[i]->native_type_name.empty() &&
      !descriptors[i]->type_unknown) {
    std::string t = descriptors[i]->native_type_name;
    // Only a plain type name (letters, digits, parentheses, commas, "max").
    if (t.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_(), ") == std::string::npos) {
      return t;
    }
  }
  return "nvarchar(1)";
}

}  // namespace

// Gives one parameter per value, in the same order, so that positions still match the statement.
// An unsupported kind or an invalid decimal throws, and then none of the list is returned.
std::vector<MsParam> convert_params_to_mssql(const std::vector<domain::DbValue>& values,
                                             const domain::ports::ParamDescriptors& descriptors) {
  using domain::DbValueTag;
  std::vector<MsParam> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    switch (v.tag()) {
      case DbValueTag::Null: {
        // A NULL has no bytes but still needs a declared type, which is taken from the column
        // where that is known.
        MsParam p = text_param("", null_declaration(descriptors, i));
        p.is_null = true;
        p.data.clear();
        out.push_back(std::move(p));
        break;
      }
      case DbValueTag::Bool: {
        out.push_back(fixed_param<std::uint8_t>(SYBBIT, *v.get_if<bool>() ? 1 : 0, "bit"));
        break;
      }
      case DbValueTag::Int32: out.push_back(fixed_param(SYBINT4, *v.get_if<std::int32_t>(), "int")); break;
      case DbValueTag::Int64: out.push_back(fixed_param(SYBINT8, *v.get_if<std::int64_t>(), "bigint")); break;
      case DbValueTag::UInt64:
        // The upper half of the unsigned range does not fit bigint. The largest value,
        // 18446744073709551615, has 20 digits, hence decimal(20,0).
        out.push_back(text_param(std::to_string(*v.get_if<std::uint64_t>()), "decimal(20,0)"));
        break;
      case DbValueTag::Float32: out.push_back(fixed_param(SYBREAL, *v.get_if<float>(), "real")); break;
      case DbValueTag::Float64: out.push_back(fixed_param(SYBFLT8, *v.get_if<double>(), "float")); break;
      case DbValueTag::String: out.push_back(text_param(*v.get_if<std::string>(), "nvarchar(max)")); break;
      case DbValueTag::Bytes: {
        MsParam p;
        p.type = SYBVARBINARY;
        p.declaration = "varbinary(max)";
        p.data = *v.get_if<domain::DbBytes>();
        out.push_back(std::move(p));
        break;
      }
      case DbValueTag::Decimal: {
        const MsDecimal d = parse_decimal_param(v.get_if<domain::DbDecimal>()->text);
        // Sent as its exact text; the server reads it into the declared type.
        out.push_back(text_param(decimal_text(d), "decimal(38," + std::to_string(d.scale) + ")"));
        break;
      }
      case DbValueTag::Date: out.push_back(text_param(civil_text(*v.get_if<std::chrono::year_month_day>()), "date")); break;
      case DbValueTag::Time: out.push_back(text_param(seven_digit_time(v.get_if<domain::DbTime>()->since_midnight), "time(7)")); break;
      case DbValueTag::Datetime: {
        const auto& dt = *v.get_if<domain::DbDatetime>();
        // The text of a datetimeoffset carries local time followed by the offset, so the offset is
        // added to the UTC instant first: 22:00 UTC with 7200 s becomes 00:00 of the next day,
        // "+02:00".
        const auto local = dt.utc + std::chrono::seconds(dt.offset_seconds);
        // Rounds down, not towards zero, so that an instant before 1970 also falls on its own day
        // and the time since midnight is not negative.
        const auto day = std::chrono::floor<std::chrono::days>(local);
        const std::string text = civil_text(std::chrono::year_month_day(day)) + " " +
                                 seven_digit_time(local - day) + " " + offset_text(dt.offset_seconds / 60);
        out.push_back(text_param(text, "datetimeoffset(7)"));
        break;
      }
      case DbValueTag::Uuid: {
        // These bytes are already in written order, unlike those of a result cell, so hex_uuid
        // with its reordering must not be used here.
        const auto& b = v.get_if<domain::DbUuid>()->bytes;
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (int k = 0; k < 16; ++k) {
          if (k == 4 || k == 6 || k == 8 || k == 10) s.push_back('-');
          s.push_back(digits[b[static_cast<std::size_t>(k)] >> 4]);
          s.push_back(digits[b[static_cast<std::size_t>(k)] & 15]);
        }
        out.push_back(text_param(s, "uniqueidentifier"));
        break;
      }
      case DbValueTag::Json: out.push_back(text_param(v.get_if<json>()->dump(), "nvarchar(max)")); break;
      case DbValueTag::Ejson: out.push_back(text_param(v.get_if<domain::DbEjson>()->value.dump(), "nvarchar(max)")); break;
      case DbValueTag::Interval:
      case DbValueTag::Inet:
      case DbValueTag::Array:
        // Refused here, before anything is sent, instead of passing a text the server could not
        // read as the intended type.
        throw AppError(ErrorCode::RES_002, std::string("MSSQL does not support param kind ") + param_kind_name(v.tag()));
    }
  }
  return out;
}

}  // namespace korvanest::providers::database::mssql
