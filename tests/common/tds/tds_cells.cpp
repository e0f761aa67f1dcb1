// Column descriptions and cell values as the peer writes them on the wire.
#include <chrono>
#include <cmath>
#include <cstring>
#include <iconv.h>
#include <stdexcept>

#include "tds_standin.hpp"

namespace korvanest::testing::tds {

namespace {

// 128 bits are needed for the widest decimals: 38 digits stay below 2^127. The __extension__ mark
// keeps pedantic builds from complaining about the non-standard type.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// SQL_Latin1_General_CP1_CI_AS: code page 1252 for varchar.
const std::string kCollation("\x09\x04\xD0\x00\x34", 5);

// Writes the low `bytes` bytes of v, lowest first. Negative numbers arrive cast to unsigned, so
// cutting them short keeps their two's complement form: -2 in two bytes is FE FF. At most 8 bytes,
// the width of v.
void cell_put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The size includes the sign byte: precision 18 gives 9, one for the sign and eight for the
// magnitude.
int numeric_bytes(int precision) {
  if (precision <= 9) return 5;
  if (precision <= 19) return 9;
  if (precision <= 28) return 13;
  return 17;
}

// Each size holds a full day at its scale: 8,640,000 hundredths fit in 3 bytes, 864,000,000 units
// at scale 4 fit in 4, and 864,000,000,000 at scale 7 fit in 5.
int time_bytes(int scale) {
  if (scale <= 2) return 3;
  if (scale <= 4) return 4;
  return 5;
}

// Marked noreturn so that the parsers can call it in mid-expression flow and carry on as if the
// input were good.
[[noreturn]] void bad(const std::string& what, const std::string& text) {
  throw std::invalid_argument("stand-in cannot encode " + what + " from '" + text + "'");
}

// "-12.50" at `scale` digits → the scaled integer (exact).
i128 scaled(const std::string& text, int scale) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  i128 v = 0;
  // Stays -1 until the point is seen, then counts the digits after it.
  int fraction = -1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9') bad("a decimal", text);
    // Surplus fraction digits are refused, not rounded, so a test value reaches the wire exactly
    // as written.
    if (fraction >= 0 && ++fraction > scale) bad("a decimal at this scale", text);
    v = v * 10 + (c - '0');
  }
  // Fills up the missing fraction digits: "-12.50" at scale 4 has read 1250 with two of them, so
  // two more tens give -125000.
  for (int f = fraction < 0 ? 0 : fraction; f < scale; ++f) v *= 10;
  return negative ? -v : v;
}

std::chrono::sys_days parse_date(const std::string& text) {
  int y = 0, m = 0, d = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &m, &d) != 3) bad("a date", text);
  return std::chrono::sys_days(std::chrono::year(y) / m / d);
}

// "HH:MM:SS[.fffffff]" → 100 ns units since midnight.
std::uint64_t parse_time_100ns(const std::string& text) {
  int h = 0, mi = 0, s = 0;
  char frac[16] = {0};
  // Three fields are enough, as the fraction is optional; without one, frac stays empty and counts
  // as zero.
  const int n = std::sscanf(text.c_str(), "%d:%d:%d.%15[0-9]", &h, &mi, &s, frac);
  if (n < 3) bad("a time", text);
  std::uint64_t units = (static_cast<std::uint64_t>(h) * 3600 + mi * 60 + s) * 10000000ULL;
  std::string f(frac);
  // Padding on the right turns the fraction into 100 ns units: "5" becomes 5000000, so 01:02:03.5
  // is 37235000000. Digits past the seventh are cut off.
  f.resize(7, '0');
  return units + std::stoull(f);
}

std::int64_t days_since(std::chrono::sys_days day, std::chrono::sys_days epoch) { return (day - epoch).count(); }

// Two epochs are in use: date, datetime2 and datetimeoffset count days from year 1, datetime and
// smalldatetime from 1900.
const std::chrono::sys_days kYear1 = std::chrono::sys_days(std::chrono::year(1) / 1 / 1);
const std::chrono::sys_days kYear1900 = std::chrono::sys_days(std::chrono::year(1900) / 1 / 1);

// Drops the digits below the column's scale without rounding: 37235000000 at scale 3 is divided by
// ten four times and becomes 3723500 milliseconds, sent in 4 bytes.
std::string time_value(std::uint64_t units100ns, int scale) {
  std::uint64_t v = units100ns;
  for (int s = 7; s > scale; --s) v /= 10;
  std::string out;
  cell_put_le(out, v, time_bytes(scale));
  return out;
}

// Three bytes are enough for the day count up to the year 9999, which stays below 2^24.
std::string date_value(std::chrono::sys_days day) {
  std::string out;
  cell_put_le(out, static_cast<std::uint64_t>(days_since(day, kYear1)), 3);
  return out;
}

// One length byte in front, so the payload may have at most 255 bytes. A length of zero is what
// encode_cell sends for NULL.
std::string with_len(std::string payload) {
  return std::string(1, static_cast<char>(payload.size())) + payload;
}

// The form of the max types: total length in 8 bytes, the data as a single chunk with its own
// 4-byte length, then a zero length as terminator. "ab" takes 8 + 4 + 2 + 4 = 18 bytes.
std::string plp(const std::string& payload) {
  std::string out;
  cell_put_le(out, payload.size(), 8);
  // An empty value has no chunk, because a chunk of length zero would already be the terminator.
  if (!payload.empty()) {
    cell_put_le(out, payload.size(), 4);
    out += payload;
  }
  cell_put_le(out, 0, 4);
  return out;
}

// The collation a column of this code page carries on the wire: LCID and
// flags (case-insensitive, kana- and width-insensitive), then the sort id.
std::string collation_of(std::uint16_t code_page) {
  struct Known {
    std::uint16_t code_page;
    std::uint16_t lcid;
  };
  static const Known windows[] = {
      {1250, 0x0415}, {1251, 0x0419}, {1253, 0x0408}, {1254, 0x041F}, {1255, 0x040D}, {1256, 0x0401},
      {1257, 0x0425}, {874, 0x041E},  {932, 0x0411},  {936, 0x0804},  {949, 0x0412},  {950, 0x0404},
  };
  if (code_page == 1252) return kCollation;
  // Latin1_General_100_CI_AS_SC_UTF8: the UTF-8 flag and version 2.
  if (code_page == 65001) return std::string("\x09\x04\xD0\x24\x00", 5);
  for (const auto& k : windows) {
    if (k.code_page == code_page) {
      std::string out;
      // Low byte first, so code page 1250 yields 15 04 D0 00 00. The explicit length in the next
      // line keeps the zero bytes, where a plain C string would end.
      cell_put_le(out, k.lcid, 2);
      out += std::string("\xD0\x00\x00", 3);
      return out;
    }
  }
  // An unlisted code page is an error, since a default collation would make the reader decode the
  // bytes with the wrong table.
  throw std::invalid_argument("stand-in knows no collation for code page " + std::to_string(code_page));
}

// UTF-8 text in the column's code page; a character it cannot hold is an
// error (the test meant something else).
std::string to_code_page(const std::string& utf8, std::uint16_t code_page) {
  if (code_page == 65001) return utf8;
  const std::string name = "CP" + std::to_string(code_page);
  iconv_t cd = iconv_open(name.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::invalid_argument("stand-in cannot convert to " + name);
  // Room for two bytes per input byte, enough for the single- and double-byte code pages, so the
  // conversion does not stop for lack of space.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* to = out.data();
  std::size_t out_left = out.size();
  const std::size_t rc = iconv(cd, &in, &in_left, &to, &out_left);
  // Closed before the result is checked, so the descriptor is released when bad() throws as well.
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) bad("text in " + name, utf8);
  // out_left is the unused tail of the buffer; what remains is the converted text.
  out.resize(out.size() - out_left);
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A length of 0 means the column gave none. For the fixed-length types the description and the
// value must use the same fallback, 10 in both places, or the padding would not fit the declared
// size.
std::uint16_t char_length(const Column& c, std::uint16_t fallback) { return c.length ? c.length : fallback; }

// A fixed-size value: with its length byte in the nullable form, bare in the
// fixed form of a NOT NULL column.
std::string sized(const Column& c, std::string payload) { return c.nullable ? with_len(std::move(payload)) : payload; }

// The count in front is in UTF-16 units, not bytes, so a character beyond U+FFFF counts as two.
std::string cell_us_varchar(const std::string& utf8) {
  const std::string w = utf8_to_utf16le(utf8);
  std::string out;
  cell_put_le(out, w.size() / 2, 2);
  return out + w;
}

// As cell_us_varchar, but with a one-byte count, which limits the name to 255 units.
std::string cell_b_varchar(const std::string& utf8) {
  const std::string w = utf8_to_utf16le(utf8);
  return std::string(1, static_cast<char>(w.size() / 2)) + w;
}

// text, ntext and image: a text pointer, a timestamp, then the value.
std::string lob(const std::string& payload) {
  // The leading 16 is the length of the text pointer that follows. Its content is a fixed filler;
  // encode_cell sends a zero here for NULL.
  std::string out(1, 16);
  out += std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10", 16);
  out += std::string("\x00\x00\x00\x00\x00\x00\x07\xD1", 8);
  cell_put_le(out, payload.size(), 4);
  return out + payload;
}

// Fills a fixed-length value up to its column: "ab" at length 5 gets three pad characters. `text`
// serves only the error message.
std::string padded(std::string bytes, std::size_t length, char pad, const std::string& text) {
  if (bytes.size() > length) bad("a value longer than its column", text);
  bytes.resize(length, pad);
  return bytes;
}

bool is_integer(const std::string& t) {
  std::size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  // Nine digits at most, so that the number surely fits a 32-bit int. An empty string and a lone
  // minus sign are not integers.
  if (i == t.size() || t.size() - i > 9) return false;
  for (; i < t.size(); ++i) if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// Turns the test's text form of a non-NULL value into wire bytes. The framing chosen here (length
// byte, two-byte length, chunks or none) has to match what encode_type_info announced for the same
// column, or the reader loses its place in the row.
std::string encode_value(const Column& c, const std::string& t) {
  std::string out;
  switch (c.type) {
    // The integer cases differ only in width: "-2" as a nullable smallint becomes 02 FE FF, and as
    // NOT NULL just FE FF.
    case ColType::TinyInt: cell_put_le(out, static_cast<std::uint64_t>(std::stoll(t)), 1); return sized(c, out);
    case ColType::SmallInt: cell_put_le(out, static_cast<std::uint64_t>(std::stoll(t)), 2); return sized(c, out);
    case ColType::Int: cell_put_le(out, static_cast<std::uint64_t>(std::stoll(t)), 4); return sized(c, out);
    case ColType::BigInt: cell_put_le(out, static_cast<std::uint64_t>(std::stoll(t)), 8); return sized(c, out);
    case ColType::Bit: cell_put_le(out, t == "1" || t == "true" ? 1 : 0, 1); return sized(c, out);
    case ColType::Real: {
      const float f = t == "nan" ? NAN : t == "inf" ? INFINITY : std::stof(t);
      std::uint32_t bits;
      // Copies the IEEE bit pattern, so that it can be written low byte first: 1.5 is 3FC00000 and
      // goes out as 00 00 C0 3F.
      std::memcpy(&bits, &f, 4);
      cell_put_le(out, bits, 4);
      return sized(c, out);
    }
    case ColType::Float: {
      const double d = t == "nan" ? NAN : t == "inf" ? INFINITY : std::stod(t);
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      cell_put_le(out, bits, 8);
      return sized(c, out);
    }
    // Money travels as a count of ten-thousandths: "12.5" becomes 125000, sent as 48 E8 01 00.
    case ColType::SmallMoney: cell_put_le(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled(t, 4))), 4); return sized(c, out);
    case ColType::Money: {
      const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled(t, 4)));
      // The eight-byte form sends its high half first, with each half low byte first. Writing all
      // 8 bytes in one go would swap the halves.
      cell_put_le(out, v >> 32, 4);
      cell_put_le(out, v & 0xFFFFFFFFULL, 4);
      return sized(c, out);
    }
    case ColType::Decimal:
    case ColType::Numeric: {
      const i128 v = scaled(t, c.scale);
      // Sign and magnitude are sent apart, with 1 for zero and above and 0 for negative. "-12.50"
      // at precision 9, scale 2 becomes 05 00 E2 04 00 00, its length byte included.
      const u128 mag = static_cast<u128>(v < 0 ? -v : v);
      out.push_back(v < 0 ? 0 : 1);
      const int n = numeric_bytes(c.precision) - 1;
      for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(i < 16 ? (mag >> (8 * i)) & 0xFF : 0));
      // Decimals have a length byte even in a NOT NULL column, hence with_len and not sized.
      return with_len(out);
    }
    case ColType::Guid: {
      std::string hex;
      for (char ch : t) if (ch != '-') hex.push_back(ch);
      if (hex.size() != 32) bad("a uniqueidentifier", t);
      const std::string b = from_hex(hex);
      // The first three groups are sent low byte first and the last eight bytes in order:
      // 00112233-4455-6677-8899... starts 33 22 11 00 55 44 77 66 88 99.
      const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      for (int i : order) out.push_back(b[static_cast<std::size_t>(i)]);
      return with_len(out);
    }
    case ColType::Date: return with_len(date_value(parse_date(t)));
    case ColType::Time: return with_len(time_value(parse_time_100ns(t), c.scale));
    case ColType::Datetime2: {
      const auto space = t.find(' ');
      if (space == std::string::npos) bad("a datetime2", t);
      // The time comes before the date on the wire, the reverse of the text.
      return with_len(time_value(parse_time_100ns(t.substr(space + 1)), c.scale) + date_value(parse_date(t.substr(0, space))));
    }
    case ColType::DatetimeOffset: {
      // Local date and time, then "+HH:MM"; the wire carries UTC and the offset.
      const auto space = t.find(' ');
      const auto zone = t.rfind(' ');
      // The last space must be a different one from the first; a single space means that the
      // offset is absent.
      if (space == std::string::npos || zone == space) bad("a datetimeoffset", t);
      int oh = 0, om = 0;
      // Reads past the space and the sign. The sign is looked at separately because "-00:30" would
      // lose it in an hour of zero.
      if (std::sscanf(t.c_str() + zone + 2, "%d:%d", &oh, &om) != 2) bad("an offset", t);
      int offset = oh * 60 + om;
      if (t[zone + 1] == '-') offset = -offset;
      const std::int64_t day_units = 864000000000LL;
      std::int64_t units = static_cast<std::int64_t>(parse_time_100ns(t.substr(space + 1, zone - space - 1))) -
                           static_cast<std::int64_t>(offset) * 600000000LL;
      auto day = parse_date(t.substr(0, space));
      // Moving to UTC can cross midnight: 2024-01-01 00:30 at +02:00 gives -90 minutes, which
      // becomes 22:30 on 2023-12-31.
      while (units < 0) { units += day_units; day -= std::chrono::days(1); }
      while (units >= day_units) { units -= day_units; day += std::chrono::days(1); }
      out = time_value(static_cast<std::uint64_t>(units), c.scale) + date_value(day);
      // The offset is sent in signed minutes, so -00:30 is E2 FF.
      cell_put_le(out, static_cast<std::uint64_t>(static_cast<std::int16_t>(offset)), 2);
      return with_len(out);
    }
    case ColType::Datetime:
    case ColType::SmallDatetime: {
      const auto space = t.find(' ');
      // With no space found, substr takes the whole text, so a bare date works and means midnight.
      const auto day = parse_date(t.substr(0, space));
      const std::uint64_t units = space == std::string::npos ? 0 : parse_time_100ns(t.substr(space + 1));
      if (c.type == ColType::SmallDatetime) {
        // The small form counts days and whole minutes in two bytes each; seconds are dropped.
        cell_put_le(out, static_cast<std::uint64_t>(days_since(day, kYear1900)), 2);
        cell_put_le(out, units / 600000000ULL, 2);
        return sized(c, out);
      }
      cell_put_le(out, static_cast<std::uint64_t>(days_since(day, kYear1900)), 4);
      // datetime counts in 1/300 second, rounded to the nearest tick: 1.5 seconds is 450, and
      // 0.007 seconds is 2.1 and so 2.
      cell_put_le(out, static_cast<std::uint64_t>(std::llround(static_cast<double>(units) * 300.0 / 10000000.0)), 4);
      return sized(c, out);
    }
    case ColType::NVarchar: {
      const std::string w = utf8_to_utf16le(t);
      // The length is in bytes, not characters: "ab" is preceded by 04 00.
      cell_put_le(out, w.size(), 2);
      return out + w;
    }
    case ColType::NChar: {
      std::string w = utf8_to_utf16le(t);
      // The column length is in characters, so it is doubled to compare with UTF-16 bytes.
      const std::size_t length = 2u * char_length(c, 10);
      if (w.size() > length) bad("a value longer than its column", t);
      while (w.size() < length) w += std::string(" \0", 2);  // padded with spaces
      cell_put_le(out, w.size(), 2);
      return out + w;
    }
    case ColType::Varchar: {
      const std::string b = to_code_page(t, c.code_page);
      cell_put_le(out, b.size(), 2);
      return out + b;
    }
    case ColType::Char: {
      // Padding follows the conversion because the column's length counts bytes of the code page,
      // not of UTF-8.
      const std::string b = padded(to_code_page(t, c.code_page), char_length(c, 10), ' ', t);
      cell_put_le(out, b.size(), 2);
      return out + b;
    }
    case ColType::Binary: {
      const std::string b = padded(from_hex(t), char_length(c, 10), '\0', t);
      cell_put_le(out, b.size(), 2);
      return out + b;
    }
    case ColType::Text: return lob(to_code_page(t, c.code_page));
    case ColType::NText: return lob(utf8_to_utf16le(t));
    case ColType::Image: return lob(from_hex(t));
    case ColType::Variant: {
      std::string body;
      // The base type is picked from the look of the text: "42" goes as an int, while
      // "1234567890", with ten digits, goes as nvarchar.
      if (is_integer(t)) {
        body.push_back(0x38);  // int, no properties
        body.push_back(0);
        cell_put_le(body, static_cast<std::uint64_t>(std::stoll(t)), 4);
      } else {
        const std::string w = utf8_to_utf16le(t);
        body.push_back(static_cast<char>(0xE7));  // nvarchar: collation and maximum length
        // The size of the properties that follow: five bytes of collation and two of maximum
        // length.
        body.push_back(7);
        body += kCollation;
        cell_put_le(body, 8000, 2);
        body += w;
      }
      // The total covers the type byte, the properties and the value: "42" gives 06 00 00 00 38 00
      // 2A 00 00 00.
      cell_put_le(out, body.size(), 4);
      return out + body;
    }
    case ColType::Udt: return plp(from_hex(t));

    case ColType::VarBinary: {
      const std::string b = from_hex(t);
      cell_put_le(out, b.size(), 2);
      return out + b;
    }
    case ColType::NVarcharMax: return plp(utf8_to_utf16le(t));
    case ColType::Xml: return plp(utf8_to_utf16le(t));
    case ColType::VarcharMax: return plp(to_code_page(t, c.code_page));
    case ColType::VarBinaryMax: return plp(from_hex(t));
    // A Raw cell holds finished wire bytes, its own length prefix included if it needs one.
    case ColType::Raw: return t;
  }
  return out;
}

}  // namespace

// Describes a column as it stands ahead of the rows; the form picked here fixes how encode_value
// and encode_cell must frame its values.
std::string encode_type_info(const Column& c) {
  std::string out;
  // The helpers append to the shared `out` and return a copy of it. A case may return that copy,
  // or ignore it and append more, as Decimal and Udt do.
  auto fixed = [&](int type, int len) {
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(len));
    return out;
  };
  // The nullable form names its size; the fixed form is one type byte.
  auto either = [&](int nullable_type, int len, int fixed_type) {
    if (c.nullable) return fixed(nullable_type, len);
    out.push_back(static_cast<char>(fixed_type));
    return out;
  };
  auto sized_type = [&](int type, std::uint16_t len) {
    out.push_back(static_cast<char>(type));
    cell_put_le(out, len, 2);
    return out;
  };
  switch (c.type) {
    case ColType::TinyInt: return either(0x26, 1, 0x30);
    case ColType::SmallInt: return either(0x26, 2, 0x34);
    case ColType::Int: return either(0x26, 4, 0x38);
    case ColType::BigInt: return either(0x26, 8, 0x7F);
    case ColType::Bit: return either(0x68, 1, 0x32);
    case ColType::Real: return either(0x6D, 4, 0x3B);
    case ColType::Float: return either(0x6D, 8, 0x3E);
    case ColType::SmallMoney: return either(0x6E, 4, 0x7A);
    case ColType::Money: return either(0x6E, 8, 0x3C);
    case ColType::Decimal:
    case ColType::Numeric:
      fixed(c.type == ColType::Decimal ? 0x6A : 0x6C, numeric_bytes(c.precision));
      out.push_back(static_cast<char>(c.precision));
      out.push_back(static_cast<char>(c.scale));
      return out;
    case ColType::Guid: return fixed(0x24, 16);
    case ColType::Date: out.push_back(0x28); return out;
    // For the three scaled time types the second byte is the scale, not a size; the reader derives
    // the size from it.
    case ColType::Time: return fixed(0x29, c.scale);
    case ColType::Datetime2: return fixed(0x2A, c.scale);
    case ColType::DatetimeOffset: return fixed(0x2B, c.scale);
    case ColType::Datetime: return either(0x6F, 8, 0x3D);
    case ColType::SmallDatetime: return either(0x6F, 4, 0x3A);
    case ColType::NVarchar:
      out.push_back(static_cast<char>(0xE7));
      // The maximum is given in bytes, so 128 characters are announced as 256.
      cell_put_le(out, 2u * char_length(c, 100), 2);
      return out + kCollation;
    case ColType::NVarcharMax:
      out.push_back(static_cast<char>(0xE7));
      // FFFF in place of a maximum marks the max form, whose values come in chunks from plp.
      cell_put_le(out, 0xFFFF, 2);
      return out + kCollation;
    case ColType::NChar: return sized_type(0xEF, static_cast<std::uint16_t>(2u * char_length(c, 10))) + kCollation;
    case ColType::Varchar:
    case ColType::VarcharMax:
      out.push_back(static_cast<char>(0xA7));
      cell_put_le(out, c.type == ColType::Varchar ? char_length(c, 100) : 0xFFFF, 2);
      return out + collation_of(c.code_page);
    case ColType::Char: return sized_type(0xAF, char_length(c, 10)) + collation_of(c.code_page);
    case ColType::Binary: return sized_type(0xAD, char_length(c, 10));
    case ColType::Text:
    case ColType::NText:
    case ColType::Image: {
      out.push_back(static_cast<char>(c.type == ColType::Text ? 0x23 : c.type == ColType::NText ? 0x63 : 0x22));
      // The UTF-16 type has an even maximum, as it holds whole two-byte units.
      cell_put_le(out, c.type == ColType::NText ? 0x7FFFFFFE : 0x7FFFFFFF, 4);
      if (c.type == ColType::Text) out += collation_of(c.code_page);
      if (c.type == ColType::NText) out += kCollation;
      // The table the value lives in: one part, its name.
      out.push_back(1);
      return out + cell_us_varchar(c.name.empty() ? "t" : "t_" + c.name);
    }
    case ColType::Variant:
      out.push_back(0x62);
      cell_put_le(out, 8009, 4);
      return out;
    case ColType::Udt:
      // After the maximum size come database, schema and type name, then the assembly-qualified
      // class name by which a client can find the type.
      sized_type(0xF0, 892);
      out += cell_b_varchar("master");
      out += cell_b_varchar("sys");
      out += cell_b_varchar(c.udt_name);
      return out + cell_us_varchar("Microsoft.SqlServer.Types.Sql" + c.udt_name +
                              ", Microsoft.SqlServer.Types, Version=11.0.0.0, Culture=neutral, "
                              "PublicKeyToken=89845dcd8080cc91");
    case ColType::VarBinary:
    case ColType::VarBinaryMax:
      out.push_back(static_cast<char>(0xA5));
      cell_put_le(out, c.type == ColType::VarBinary ? char_length(c, 100) : 0xFFFF, 2);
      return out;
    // The zero says that no schema collection is attached, so no names follow.
    case ColType::Xml: out.push_back(static_cast<char>(0xF1)); out.push_back(0); return out;
    case ColType::Raw: return c.raw_type_info;
  }
  return out;
}

std::string encode_cell(const Column& c, const Cell& cell) {
  // Only an empty optional is NULL; an empty string is a value and is encoded as one.
  if (cell) return encode_value(c, *cell);
  switch (c.type) {
    case ColType::NVarchar:
    case ColType::Varchar:
    case ColType::VarBinary:
    case ColType::NChar:
    case ColType::Char:
    // FFFF is the NULL mark here, since a length of zero already means an empty string.
    case ColType::Binary: return std::string("\xFF\xFF", 2);
    case ColType::NVarcharMax:
    case ColType::VarcharMax:
    case ColType::VarBinaryMax:
    case ColType::Udt:
    // All ones in place of the eight-byte total mean NULL, and neither chunk nor terminator
    // follows.
    case ColType::Xml: return std::string(8, '\xFF');
    case ColType::Text:
    case ColType::NText:
    case ColType::Image: return std::string(1, '\0');  // no text pointer
    case ColType::Variant: return std::string(4, '\0');
    case ColType::Raw: return {};
    default:
      // The fixed form has no length byte that could say NULL, so the request is refused.
      if (!c.nullable) throw std::invalid_argument("stand-in cannot send NULL in a NOT NULL column '" + c.name + "'");
      return std::string(1, '\0');
  }
}

std::string utf8_to_utf16le(const std::string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    int extra = 0;
    // The lead byte tells how many continuation bytes follow; each adds six bits below. The input
    // is expected to be valid UTF-8.
    if (c >= 0xF0) { cp = c & 0x07; extra = 3; }
    else if (c >= 0xE0) { cp = c & 0x0F; extra = 2; }
    else if (c >= 0xC0) { cp = c & 0x1F; extra = 1; }
    ++i;
    // The bound on i ends a sequence cut short by the end of the text without reading past it.
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    if (cp >= 0x10000) {
      // Beyond U+FFFF a surrogate pair is needed: U+1F600 leaves F600, which splits into D83D and
      // DE00 and is written 3D D8 00 DE.
      cp -= 0x10000;
      cell_put_le(out, 0xD800 + (cp >> 10), 2);
      cell_put_le(out, 0xDC00 + (cp & 0x3FF), 2);
    } else {
      cell_put_le(out, cp, 2);
    }
  }
  return out;
}

std::string utf16le_to_utf8(const std::string& b) {
  std::string out;
  // Testing i + 1 rather than size() - 1 keeps an empty string from wrapping round.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    std::uint32_t cp = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < b.size()) {
      const std::uint32_t lo = static_cast<unsigned char>(b[i + 2]) | (static_cast<unsigned char>(b[i + 3]) << 8);
      // Rejoins a surrogate pair: D83D DE00 gives 10000 + F400 + 200 = 1F600 in hex. The extra
      // step of two skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) { out.push_back(static_cast<char>(0xC0 | (cp >> 6))); out.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
    else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace korvanest::testing::tds
