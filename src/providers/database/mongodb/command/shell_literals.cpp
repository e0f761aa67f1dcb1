/*
 * Converts a parsed shell value into Extended JSON by walking its tree: scalars map directly,
 * objects and arrays recurse, and calls are dispatched by name to a helper that checks its
 * arguments before it builds the wrapper. Refusals are thrown through literal_fail, so a bad
 * literal deep in a tree ends the whole conversion. The number formatter serves both the wrappers
 * and the error texts, so a message shows a number as it would be written out. No state is kept
 * between calls; only an ObjectId, UUID or date call without arguments takes its value from a
 * generator or the clock.
 */
#include "providers/database/mongodb/command/shell_literals.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <cmath>
#include <cstdio>
#include <string>

#include <bson/bson.h>

#include <chrono>

#include "support/app_error.hpp"
#include "support/base64.hpp"
#include "support/uuid.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

// Being [[noreturn]] lets callers use it as the last branch of a function that returns json, and
// lets code after a failed check rely on that check.
[[noreturn]] void literal_fail(std::string message) { throw AppError(ErrorCode::QUERY_001, std::move(message)); }

// Also raised for a known name whose arguments have the wrong count or type, so the message alone
// does not prove that the name is missing from the dispatch.
[[noreturn]] void unknown_constructor(std::string_view name) {
  literal_fail("unknown constructor: " + std::string(name) + "()");
}

// These give a null pointer when the value holds another kind, so the result doubles as the type
// test. The pointer refers into `v` and lasts only as long as it does.
const ShellString* as_string(const ShellValue& v) { return std::get_if<ShellString>(&v.kind); }
const ShellNumber* as_number(const ShellValue& v) { return std::get_if<ShellNumber>(&v.kind); }

// Each integer alternative is passed on in its own type. Going through double would round integers
// above 2^53.
json number_json(const ShellNumber& n) {
  if (const auto* u = std::get_if<std::uint64_t>(&n.value)) return json(*u);
  if (const auto* i = std::get_if<std::int64_t>(&n.value)) return json(*i);
  const double d = std::get<double>(n.value);
  // JSON has no infinity: extended JSON's wrapper says it.
  if (std::isinf(d)) return json{{"$numberDouble", d > 0 ? "Infinity" : "-Infinity"}};
  return json(d);
}

// Tests the stored alternative, not the value: a number held as int64 or double fails even when it
// is whole and positive. Callers need this before std::get<std::uint64_t>, which would throw
// otherwise.
bool is_unsigned_integer(const ShellNumber& n) { return std::holds_alternative<std::uint64_t>(n.value); }

// The literal as the user wrote it, for messages: Name("text").
std::string written(std::string_view name, std::string_view text) {
  return std::string(name) + "(\"" + std::string(text) + "\")";
}

// Plain ASCII ranges, so the result does not depend on the locale and bytes above 0x7F are simply
// not digits.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only A-Z; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<char>(a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i]);
    const auto y = static_cast<char>(b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 32 : b[i]);
    if (x != y) return false;
  }
  return true;
}

// A decimal number as text: optional sign, digits with at most one point
// (at least one digit), an optional exponent; or NaN / Infinity / Inf.
bool is_decimal_text(std::string_view t) {
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (iequals(body, "infinity") || iequals(body, "inf")) return true;
  // Compares the whole text, not `body`, so a signed NaN is refused while a signed infinity
  // passes.
  if (iequals(t, "nan")) return true;
  std::size_t i = 0, digits = 0;
  while (i < body.size() && is_decimal_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_decimal_digit(body[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together: "5." and ".5" pass, "." does not.
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < body.size() && is_decimal_digit(body[i])) ++i;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (i == start) return false;
  }
  return i == body.size();
}

// NumberDecimal / Decimal128: a decimal number that a 128-bit decimal holds
// exactly (at most 34 significant digits, exponent in range); else refused.
json decimal_literal(std::string_view name, const std::vector<ShellValue>& args) {
  if (args.size() != 1) unknown_constructor(name);
  std::string text;
  if (const auto* s = as_string(args[0])) text = s->text;
  else if (const auto* n = as_number(args[0])) text = shell_number_text(*n);
  else literal_fail(std::string(name) + "() expects a numeric argument");
  // Has to come before the libbson call: that one takes a C string, and an embedded NUL, which
  // this test refuses, would silently cut the text short.
  if (!is_decimal_text(text)) literal_fail(written(name, text) + " is not a decimal number");
  bson_decimal128_t value{};
  if (!bson_decimal128_from_string(text.c_str(), &value)) {
    literal_fail(written(name, text) + " does not fit a 128-bit decimal (at most 34 significant digits)");
  }
  // libbson reads what it cannot hold exactly as NaN.
  char back[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&value, back);
  // A NaN is accepted only if the user wrote one. Any other text that comes back as NaN was a
  // number the format could not hold.
  if (std::string_view(back) == "NaN" && !iequals(text, "nan")) {
    literal_fail(written(name, text) + " does not fit a 128-bit decimal (at most 34 significant digits)");
  }
  // Passes on the checked text rather than libbson's rendering, so "1.50" keeps its trailing zero.
  return json{{"$numberDecimal", text}};
}

// NumberInt, NumberLong: one String or Number.
json numeric_wrapper(std::string_view wrapper, std::string_view name, const std::vector<ShellValue>& args) {
  if (args.size() != 1) unknown_constructor(name);
  // The value travels as text in both cases, so a long such as 9007199254740993 keeps its last
  // digit, which a double would lose. A string argument is handed on exactly as written.
  if (const auto* s = as_string(args[0])) return json{{std::string(wrapper), s->text}};
  if (const auto* n = as_number(args[0])) return json{{std::string(wrapper), shell_number_text(*n)}};
  literal_fail(std::string(name) + "() expects a numeric argument");
}

// Pads to at least two digits: 4 gives "04" and 255 gives "ff". The buffer has room for the 16
// digits of a full 64-bit value.
std::string lowercase_hex(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02llx", static_cast<unsigned long long>(value));
  return buf;
}

json binary(std::string_view bytes, unsigned subtype) {
  return json{{"$binary", json{{"base64", base64_encode(bytes)}, {"subType", lowercase_hex(subtype)}}}};
}

json object_id(const std::vector<ShellValue>& args) {
  // Without an argument a new id is generated on each call, so converting the same statement twice
  // gives different ids.
  if (args.empty()) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    // 24 hexadecimal digits and the terminating NUL.
    char text[25];
    bson_oid_to_string(&oid, text);
    return json{{"$oid", std::string(text)}};
  }
  if (args.size() != 1 || !as_string(args[0])) unknown_constructor("ObjectId");
  const std::string& text = as_string(args[0])->text;
  // The length is compared in bytes, and no prefix, space or dash is tolerated.
  const bool exact = text.size() == 24 && std::all_of(text.begin(), text.end(), is_hex_digit);
  if (!exact) literal_fail(written("ObjectId", text) + " is not an ObjectId: it must be exactly 24 hexadecimal digits");
  std::string lower = text;
  // Both spellings of the same id therefore give the same JSON text. The digits are already
  // checked, so only A-F can need the change.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
  return json{{"$oid", lower}};
}

json uuid_literal(const std::vector<ShellValue>& args) {
  std::string text;
  if (args.empty()) {
    text = new_uuid_string();
  } else {
    if (args.size() != 1 || !as_string(args[0])) unknown_constructor("UUID");
    text = as_string(args[0])->text;
  }
  std::string hex;
  bool only_hex = true;
  // Dashes are skipped wherever they stand, so the grouped and the plain form both work. The scan
  // goes on after a bad character, and the verdict falls once below.
  for (const char c : text) {
    if (c == '-') continue;
    only_hex = only_hex && is_hex_digit(c);
    hex += c;
  }
  if (!only_hex || hex.size() != 32) {
    literal_fail(written("UUID", text) + " is not a UUID: it must be 32 hexadecimal digits, dashes allowed");
  }
  std::string bytes;
  // Each pair of digits becomes one byte: "7f" gives 0x7F. The check above guarantees 16 full
  // pairs, so std::stoi cannot throw here.
  for (std::size_t i = 0; i < 32; i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // Subtype 4 is the BSON subtype for a UUID in standard byte order, which is why the bytes are
  // taken in the order written.
  return binary(bytes, 4);
}

json bin_data(const std::vector<ShellValue>& args) {
  // Only the count and the second argument are judged here; a wrong first argument gets a more
  // exact message below.
  if (args.size() != 2 || !as_string(args[1])) unknown_constructor("BinData");
  const auto* subtype = as_number(args[0]);
  if (!subtype) literal_fail("BinData() subtype must be a number");
  if (!is_unsigned_integer(*subtype)) literal_fail("BinData() subtype must be an unsigned integer");
  const std::uint64_t type = std::get<std::uint64_t>(subtype->value);
  // BSON stores the subtype in a single byte. Checking first also keeps the later cast to unsigned
  // from losing bits.
  if (type > 255) literal_fail("BinData(" + std::to_string(type) + ", ...): the subtype must be 0 to 255");
  const std::string& text = as_string(args[1])->text;
  std::string bytes;
  // Turns the decoder's std::invalid_argument into the same error type as other bad literals, with
  // the decoder's reason in brackets.
  try {
    bytes = base64_decode(text);
  } catch (const std::invalid_argument& e) {
    literal_fail("BinData(" + std::to_string(type) + ", \"" + text + "\"): not base64 (" + e.what() + ")");
  }
  return binary(bytes, static_cast<unsigned>(type));
}

// ---- dates

bool leap_year(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `m` must be 1 to 12, since it indexes the table; iso_date_millis tests the month before it calls
// this.
int days_in_month(long y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Reads exactly `n` digits at `i`.
std::optional<int> date_digits(std::string_view t, std::size_t& i, std::size_t n) {
  // `i` moves only when all `n` digits were read; on failure it stays where it was.
  if (i + n > t.size()) return std::nullopt;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!is_decimal_digit(t[i + k])) return std::nullopt;
    v = v * 10 + (t[i + k] - '0');
  }
  i += n;
  return v;
}

// The forms the shell's ISODate reads: YYYY-MM-DD, then optionally [T or
// space]HH[:MM[:SS[.fff]]] and Z or an offset ±HH[[:]MM]. No zone is UTC.
// Milliseconds since the epoch, or none when the text is not such a date or
// names a day, hour or minute that does not exist.
std::optional<std::int64_t> iso_date_millis(std::string_view t) {
  std::size_t i = 0;
  const auto y = date_digits(t, i, 4);
  // The bounds test must precede t[i++], which reads the separator and steps over it in one go.
  if (!y || i >= t.size() || t[i++] != '-') return std::nullopt;
  const auto mo = date_digits(t, i, 2);
  if (!mo || i >= t.size() || t[i++] != '-') return std::nullopt;
  const auto d = date_digits(t, i, 2);
  // The order matters: the month range is settled before days_in_month uses it as an index.
  // "2023-02-29" fails here, "2024-02-29" passes.
  if (!d || *mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo)) return std::nullopt;
  int hh = 0, mm = 0, ss = 0, ms = 0, offset_minutes = 0;
  if (i < t.size() && (t[i] == 'T' || t[i] == ' ')) {
    ++i;
    const auto h = date_digits(t, i, 2);
    if (!h || *h > 23) return std::nullopt;
    hh = *h;
    if (i < t.size() && t[i] == ':') {
      ++i;
      const auto m = date_digits(t, i, 2);
      if (!m || *m > 59) return std::nullopt;
      mm = *m;
      if (i < t.size() && t[i] == ':') {
        ++i;
        const auto sec = date_digits(t, i, 2);
        if (!sec || *sec > 59) return std::nullopt;
        ss = *sec;
        if (i < t.size() && t[i] == '.') {
          ++i;
          // Counts the fraction digits read. ".123000" is accepted as 123 ms, while ".1234" is
          // refused rather than rounded.
          std::size_t n = 0;
          while (i < t.size() && is_decimal_digit(t[i])) {
            // Digits past the millisecond must be zero: a date holds no more.
            if (n < 3) ms = ms * 10 + (t[i] - '0');
            else if (t[i] != '0') return std::nullopt;
            ++i, ++n;
          }
          if (n == 0) return std::nullopt;
          // Scales a short fraction to milliseconds: ".5" reads as 5 with n = 1, and two more
          // steps make it 500.
          for (; n < 3; ++n) ms *= 10;
        }
      }
    }
    // A numeric offset is read only after a time of day; a bare date may be followed by Z alone.
    if (i < t.size() && t[i] == 'Z') {
      ++i;
    } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      const int sign = t[i++] == '-' ? -1 : 1;
      const auto oh = date_digits(t, i, 2);
      if (!oh || *oh > 23) return std::nullopt;
      int om = 0;
      if (i < t.size() && t[i] == ':') ++i;
      if (i < t.size()) {
        const auto m = date_digits(t, i, 2);
        if (!m || *m > 59) return std::nullopt;
        om = *m;
      }
      // The sign covers hours and minutes together: "-03:30" is -210, not -180 + 30.
      offset_minutes = sign * (*oh * 60 + om);
    }
  } else if (i < t.size() && t[i] == 'Z') {
    ++i;
  }
  // Anything left over makes the whole text invalid, so a date followed by other characters is
  // never half accepted.
  if (i != t.size()) return std::nullopt;
  using namespace std::chrono;
  const sys_days date{year{*y} / month{static_cast<unsigned>(*mo)} / std::chrono::day{static_cast<unsigned>(*d)}};
  // The offset is subtracted because the text gives local time: 10:30+05:30 is 10:30 minus 330
  // minutes, which is 05:00 UTC.
  const auto at = date + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{ms} - minutes{offset_minutes};
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

// The milliseconds are written as a string inside $numberLong, a form that also covers dates
// before 1970, where the count is negative.
json date_millis(std::int64_t ms) { return json{{"$date", json{{"$numberLong", std::to_string(ms)}}}}; }

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The range of a JavaScript date: ±8.64e15 ms around the epoch.
constexpr std::int64_t kMaxDateMillis = 8'640'000'000'000'000;

[[noreturn]] void invalid_date(std::string_view name, std::string_view argument) {
  literal_fail(std::string(name) + "(" + std::string(argument) +
               ") is an Invalid Date: a date lies within 8.64e15 ms (about 275,000 years) of 1970");
}

json date_literal(std::string_view name, const std::vector<ShellValue>& args) {
  if (args.empty()) return date_millis(now_millis());
  if (args.size() != 1) unknown_constructor(name);
  if (const auto* s = as_string(args[0])) {
    // No range check follows for text: a four-digit year stays far inside the limit that numeric
    // arguments are tested against.
    const auto ms = iso_date_millis(s->text);
    if (!ms) literal_fail(written(name, s->text) + " is not a valid date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.sssZ)");
    return date_millis(*ms);
  }
  if (const auto* n = as_number(args[0])) {
    // As JavaScript's Date takes a time value: a float is cut toward zero,
    // and beyond ±8.64e15 ms (or infinite) it is an Invalid Date, which a
    // BSON date cannot hold.
    std::optional<std::int64_t> ms;
    if (const auto* u = std::get_if<std::uint64_t>(&n->value)) {
      // Compared while still unsigned, so a value above the int64 range cannot turn negative in
      // the cast and slip through.
      if (*u <= static_cast<std::uint64_t>(kMaxDateMillis)) ms = static_cast<std::int64_t>(*u);
    } else if (const auto* i = std::get_if<std::int64_t>(&n->value)) {
      if (*i >= -kMaxDateMillis) ms = *i;
    } else if (const double d = std::get<double>(n->value); std::fabs(d) <= static_cast<double>(kMaxDateMillis)) {
      // Cutting toward zero means -1.7 becomes -1, not -2. The range test comes first because
      // casting a double outside the int64 range is undefined.
      ms = static_cast<std::int64_t>(std::trunc(d));
    }
    // `ms` is also empty for a NaN double, since its comparison with the limit is false.
    if (!ms) invalid_date(name, shell_number_text(*n));
    return date_millis(*ms);
  }
  // These two names arrive as identifiers, not numbers. Without this branch they would be reported
  // as an unknown constructor instead of an invalid date.
  if (const auto* identifier = std::get_if<ShellIdentifier>(&args[0].kind);
      identifier && (identifier->name == "Infinity" || identifier->name == "NaN")) {
    invalid_date(name, identifier->name);
  }
  unknown_constructor(name);
}

json timestamp(const std::vector<ShellValue>& args) {
  if (args.size() != 2) unknown_constructor("Timestamp");
  std::uint64_t parts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const auto* n = as_number(args[static_cast<std::size_t>(i)]);
    if (!n) literal_fail("Timestamp() expects numeric parts");
    if (!is_unsigned_integer(*n)) literal_fail("Timestamp() expects unsigned integer parts");
    parts[i] = std::get<std::uint64_t>(n->value);
    // Both halves of a BSON timestamp are 32-bit unsigned integers, so 4294967295 is the largest
    // part accepted.
    if (parts[i] > 0xFFFFFFFFu) literal_fail("Timestamp() parts must fit 32 bits: " + std::to_string(parts[i]));
  }
  return json{{"$timestamp", json{{"t", parts[0]}, {"i", parts[1]}}}};
}

// The flags a MongoDB regular expression takes; any other, or one given
// twice, is refused rather than dropped.
json regular_expression(std::string pattern, std::string options) {
  // Collects the flags met so far, so that "ii" is caught at its second letter.
  std::string seen;
  for (const char c : options) {
    if (std::string_view("imsxu").find(c) == std::string_view::npos) {
      literal_fail("/" + pattern + "/" + options + ": unknown regular expression flag '" + std::string(1, c) +
                   "' (MongoDB takes i, m, s, x and u)");
    }
    if (seen.find(c) != std::string::npos) {
      literal_fail("/" + pattern + "/" + options + ": the flag '" + std::string(1, c) + "' is given twice");
    }
    seen += c;
  }
  // The arguments may be moved from only here, after the loop, because its messages still quote
  // both in full.
  return json{{"$regularExpression", json{{"pattern", std::move(pattern)}, {"options", std::move(options)}}}};
}

std::string float_text(double d) {
  char buf[64];
  const double magnitude = std::fabs(d);
  // Zero is named separately because it lies below the lower bound but should print plainly.
  // Infinity must be handled before the call, as shell_number_text does.
  if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string text(buf, r.ptr);
    // Keeps a float recognisable as one: 3.0 is formatted as "3" and becomes "3.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, r.ptr);
  // "1.5e-07" -> "1.5e-7", "1.234e+33" -> "1.234e33"
  const std::size_t e = text.find('e');
  // From here the text is split at the exponent mark and rebuilt without the plus sign and the
  // padding zeros: "1e+16" becomes "1e16".
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // Only leading zeros go, so "10" stays "10"; an exponent of nothing but zeros would become "0".
  const std::size_t first = exponent.find_first_not_of('0');
  exponent = first == std::string::npos ? "0" : exponent.substr(first);
  return mantissa + "e" + sign + exponent;
}

}  // namespace

std::string shell_number_text(const ShellNumber& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) return std::to_string(*u);
  if (const auto* i = std::get_if<std::int64_t>(&number.value)) return std::to_string(*i);
  const double d = std::get<double>(number.value);
  // Checked before float_text, whose splitting at the letter e expects digits.
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return float_text(d);
}

// Names are matched exactly and with case, so "objectid" falls through to the unknown constructor
// error.
json constructor_to_extended_json(std::string_view name, const std::vector<ShellValue>& args) {
  if (name == "ObjectId") return object_id(args);
  if (name == "ISODate" || name == "Date") return date_literal(name, args);
  if (name == "UUID") return uuid_literal(args);
  // The called form gives the same wrapper as the bare identifier, but takes no arguments.
  if (name == "MinKey" || name == "MaxKey") {
    if (!args.empty()) unknown_constructor(name);
    return identifier_to_extended_json(name);
  }
  if (name == "RegExp") {
    // Both arguments must be strings; the one-argument form stands for an empty flag list.
    if (args.size() == 1 && as_string(args[0])) return regular_expression(as_string(args[0])->text, "");
    if (args.size() == 2 && as_string(args[0]) && as_string(args[1])) {
      return regular_expression(as_string(args[0])->text, as_string(args[1])->text);
    }
    unknown_constructor(name);
  }
  if (name == "NumberInt") return numeric_wrapper("$numberInt", name, args);
  if (name == "NumberLong") return numeric_wrapper("$numberLong", name, args);
  if (name == "NumberDecimal" || name == "Decimal128") return decimal_literal(name, args);
  if (name == "BinData") return bin_data(args);
  if (name == "Timestamp") return timestamp(args);
  unknown_constructor(name);
}

json identifier_to_extended_json(std::string_view name) {
  if (name == "Infinity") return json{{"$numberDouble", "Infinity"}};
  if (name == "NaN") return json{{"$numberDouble", "NaN"}};
  if (name == "MinKey") return json{{"$minKey", 1}};
  if (name == "MaxKey") return json{{"$maxKey", 1}};
  // Any other bare name is an error rather than a string, so a forgotten pair of quotes is
  // reported.
  literal_fail("unsupported identifier: " + std::string(name));
}

// Recurses once per level of objects and arrays, so stack use grows with the nesting of the value.
json shell_value_to_extended_json(const ShellValue& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ShellObject>) {
          // A repeated key keeps its first position and takes the last value.
          // Keys are indexed as they come, so a wide object costs linear time.
          json out = json::object();
          auto& members = out.get_ref<json::object_t&>();
          members.reserve(v.entries.size());
          // The views point at the keys inside `v`, which outlives this map and is not changed
          // during the loop.
          std::unordered_map<std::string_view, std::size_t> index;
          index.reserve(v.entries.size());
          for (const auto& [key, item] : v.entries) {
            // Converted even if a later entry replaces it, so an invalid literal under a repeated
            // key is still reported.
            json converted = shell_value_to_extended_json(item);
            // members.size() is the position the new entry will get. For {a: 1, b: 2, a: 3} the
            // second `a` finds position 0, and the result is {a: 3, b: 2}.
            const auto [at, fresh] = index.try_emplace(key, members.size());
            // Appends through the underlying vector, because ordered_map's own insertion searches
            // all earlier keys each time. The index has already ruled out a duplicate.
            auto& list = static_cast<json::object_t::Container&>(members);
            if (fresh) list.emplace_back(key, std::move(converted));
            else list[at->second].second = std::move(converted);
          }
          return out;
        } else if constexpr (std::is_same_v<T, ShellArray>) {
          json out = json::array();
          for (const auto& item : v.items) out.push_back(shell_value_to_extended_json(item));
          return out;
        } else if constexpr (std::is_same_v<T, ShellString>) {
          return json(v.text);
        } else if constexpr (std::is_same_v<T, ShellNumber>) {
          return number_json(v);
        } else if constexpr (std::is_same_v<T, ShellBoolean>) {
          return json(v.value);
        } else if constexpr (std::is_same_v<T, ShellNull>) {
          return json(nullptr);
        } else if constexpr (std::is_same_v<T, ShellCall>) {
          return constructor_to_extended_json(v.name, v.args);
        } else if constexpr (std::is_same_v<T, ShellRegex>) {
          return regular_expression(v.pattern, v.flags);
        } else {
          return identifier_to_extended_json(v.name);
        }
      },
      value.kind);
}

}  // namespace korvanest::providers::database::mongodb
