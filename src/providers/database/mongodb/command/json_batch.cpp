#include "providers/database/mongodb/command/json_batch.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <type_traits>

namespace korvanest::providers::database::mongodb {

namespace {

using json = nlohmann::ordered_json;

// The end of the well-formed UTF-8 sequence of two to four bytes at `p` (no
// overlong forms, no surrogates, nothing past U+10FFFF: what both the JSON
// reader and the writer's decoder accept), or nullptr.
const char* utf8_sequence_end(const char* p, const char* end) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    return p + i < end && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return in(1, 0x80, 0xBF) ? p + 2 : nullptr;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? p + 3 : nullptr;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? p + 4 : nullptr;
  }
  return nullptr;
}

// What a byte inside a string asks for: 0 nothing, 1 an escape (a control
// byte, '"', '\'), 2 a check as the lead byte of a UTF-8 sequence.
constexpr std::array<std::uint8_t, 256> kStringBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}();

std::uint8_t kind_of(char c) { return kStringBytes[static_cast<unsigned char>(c)]; }

// A growing byte buffer whose small appends stay inline: the texts and
// documents are written a byte or a few at a time, where std::string's
// appends each cost a call.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  std::size_t size() const { return size_; }
  const char* data() const { return data_.get(); }
  char& operator[](std::size_t i) { return data_[i]; }
  void clear() { size_ = 0; }
  void resize(std::size_t n) {
    if (n > capacity_) enlarge(n);
    size_ = n;
  }
  char* grow(std::size_t n) {
    if (n > capacity_ - size_) enlarge(size_ + n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void put(char c) { *grow(1) = c; }
  void put(const char* p, std::size_t n) {
    if (n > 0) std::memcpy(grow(n), p, n);
  }
  void put(std::string_view s) { put(s.data(), s.size()); }

 private:
  [[gnu::noinline]] void enlarge(std::size_t needed) {
    const std::size_t capacity = std::max(needed, capacity_ * 2 + 256);
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(larger.get(), data_.get(), size_);
    data_ = std::move(larger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// ---- writing ---------------------------------------------------------------

void append_escape(Bytes& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.put("\\\""); return;
    case '\\': out.put("\\\\"); return;
    case '\b': out.put("\\b"); return;
    case '\t': out.put("\\t"); return;
    case '\n': out.put("\\n"); return;
    case '\f': out.put("\\f"); return;
    case '\r': out.put("\\r"); return;
    default: {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.put(escaped, sizeof escaped);
    }
  }
}

// A string with its quotes. Text that is not valid UTF-8 is written by dump
// itself, whose replacement of bad bytes has rules of its own.
void batch_append_string(Bytes& out, const std::string& s) {
  const std::size_t mark = out.size();
  out.put('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // the bytes from here on go out as they are
  for (;;) {
    while (p < end && kind_of(*p) == 0) ++p;
    if (p == end) break;
    if (kind_of(*p) == 2) {
      p = utf8_sequence_end(p, end);
      if (!p) {
        out.resize(mark);
        out.put(json(s).dump(-1, ' ', false, json::error_handler_t::replace));
        return;
      }
      continue;
    }
    out.put(run, static_cast<std::size_t>(p - run));
    append_escape(out, static_cast<unsigned char>(*p));
    run = ++p;
  }
  out.put(run, static_cast<std::size_t>(p - run));
  out.put('"');
}

template <class Integer>
void append_integer(Bytes& out, Integer v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.put(buf, static_cast<std::size_t>(r.ptr - buf));
}

// As dump: "null" for NaN and the infinities, else the library's own
// shortest form ("1.0", "1e+20"), so the digits are the ones dump writes.
void append_float(Bytes& out, double v) {
  if (!std::isfinite(v)) {
    out.put("null");
    return;
  }
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.put(buf, static_cast<std::size_t>(end - buf));
}

void append_value(Bytes& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out.put("null"); return;
    case json::value_t::boolean: out.put(value.get<bool>() ? "true" : "false"); return;
    case json::value_t::number_integer: append_integer(out, value.get<json::number_integer_t>()); return;
    case json::value_t::number_unsigned: append_integer(out, value.get<json::number_unsigned_t>()); return;
    case json::value_t::number_float: append_float(out, value.get<double>()); return;
    case json::value_t::string: batch_append_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::object: {
      // The members themselves: the library's iterators cost more than the writing.
      const auto& members = value.get_ref<const json::object_t&>();
      out.put('{');
      for (auto it = members.begin(); it != members.end(); ++it) {
        if (it != members.begin()) out.put(',');
        batch_append_string(out, it->first);
        out.put(':');
        append_value(out, it->second);
      }
      out.put('}');
      return;
    }
    case json::value_t::array: {
      const auto& items = value.get_ref<const json::array_t&>();
      out.put('[');
      for (auto it = items.begin(); it != items.end(); ++it) {
        if (it != items.begin()) out.put(',');
        append_value(out, *it);
      }
      out.put(']');
      return;
    }
    default:  // binary and discarded values, which no import makes
      out.put(value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

}  // namespace

std::string json_array_text(const std::vector<json>& items) {
  Bytes text;
  text.put('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text.put(',');
    append_value(text, items[i]);
  }
  text.put(']');
  return std::string(text.data(), text.size());
}

namespace {

// ---- reading ---------------------------------------------------------------

// BSON element types, as libbson's appends write them.
enum : char {
  kDouble = 0x01,
  kUtf8 = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBool = 0x08,
  kNull = 0x0A,
  kInt32 = 0x10,
  kInt64 = 0x12,
};

// Writes each document's BSON bytes itself, element by element as libbson's
// appends would lay them out, and hands the finished bytes to libbson once.
class BatchReader {
 public:
  static constexpr std::size_t kMaxDepth = 64;

  BatchReader(std::string_view text, std::vector<BsonDocument>& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out), keys_(kMaxDepth + 1) {}

  bool batch() {
    blank();
    if (!take('[')) return false;
    blank();
    if (at(']')) return false;  // no documents: the general road's to judge
    do {
      blank();
      if (!take('{')) return false;
      bytes_.clear();
      if (!document(1)) return false;
      bson_t* made = bson_new_from_data(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size());
      if (!made) return false;
      out_.emplace_back(made);
      blank();
    } while (take(','));
    if (!take(']')) return false;
    blank();
    return p_ == end_;
  }

 private:
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  void blank() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  static bool digit(const char* p, const char* end) { return p < end && *p >= '0' && *p <= '9'; }

  // ---- bytes

  void element(char type, std::string_view key) {
    bytes_.put(type);
    bytes_.put(key);
    bytes_.put('\0');
  }
  template <class Integer>
  void little_endian(Integer v) {
    auto u = static_cast<std::make_unsigned_t<Integer>>(v);
    char* at = bytes_.grow(sizeof u);
    for (std::size_t i = 0; i < sizeof u; ++i, u >>= 8) at[i] = static_cast<char>(u & 0xFF);
  }
  void length_at(std::size_t at, std::size_t length) {
    for (std::size_t i = 0; i < 4; ++i, length >>= 8) bytes_[at + i] = static_cast<char>(length & 0xFF);
  }
  // Ends the document or array whose length field is at `start`.
  bool close(std::size_t start) {
    bytes_.put('\0');
    const std::size_t length = bytes_.size() - start;
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    length_at(start, length);
    return true;
  }

  // ---- structure

  // After '{': the members and the closing '}'.
  bool document(std::size_t depth) {
    std::vector<std::string_view>& keys = keys_[depth];
    keys.clear();
    const std::size_t start = bytes_.size();
    bytes_.grow(4);
    blank();
    if (!take('}')) {
      do {
        blank();
        std::string_view key;
        if (!take('"') || !key_text(key)) return false;
        if (!key.empty() && key.front() == '$') return false;
        keys.push_back(key);
        blank();
        if (!take(':')) return false;
        blank();
        if (!value(key, depth)) return false;
        blank();
      } while (take(','));
      if (!take('}') || !unique(keys)) return false;
    }
    return close(start);
  }

  // After '[': the items and the closing ']'.
  bool array(std::size_t depth) {
    const std::size_t start = bytes_.size();
    bytes_.grow(4);
    blank();
    if (!take(']')) {
      std::uint32_t index = 0;
      do {
        blank();
        const char* name = nullptr;
        const std::size_t length = bson_uint32_to_string(index++, &name, index_, sizeof index_);
        if (!value(std::string_view(name, length), depth)) return false;
        blank();
      } while (take(','));
      if (!take(']')) return false;
    }
    return close(start);
  }

  // One value as the element `key` of the open document or array.
  bool value(std::string_view key, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        ++p_;
        element(kUtf8, key);
        const std::size_t at = bytes_.size();
        bytes_.grow(4);
        if (!string_into(bytes_)) return false;
        bytes_.put('\0');
        length_at(at, bytes_.size() - at - 4);
        return true;
      }
      case '{':
      case '[': {
        if (depth == kMaxDepth) return false;
        const bool is_array = *p_++ == '[';
        element(is_array ? kArray : kDocument, key);
        return is_array ? array(depth + 1) : document(depth + 1);
      }
      case 't':
      case 'f': {
        const bool v = *p_ == 't';
        if (!word(v ? "true" : "false")) return false;
        element(kBool, key);
        bytes_.put(static_cast<char>(v ? 1 : 0));
        return true;
      }
      case 'n':
        if (!word("null")) return false;
        element(kNull, key);
        return true;
      default: return number(key);
    }
  }

  // A JSON number: an integer of up to 18 digits as Int32 or Int64, any
  // other as the nearest double.
  bool number(std::string_view key) {
    const char* start = p_;
    const bool negative = take('-');
    if (!digit(p_, end_)) return false;
    if (!take('0')) {
      while (digit(p_, end_)) ++p_;
    }
    const char* integer_end = p_;
    bool fraction = false;
    if (at('.')) {
      ++p_;
      if (!digit(p_, end_)) return false;
      while (digit(p_, end_)) ++p_;
      fraction = true;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digit(p_, end_)) return false;
      while (digit(p_, end_)) ++p_;
      fraction = true;
    }
    if (!fraction) {
      if (integer_end - start - (negative ? 1 : 0) > 18) return false;
      std::int64_t v = 0;
      for (const char* d = start + (negative ? 1 : 0); d < integer_end; ++d) v = v * 10 + (*d - '0');
      if (negative) v = -v;
      if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
        element(kInt32, key);
        little_endian(static_cast<std::int32_t>(v));
      } else {
        element(kInt64, key);
        little_endian(v);
      }
      return true;
    }
    double v = 0;
    const auto r = std::from_chars(start, p_, v);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(v)) return false;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    element(kDouble, key);
    little_endian(bits);
    return true;
  }

  // ---- text

  // Steps over the characters that need no escape, up to a quote or a
  // backslash; false at a control byte or bad UTF-8.
  bool plain_run() {
    for (;;) {
      while (p_ < end_ && kind_of(*p_) == 0) ++p_;
      if (p_ == end_ || kind_of(*p_) == 1) return p_ == end_ || *p_ == '"' || *p_ == '\\';
      p_ = utf8_sequence_end(p_, end_);
      if (!p_) return false;
    }
  }

  // After the opening quote: the text, escapes undone, onto `to`, and past
  // the closing quote.
  bool string_into(Bytes& to) {
    for (;;) {
      const char* from = p_;
      if (!plain_run()) return false;
      to.put(from, static_cast<std::size_t>(p_ - from));
      if (take('"')) return true;
      if (!at('\\') || !escape(to)) return false;
    }
  }

  // A key after its opening quote: a view of the input, or of a copy of its
  // own when it held escapes.
  bool key_text(std::string_view& key) {
    const char* from = p_;
    if (!plain_run()) return false;
    if (take('"')) {
      key = std::string_view(from, static_cast<std::size_t>(p_ - from - 1));
      return true;
    }
    key_bytes_.clear();
    key_bytes_.put(from, static_cast<std::size_t>(p_ - from));
    if (!at('\\') || !escape(key_bytes_) || !string_into(key_bytes_)) return false;
    key = unescaped_keys_.emplace_back(key_bytes_.data(), key_bytes_.size());
    return true;
  }

  // One escape, at its backslash, onto `to`; NUL and surrogates are the
  // general road's.
  bool escape(Bytes& to) {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': to.put('"'); return true;
      case '\\': to.put('\\'); return true;
      case '/': to.put('/'); return true;
      case 'b': to.put('\b'); return true;
      case 'f': to.put('\f'); return true;
      case 'n': to.put('\n'); return true;
      case 'r': to.put('\r'); return true;
      case 't': to.put('\t'); return true;
      case 'u': break;
      default: return false;
    }
    if (end_ - p_ < 4) return false;
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return false;
      code = code << 4 | static_cast<unsigned>(d);
    }
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code < 0x80) {
      to.put(static_cast<char>(code));
    } else if (code < 0x800) {
      to.put(static_cast<char>(0xC0 | code >> 6));
      to.put(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      to.put(static_cast<char>(0xE0 | code >> 12));
      to.put(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      to.put(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return true;
  }

  // A key given twice needs its first place and its last value: not ours.
  static bool unique(const std::vector<std::string_view>& keys) {
    const std::size_t n = keys.size();
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (keys[i] == keys[j]) return false;
        }
      }
      return true;
    }
    std::vector<std::string_view> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  }

  const char* p_;
  const char* const end_;
  std::vector<BsonDocument>& out_;
  Bytes bytes_;                                      // the document being read, as BSON
  Bytes key_bytes_;                                  // a key with escapes, as it is read
  std::vector<std::vector<std::string_view>> keys_;  // the keys of the object open at each depth
  std::deque<std::string> unescaped_keys_;           // keys that held escapes, for those lists
  char index_[16] = {};
};

}  // namespace

bool read_plain_json_batch(std::string_view text, std::vector<BsonDocument>& out) {
  BatchReader reader(text, out);
  return reader.batch();
}

}  // namespace korvanest::providers::database::mongodb
