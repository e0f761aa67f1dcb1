#include "providers/database/mongodb/command/json_batch.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>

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

// ---- writing ---------------------------------------------------------------

// A string with its quotes. Text that is not valid UTF-8 is written by dump
// itself, whose replacement of bad bytes has rules of its own.
void append_string(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t mark = out.size();
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // the bytes from here on go out as they are
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      p = utf8_sequence_end(p, end);
      if (!p) {
        out.resize(mark);
        out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
        return;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
    run = ++p;
  }
  out.append(run, p);
  out += '"';
}

template <class Integer>
void append_integer(std::string& out, Integer v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// As dump: "null" for NaN and the infinities, else the library's own
// shortest form ("1.0", "1e+20"), so the digits are the ones dump writes.
void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

void append_json_text(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: append_integer(out, value.get<json::number_integer_t>()); return;
    case json::value_t::number_unsigned: append_integer(out, value.get<json::number_unsigned_t>()); return;
    case json::value_t::number_float: append_float(out, value.get<double>()); return;
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_json_text(out, *it);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& item : value) {
        if (!first) out += ',';
        first = false;
        append_json_text(out, item);
      }
      out += ']';
      return;
    }
    default:  // binary and discarded values, which no import makes
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

namespace {

// ---- reading ---------------------------------------------------------------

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
      out_.emplace_back(bson_sized_new(256));
      if (!members(out_.back().get(), 1)) return false;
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

  // After '{': the members and the closing '}'.
  bool members(bson_t* doc, std::size_t depth) {
    std::vector<std::string_view>& keys = keys_[depth];
    keys.clear();
    blank();
    if (take('}')) return true;
    do {
      blank();
      std::string_view key;
      bool escaped = false;
      if (!take('"') || !string(key, escaped)) return false;
      if (escaped) key = unescaped_keys_.emplace_back(key);
      if (!key.empty() && key.front() == '$') return false;
      keys.push_back(key);
      blank();
      if (!take(':')) return false;
      blank();
      if (!value(doc, key, depth)) return false;
      blank();
    } while (take(','));
    return take('}') && unique(keys);
  }

  // One value appended to `parent` under `key` (for an array, its index).
  bool value(bson_t* parent, std::string_view key, std::size_t depth) {
    const char* k = key.data();
    const int n = static_cast<int>(key.size());
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        ++p_;
        std::string_view text;
        bool escaped = false;
        return string(text, escaped) && bson_append_utf8(parent, k, n, text.data(), static_cast<int>(text.size()));
      }
      case '{': {
        if (depth == kMaxDepth) return false;
        ++p_;
        bson_t child;
        if (!bson_append_document_begin(parent, k, n, &child)) return false;
        const bool ok = members(&child, depth + 1);
        return bson_append_document_end(parent, &child) && ok;
      }
      case '[': {
        if (depth == kMaxDepth) return false;
        ++p_;
        bson_t child;
        if (!bson_append_array_begin(parent, k, n, &child)) return false;
        const bool ok = items(&child, depth + 1);
        return bson_append_array_end(parent, &child) && ok;
      }
      case 't': return word("true") && bson_append_bool(parent, k, n, true);
      case 'f': return word("false") && bson_append_bool(parent, k, n, false);
      case 'n': return word("null") && bson_append_null(parent, k, n);
      default: return number(parent, k, n);
    }
  }

  // After '[': the items and the closing ']'.
  bool items(bson_t* array, std::size_t depth) {
    blank();
    if (take(']')) return true;
    std::uint32_t index = 0;
    do {
      blank();
      const char* name = nullptr;
      const std::size_t length = bson_uint32_to_string(index++, &name, index_, sizeof index_);
      if (!value(array, std::string_view(name, length), depth)) return false;
      blank();
    } while (take(','));
    return take(']');
  }

  // A JSON number: an integer of up to 18 digits as Int32 or Int64, any
  // other as the nearest double.
  bool number(bson_t* parent, const char* k, int n) {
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
        return bson_append_int32(parent, k, n, static_cast<std::int32_t>(v));
      }
      return bson_append_int64(parent, k, n, v);
    }
    double v = 0;
    const auto r = std::from_chars(start, p_, v);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(v)) return false;
    return bson_append_double(parent, k, n, v);
  }

  // After the opening quote: the text up to and past the closing one, as a
  // view of the input, or of scratch_ when it held escapes.
  bool string(std::string_view& text, bool& escaped) {
    const char* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
      if (!plain_character()) return false;
    }
    if (take('"')) {
      text = std::string_view(start, static_cast<std::size_t>(p_ - start - 1));
      return true;
    }
    escaped = true;
    scratch_.assign(start, p_);
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\') {
        if (!escape()) return false;
        continue;
      }
      const char* from = p_;
      if (!plain_character()) return false;
      scratch_.append(from, p_);
    }
    if (!take('"')) return false;
    text = scratch_;
    return true;
  }

  // Steps over one character that needs no escape: not a control byte, valid UTF-8.
  bool plain_character() {
    const auto c = static_cast<unsigned char>(*p_);
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++p_;
      return true;
    }
    p_ = utf8_sequence_end(p_, end_);
    return p_ != nullptr;
  }

  // One escape into scratch_; NUL and surrogates are the general road's.
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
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
      scratch_ += static_cast<char>(code);
    } else if (code < 0x800) {
      scratch_ += static_cast<char>(0xC0 | code >> 6);
      scratch_ += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      scratch_ += static_cast<char>(0xE0 | code >> 12);
      scratch_ += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      scratch_ += static_cast<char>(0x80 | (code & 0x3F));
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
  std::vector<std::vector<std::string_view>> keys_;  // the keys of the object open at each depth
  std::deque<std::string> unescaped_keys_;           // keys that held escapes, for those lists
  std::string scratch_;                              // the last text that held escapes
  char index_[16] = {};
};

}  // namespace

bool read_plain_json_batch(std::string_view text, std::vector<BsonDocument>& out) {
  BatchReader reader(text, out);
  return reader.batch();
}

}  // namespace korvanest::providers::database::mongodb
