// The JSON text source of JsonReader: a streaming parser that reports the
// first fault in reading order, with its line and column (columns count bytes;
// a fault found after a value points at its last byte, a fault in the text
// itself at the offending byte).
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "domain/connection/json_reader.hpp"
#include "support/utf8.hpp"

namespace korvanest::domain::connection {
namespace {

// Bounds the recursion of parse_any, so deeply nested input ends in an error instead of exhausting
// the stack.
constexpr std::size_t kMaxDepth = 128;

// Takes an int because peek() gives a negative value at the end of the text, which must count as
// no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is no surrogate, which the caller has ruled out. Example: 0x20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// strtod in the "C" locale: the process locale may use a decimal comma.
double parse_double(const std::string& lexeme) {
  // Created once on the first call and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(lexeme.c_str(), nullptr, c_locale);
}

json scalar_to_json(Unexpected&& scalar) {
  using Kind = Unexpected::Kind;
  switch (scalar.kind) {
    case Kind::Bool: return json(scalar.boolean);
    case Kind::Unsigned: return json(scalar.unsigned_value);
    case Kind::Signed: return json(scalar.signed_value);
    case Kind::Float: return json(scalar.float_value);
    case Kind::String: return json(std::move(scalar.text));
    // Covers null. Sequence and Map would also end here, but parse_any handles both brackets
    // before it calls this.
    default: return json();
  }
}

}  // namespace

JsonError TextJsonReader::error_at(std::size_t end_offset, std::string_view message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end_offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError(std::string(message) + " at line " + std::to_string(line) + " column " +
                  std::to_string(end_offset - line_start));
}

[[noreturn]] void TextJsonReader::fail_peek(std::string_view message) const {
  // Adds one so that the byte at pos_, not yet consumed, is the one reported. At the end of the
  // text there is no such byte and the offset stays.
  fail_at(pos_ < text_.size() ? pos_ + 1 : pos_, message);
}

// pos_ is one past the last byte consumed, so after a value this names the value's last byte.
JsonError TextJsonReader::make_error(const std::string& message) const { return error_at(pos_, message); }

void TextJsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Exactly the four characters JSON allows; isspace would also let through vertical tab and
    // form feed.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

void TextJsonReader::enter() {
  // Every successful enter() needs a leave() at the matching bracket, or later siblings would run
  // into the limit.
  if (++depth_ > kMaxDepth) fail_here("recursion limit exceeded");
}

// Consumes the colon after a key when one is due, then the white space before
// the value.
void TextJsonReader::prepare_value() {
  // next_key leaves the colon for this step. The flag is cleared once the colon is consumed, so a
  // second call before the same value, as in take_null followed by read_value, does no harm.
  if (pending_colon_) {
    skip_ws();
    if (peek() < 0) fail_here("EOF while parsing an object");
    if (peek() != ':') fail_peek("expected `:`");
    ++pos_;
    pending_colon_ = false;
  }
  skip_ws();
  if (peek() < 0) fail_here("EOF while parsing a value");
}

void TextJsonReader::expect_literal(std::string_view rest) {
  // The caller has consumed the first letter. What follows the word is not looked at: in "nullx"
  // the x is left for the next separator check or finish() to refuse.
  for (char c : rest) {
    if (peek() < 0) fail_here("EOF while parsing a value");
    if (text_[pos_] != c) fail_peek("expected ident");
    ++pos_;
  }
}

std::string TextJsonReader::parse_string() {
  std::string out;
  parse_string_into(out);
  return out;
}

// Called at the opening quote.
void TextJsonReader::parse_string_into(std::string& out) {
  ++pos_;
  for (;;) {
    if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      // Copies whole UTF-8 sequences and refuses a length of 0, so malformed bytes don't reach the
      // decoded string.
      const std::size_t length = utf8_sequence_length(text_, pos_);
      if (length == 0) fail_peek("invalid unicode code point");
      out.append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
    const char e = text_[pos_];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Entered with pos_ on the "u"; it steps before each digit, so the step after the switch
        // is the one that leaves the escape.
        const auto read_hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            ++pos_;
            if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
            const int h = hex_value(text_[pos_]);
            if (h < 0) fail_peek("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        // pos_ stays on the last digit read, so faults point just after it.
        std::uint32_t cp = read_hex4();
        // The second half of a surrogate pair cannot come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_peek("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '\\') fail_peek("lone leading surrogate in hex escape");
          if (pos_ + 2 >= text_.size() || text_[pos_ + 2] != 'u') fail_peek("unexpected end of hex escape");
          // Lands on the second "u", the position read_hex4 starts from.
          pos_ += 2;
          const std::uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_peek("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: fail_peek("invalid escape");
    }
    ++pos_;
  }
}

// Integers that fit are kept exactly (unsigned when not negative); anything
// else becomes a double, as the document parser does.
Unexpected TextJsonReader::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  bool integral = true;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  // A leading zero stands alone: "012" yields 0 and leaves "12" behind, which the caller's next
  // separator check refuses.
  if (peek() == '0') {
    ++pos_;
  } else if (is_digit(peek())) {
    while (is_digit(peek())) ++pos_;
  } else {
    if (peek() < 0) fail_here("EOF while parsing a value");
    fail_peek("invalid number");
  }
  // A fraction or an exponent makes the number a Float even when its value is whole, as in 1.0 or
  // 1e2.
  if (peek() == '.') {
    integral = false;
    ++pos_;
    if (!is_digit(peek())) {
      if (peek() < 0) fail_here("EOF while parsing a value");
      fail_peek("invalid number");
    }
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek())) {
      if (peek() < 0) fail_here("EOF while parsing a value");
      fail_peek("invalid number");
    }
    while (is_digit(peek())) ++pos_;
  }
  const std::string_view lexeme = text_.substr(start, pos_ - start);
  Unexpected out;
  // Integers out of range fall through to the double below: 18446744073709551615 stays exact,
  // while 18446744073709551616 becomes a rounded double.
  if (integral) {
    if (!negative) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
      if (ec == std::errc() && p == lexeme.data() + lexeme.size()) {
        out.kind = Unexpected::Kind::Unsigned;
        out.unsigned_value = v;
        return out;
      }
    } else {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
      if (ec == std::errc() && p == lexeme.data() + lexeme.size()) {
        if (v >= 0) {  // "-0"
          out.kind = Unexpected::Kind::Unsigned;
          out.unsigned_value = 0;
        } else {
          out.kind = Unexpected::Kind::Signed;
          out.signed_value = v;
        }
        return out;
      }
    }
  }
  const double value = parse_double(std::string(lexeme));
  // Overflow gives infinity, which JSON cannot express, so 1e400 is refused.
  if (!std::isfinite(value)) fail_here("number out of range");
  out.kind = Unexpected::Kind::Float;
  out.float_value = value;
  return out;
}

// At the first byte of a value (white space already skipped).
Unexpected TextJsonReader::parse_scalar_here() {
  // The null and false branches rely on the defaults of Unexpected: kind Null and boolean false.
  Unexpected out;
  const int c = peek();
  switch (c) {
    case '"':
      out.kind = Unexpected::Kind::String;
      parse_string_into(out.text);
      return out;
    case 'n':
      ++pos_;
      expect_literal("ull");
      return out;
    case 't':
      ++pos_;
      expect_literal("rue");
      out.kind = Unexpected::Kind::Bool;
      out.boolean = true;
      return out;
    case 'f':
      ++pos_;
      expect_literal("alse");
      out.kind = Unexpected::Kind::Bool;
      return out;
    // An opening bracket is classified but not consumed; callers use the kind to say what they
    // found in place of a scalar.
    case '[': out.kind = Unexpected::Kind::Sequence; return out;
    case '{': out.kind = Unexpected::Kind::Map; return out;
    default:
      if (c == '-' || is_digit(c)) return parse_number();
      fail_peek("expected value");
  }
}

Unexpected TextJsonReader::next_scalar() {
  prepare_value();
  return parse_scalar_here();
}

bool TextJsonReader::take_null() {
  prepare_value();
  // On false, pos_ rests on the first byte of the value, ready for the typed read that follows. A
  // value starting with "n" is committed to null, so "nil" is an error and not a false.
  if (peek() != 'n') return false;
  ++pos_;
  expect_literal("ull");
  return true;
}

// Parses one whole value; builds it into `out` unless that is null (skipping).
void TextJsonReader::parse_any(json* out) {
  // Skipping runs the same checks as building, so a malformed value under an unknown key is still
  // refused.
  skip_ws();
  if (peek() < 0) fail_here("EOF while parsing a value");
  const int c = peek();
  if (c == '{') {
    ++pos_;
    // The depth is shared with begin_struct and begin_seq, so levels inside this value count on
    // top of the records already open.
    enter();
    if (out) *out = json::object();
    skip_ws();
    // The empty object is settled before the loop, because inside it a closing brace after a comma
    // is a fault.
    if (peek() == '}') {
      ++pos_;
      leave();
      return;
    }
    for (;;) {
      skip_ws();
      if (peek() < 0) fail_here("EOF while parsing an object");
      if (peek() != '"') fail_peek("key must be a string");
      std::string key = parse_string();
      skip_ws();
      if (peek() < 0) fail_here("EOF while parsing an object");
      if (peek() != ':') fail_peek("expected `:`");
      ++pos_;
      if (out) {
        json value;
        parse_any(&value);
        (*out)[key] = std::move(value);  // a repeated key keeps the last value, in the first place
      } else {
        parse_any(nullptr);
      }
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (peek() == '}') fail_peek("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        leave();
        return;
      }
      if (peek() < 0) fail_here("EOF while parsing an object");
      fail_peek("expected `,` or `}`");
    }
  }
  if (c == '[') {
    ++pos_;
    enter();
    if (out) *out = json::array();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      leave();
      return;
    }
    for (;;) {
      // No check for a closing bracket is needed here: the empty list has returned above and a
      // trailing comma is refused below.
      if (out) {
        json value;
        parse_any(&value);
        out->push_back(std::move(value));
      } else {
        parse_any(nullptr);
      }
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (peek() == ']') fail_peek("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        leave();
        return;
      }
      if (peek() < 0) fail_here("EOF while parsing a list");
      fail_peek("expected `,` or `]`");
    }
  }
  // Both brackets were handled above, so this can meet just a scalar or a fault.
  Unexpected scalar = parse_scalar_here();
  if (out) *out = scalar_to_json(std::move(scalar));
}

json TextJsonReader::read_value() {
  prepare_value();
  json out;
  parse_any(&out);
  return out;
}

void TextJsonReader::skip_value() {
  prepare_value();
  parse_any(nullptr);
}

std::size_t TextJsonReader::read_enum(std::span<const std::string_view> names) {
  // Accepts a bare name or an object with that name as its one key and null as its value: "agent"
  // and {"agent":null} both match the first of the SSH method names. The result is a position in
  // names, which the field tables cast to their enum.
  prepare_value();
  if (peek() == '"') return match_variant(parse_string(), names);
  if (peek() != '{') fail_peek("expected value");
  ++pos_;
  enter();
  skip_ws();
  if (peek() < 0) fail_here("EOF while parsing an object");
  if (peek() != '"') fail_peek(peek() == '}' ? "expected value" : "key must be a string");
  const std::size_t index = match_variant(parse_string(), names);
  skip_ws();
  if (peek() < 0) fail_here("EOF while parsing an object");
  if (peek() != ':') fail_peek("expected `:`");
  ++pos_;
  skip_ws();
  // The colon was consumed by hand and pending_colon_ is clear, so next_scalar goes straight to
  // the value.
  const Unexpected value = next_scalar();
  if (value.kind != Unexpected::Kind::Null) fail_here(invalid_type_message(value, "unit"));
  skip_ws();
  if (peek() < 0) fail_here("EOF while parsing an object");
  // A comma fails here as well, so a second member is refused.
  if (peek() != '}') fail_peek("expected value");
  ++pos_;
  leave();
  return index;
}

JsonReader::Shape TextJsonReader::begin_struct(std::string_view expected) {
  prepare_value();
  if (peek() == '{' || peek() == '[') {
    const bool object = peek() == '{';
    ++pos_;
    enter();
    // The second member marks that no key or element has been read yet, so the first one is taken
    // without a comma.
    frames_.push_back({object, true});
    return object ? Shape::Object : Shape::Array;
  }
  // The scalar is parsed before failing, so the message can describe it and a fault inside it is
  // reported first.
  fail_here(invalid_type_message(parse_scalar_here(), expected));
}

void TextJsonReader::begin_seq() {
  prepare_value();
  if (peek() != '[') fail_here(invalid_type_message(parse_scalar_here(), "a sequence"));
  ++pos_;
  enter();
  // Pushed as a non-object frame; next_element and end_array must be used on it until it is
  // closed.
  frames_.push_back({false, true});
}

std::optional<std::string> TextJsonReader::next_key() {
  // Needs an object opened by begin_struct, with the previous key's value already read or skipped;
  // otherwise the separator checks below fail on that value.
  Frame& frame = frames_.back();
  skip_ws();
  if (frame.first) {
    frame.first = false;
  } else if (peek() == ',') {
    ++pos_;
    skip_ws();
    if (peek() == '}') fail_peek("trailing comma");
    if (peek() < 0) fail_here("EOF while parsing a value");
    if (peek() != '"') fail_peek("key must be a string");
  } else if (peek() != '}') {
    if (peek() < 0) fail_here("EOF while parsing an object");
    fail_peek("expected `,` or `}`");
  }
  // The brace is left in place for end_object to consume.
  if (peek() == '}') return std::nullopt;
  if (peek() < 0) fail_here("EOF while parsing an object");
  if (peek() != '"') fail_peek("key must be a string");
  std::string key = parse_string();
  // Deferring the colon lets read_record refuse a duplicate key before a fault in the colon or the
  // value is noticed.
  pending_colon_ = true;
  return key;
}

bool TextJsonReader::next_element() {
  Frame& frame = frames_.back();
  skip_ws();
  if (frame.first) {
    frame.first = false;
    if (peek() < 0) fail_here("EOF while parsing a list");
    // Only the closing bracket is tested: for "[,1]" this returns true and the value read that
    // follows refuses the comma.
    return peek() != ']';
  }
  if (peek() == ']') return false;
  if (peek() == ',') {
    ++pos_;
    skip_ws();
    if (peek() == ']') fail_peek("trailing comma");
    // True even when the text ends after the comma; the next value read then reports the end of
    // the text.
    return true;
  }
  if (peek() < 0) fail_here("EOF while parsing a list");
  fail_peek("expected `,` or `]`");
}

void TextJsonReader::end_object() {
  // Call only after next_key returned nothing, since the byte stepped over is not checked again.
  // Frame and depth are undone together, mirroring begin_struct.
  skip_ws();
  ++pos_;  // the closing brace that next_key stopped at
  frames_.pop_back();
  leave();
}

void TextJsonReader::end_array() {
  // Call only after next_element returned false; read_record keeps to this on each of its array
  // paths.
  skip_ws();
  ++pos_;  // the closing bracket that next_element stopped at
  frames_.pop_back();
  leave();
}

void TextJsonReader::finish() {
  // Call after the outermost value has been read. White space may remain, but "{} x" fails at
  // column 4.
  skip_ws();
  if (pos_ < text_.size()) fail_peek("trailing characters");
}

}  // namespace korvanest::domain::connection
