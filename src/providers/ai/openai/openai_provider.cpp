#include "providers/ai/openai/openai_provider.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "providers/ai/ai_errors.hpp"
#include "providers/ai/http/line_framer.hpp"
#include "providers/ai/provider_http.hpp"

namespace korvanest::providers::ai {
namespace {

using http::HttpFailure;
using http::Method;

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += "\n\n";
    out += texts[i];
  }
  return out;
}

std::string openai_result_text(const dai::ToolResultContent& content) {
  if (content.kind == dai::ToolResultContent::Kind::Text) return content.text;
  try {
    return content.value.dump();
  } catch (const json::exception&) {
    return "";
  }
}

void convert_user_blocks(const std::vector<dai::ContentBlock>& blocks, json& out) {
  std::vector<std::string> texts;
  for (const auto& block : blocks) {
    if (const auto* r = std::get_if<dai::ToolResult>(&block)) {
      out.push_back(json{{"role", "tool"}, {"tool_call_id", r->tool_use_id}, {"content", openai_result_text(r->content)}});
    } else if (const auto* t = std::get_if<dai::TextBlock>(&block)) {
      texts.push_back(t->text);
    }
  }
  if (!texts.empty()) out.push_back(json{{"role", "user"}, {"content", join_texts(texts)}});
}

void convert_assistant_blocks(const std::vector<dai::ContentBlock>& blocks, json& out) {
  std::vector<std::string> texts;
  json calls = json::array();
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<dai::TextBlock>(&block)) {
      texts.push_back(t->text);
    } else if (const auto* u = std::get_if<dai::ToolUse>(&block)) {
      calls.push_back(json{{"id", u->id},
                           {"type", "function"},
                           {"function", json{{"name", u->name}, {"arguments", u->input.dump()}}}});
    }
  }
  json message{{"role", "assistant"}, {"content", texts.empty() ? json(nullptr) : json(join_texts(texts))}};
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  out.push_back(std::move(message));
}

std::optional<dai::StopReason> map_finish_reason(std::string_view reason) {
  if (reason == "stop") return dai::StopReason::EndTurn;
  if (reason == "length") return dai::StopReason::MaxTokens;
  if (reason == "tool_calls" || reason == "function_call") return dai::StopReason::ToolUse;
  return std::nullopt;
}

// A non-negative integer member that fits 32 bits (larger ones saturate).
std::optional<std::uint32_t> index_of(const json& element) {
  auto it = element.find("index");
  if (it == element.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return count_member(element, "index");
}

const json* string_at(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

dai::TokenUsage usage_from(const json& usage) {
  return dai::TokenUsage{count_member(usage, "prompt_tokens"), count_member(usage, "completion_tokens"),
                         count_member(usage, "total_tokens")};
}


// What a chunk gives the stream reader when its members are read straight
// from its text: the top-level "id" and, of choices[0], "finish_reason" and
// the delta's "content", each as the parsed document would give it.
struct ChunkText {
  std::optional<std::string> id;
  std::optional<std::string> content;
  std::optional<std::string> finish_reason;
};

enum class ChunkScan {
  Read,       // a well-formed chunk, its members in ChunkText
  Malformed,  // not one JSON value: the line gives nothing
  Structured  // holds "usage" or "tool_calls" values to build (or nests deeply): read it as parser events
};

// Walks a chunk's text once, checking that it is one JSON value as the JSON
// library's parser accepts it (strict grammar, well-formed UTF-8 and
// surrogate pairs, no number that overflows, only white space or a NUL after
// it), and decodes only the strings it keeps. Thousands of chunks a reply
// each carry a few words: the library's lexer copies every token it reads,
// where this costs about a pass over the bytes.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  ChunkScan scan(ChunkText& out) {
    out_ = &out;
    // A byte order mark may open the text, as the library reads it.
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
        return ChunkScan::Malformed;
      p_ += 3;
    }
    if (!value(Slot::Root, 0)) return structured_ ? ChunkScan::Structured : ChunkScan::Malformed;
    skip_space();
    // The library's lexer ends its input at a NUL byte.
    if (p_ != end_ && *p_ != '\0') return ChunkScan::Malformed;
    return ChunkScan::Read;
  }

 private:
  enum class Place { Root, Choices, Choice, Delta, Other };
  enum class Slot { None, Root, Id, Usage, Choices, Choice, Delta, Content, ToolCalls, FinishReason };
  // Deeper than this, the chunk is read by the library's parser (which keeps no call stack).
  static constexpr int kMaxDepth = 64;

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool value(Slot slot, int depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (slot == Slot::Usage || slot == Slot::ToolCalls || depth >= kMaxDepth) return structure();
        Place place = Place::Other;
        if (slot == Slot::Root) place = Place::Root;
        else if (slot == Slot::Choice) place = Place::Choice;
        else if (slot == Slot::Delta) place = Place::Delta;
        return object(place, depth + 1);
      }
      case '[':
        if (slot == Slot::Usage || slot == Slot::ToolCalls || depth >= kMaxDepth) return structure();
        return array(slot == Slot::Choices ? Place::Choices : Place::Other, depth + 1);
      case '"': {
        std::optional<std::string>* target = nullptr;
        if (slot == Slot::Id) target = &out_->id;
        else if (slot == Slot::Content) target = &out_->content;
        else if (slot == Slot::FinishReason) target = &out_->finish_reason;
        if (!target) return string(nullptr);
        std::string text;
        if (!string(&text)) return false;
        *target = std::move(text);
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool structure() {
    structured_ = true;
    return false;
  }

  bool object(Place place, int depth) {
    ++p_;  // {
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view name;
      if (!key(name)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(slot_of_key(place, name), depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // The slot a member's value fills; a later member of the same name replaces
  // what an earlier one gave (and what it held), as in a parsed document.
  Slot slot_of_key(Place place, std::string_view name) {
    switch (place) {
      case Place::Root:
        if (name == "id") {
          out_->id.reset();
          return Slot::Id;
        }
        if (name == "usage") return Slot::Usage;
        if (name == "choices") {
          out_->content.reset();
          out_->finish_reason.reset();
          return Slot::Choices;
        }
        return Slot::None;
      case Place::Choice:
        if (name == "delta") {
          out_->content.reset();
          return Slot::Delta;
        }
        if (name == "finish_reason") {
          out_->finish_reason.reset();
          return Slot::FinishReason;
        }
        return Slot::None;
      case Place::Delta:
        if (name == "content") {
          out_->content.reset();
          return Slot::Content;
        }
        if (name == "tool_calls") return Slot::ToolCalls;
        return Slot::None;
      default: return Slot::None;
    }
  }

  bool array(Place place, int depth) {
    ++p_;  // [
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      const Slot slot = place == Place::Choices && index == 0 ? Slot::Choice : Slot::None;
      if (!value(slot, depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A number by the JSON grammar; a fraction or exponent that overflows a
  // double spoils the chunk, as it does for the library's parser (which
  // takes an integer too large for 64 bits as a double too).
  bool number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool real = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      real = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      real = true;
    }
    // Short integers always fit; anything else is checked.
    if (!real && p_ - start <= 18) return true;
    return finite_number(std::string_view(start, static_cast<std::size_t>(p_ - start)), real);
  }

  static bool finite_number(std::string_view text, bool real) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (!real) {
      const bool negative = *first == '-';
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return true;
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return true;
      }
    }
    double v = 0;
    const auto ec = std::from_chars(first, last, v).ec;
    if (ec == std::errc()) return std::isfinite(v);
    if (ec != std::errc::result_out_of_range) return false;
    // Out of range: too large (refused) or too small (read as zero or a
    // subnormal, accepted), as the decimal exponent of its first significant
    // digit tells.
    const std::string_view digits = text.substr(text[0] == '-' ? 1 : 0);
    const std::size_t e = digits.find_first_of("eE");
    const std::string_view mantissa = digits.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first_digit = mantissa.find_first_of("123456789");
    if (first_digit == std::string_view::npos) return true;
    long exponent = first_digit < point ? static_cast<long>(point - first_digit) - 1
                                        : -static_cast<long>(first_digit - point);
    if (e != std::string_view::npos) {
      std::string_view written = digits.substr(e + 1);
      const bool minus = !written.empty() && written[0] == '-';
      if (!written.empty() && (written[0] == '-' || written[0] == '+')) written.remove_prefix(1);
      long value = 0;
      for (const char c : written) value = std::min(value * 10 + (c - '0'), 1'000'000L);
      exponent += minus ? -value : value;
    }
    return exponent < 0;
  }

  // A string from its opening quote: checked whole, its decoded text
  // appended to `into` when one is given.
  bool string(std::string* into) {
    ++p_;  // "
    for (;;) {
      const char* run = p_;
      skip_plain();
      if (into && p_ != run) into->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(into)) return false;
        continue;
      }
      const char* sequence = p_;
      if (!utf8_sequence()) return false;
      if (into) into->append(sequence, static_cast<std::size_t>(p_ - sequence));
    }
  }

  // Past the bytes a string holds as they are (ASCII from the space up, but
  // the quote and the backslash): eight at a time while whole words of them
  // remain.
  void skip_plain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, sizeof word);
      const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
      if ((word & kHigh) | below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) break;
      p_ += 8;
    }
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
  }

  // A member's name from its opening quote. A name of plain bytes (all names
  // the reader looks for) is the text between its quotes; any other is
  // decoded into key_.
  bool key(std::string_view& name) {
    const char* quote = p_;
    ++p_;
    const char* start = p_;
    skip_plain();
    if (p_ != end_ && *p_ == '"') {
      name = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    p_ = quote;
    key_.clear();
    if (!string(&key_)) return false;
    name = key_;
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms,
  // no surrogates, nothing past U+10FFFF).
  bool utf8_sequence() {
    const auto byte = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
    const std::ptrdiff_t left = end_ - p_;
    const unsigned char b0 = byte(0);
    std::ptrdiff_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(b0, 0xC2, 0xDF)) n = 2;
    else if (b0 == 0xE0) n = 3, lo = 0xA0;
    else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) n = 3;
    else if (b0 == 0xED) n = 3, hi = 0x9F;
    else if (b0 == 0xF0) n = 4, lo = 0x90;
    else if (in(b0, 0xF1, 0xF3)) n = 4;
    else if (b0 == 0xF4) n = 4, hi = 0x8F;
    else return false;
    if (left < n || !in(byte(1), lo, hi)) return false;
    for (std::ptrdiff_t i = 2; i < n; ++i) {
      if (!in(byte(i), 0x80, 0xBF)) return false;
    }
    p_ += n;
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool escape(std::string* into) {
    ++p_;  // backslash
    if (p_ == end_) return false;
    char plain = 0;
    switch (*p_) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    ++p_;
    if (plain) {
      if (into) into->push_back(plain);
      return true;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (into) append_utf8(*into, code);
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  const char* p_;
  const char* end_;
  ChunkText* out_ = nullptr;
  std::string key_;
  bool structured_ = false;
};

// Reads one streamed chunk as parser events and keeps what the stream reader
// uses: the top-level "id", "usage" and, of choices[0], "finish_reason" and
// the delta's "content" and "tool_calls". Other members are passed over
// without building values. A member named twice counts by its last value, as
// it does in a parsed document.
class ChunkReader {
 public:
  std::optional<std::string> id;
  json usage;       // discarded unless an object arrived
  std::optional<std::string> content;
  json tool_calls;  // discarded unless an array arrived
  std::optional<std::string> finish_reason;

  ChunkReader() : usage(json::value_t::discarded), tool_calls(json::value_t::discarded) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v); }
  bool string(json::string_t& v) {
    // Copied, not moved, as keys are.
    if (capture_) return capture_value(json(v));
    switch (slot()) {
      case Slot::Id: id = v; break;
      case Slot::Content: content = v; break;
      case Slot::FinishReason: finish_reason = v; break;
      case Slot::Usage: usage = json(v); break;
      case Slot::ToolCalls: tool_calls = json(v); break;
      default: break;
    }
    advance();
    return true;
  }
  bool binary(json::binary_t&) { return scalar(nullptr); }

  bool start_object(std::size_t) { return open(Role::Object); }
  bool start_array(std::size_t) { return open(Role::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    // Copied, not moved: the parser reuses the string's buffer for the next token.
    if (capture_) {
      capture_key_ = k;
      return true;
    }
    Frame& f = frames_.back();
    f.slot = Slot::None;
    // A later member of the same name replaces what an earlier one gave.
    switch (f.place) {
      case Place::Root:
        if (k == "id") {
          f.slot = Slot::Id;
          id.reset();
        } else if (k == "usage") {
          f.slot = Slot::Usage;
          usage = json(json::value_t::discarded);
        } else if (k == "choices") {
          f.slot = Slot::Choices;
          forget_choice();
        }
        break;
      case Place::Choice:
        if (k == "delta") {
          f.slot = Slot::Delta;
          forget_delta();
        } else if (k == "finish_reason") {
          f.slot = Slot::FinishReason;
          finish_reason.reset();
        }
        break;
      case Place::Delta:
        if (k == "content") {
          f.slot = Slot::Content;
          content.reset();
        } else if (k == "tool_calls") {
          f.slot = Slot::ToolCalls;
          tool_calls = json(json::value_t::discarded);
        }
        break;
      default: break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Role { Object, Array };
  // Where a container stands in the chunk.
  enum class Place { Root, Choices, Choice, Delta, Other };
  // What the value about to arrive is for.
  enum class Slot { None, Root, Id, Usage, Choices, Choice, Delta, Content, ToolCalls, FinishReason };
  struct Frame {
    Role role;
    Place place;
    Slot slot = Slot::None;  // of the member whose key came last
    std::size_t index = 0;
  };

  Slot slot() const {
    if (frames_.empty()) return Slot::Root;
    const Frame& f = frames_.back();
    if (f.place == Place::Choices) return f.index == 0 ? Slot::Choice : Slot::None;
    return f.slot;
  }

  void advance() {
    if (!frames_.empty() && frames_.back().role == Role::Array) ++frames_.back().index;
  }

  void forget_delta() {
    content.reset();
    tool_calls = json(json::value_t::discarded);
  }
  void forget_choice() {
    forget_delta();
    finish_reason.reset();
  }

  template <class V>
  bool scalar(V&& v) {
    if (capture_) return capture_value(json(std::forward<V>(v)));
    switch (slot()) {
      case Slot::Usage: usage = json(std::forward<V>(v)); break;
      case Slot::ToolCalls: tool_calls = json(std::forward<V>(v)); break;
      default: break;  // a non-string id, content or reason counts as none
    }
    advance();
    return true;
  }

  // A container is built only where a value is kept: a chunk opens several
  // that are only walked through, thousands of chunks a reply.
  bool open(Role role) {
    auto container = [role] { return role == Role::Object ? json::object() : json::array(); };
    if (capture_) {
      json* slot_value = place_captured(container());
      stack_.push_back(slot_value);
      return true;
    }
    const Slot s = slot();
    if (s == Slot::Usage || s == Slot::ToolCalls) {
      json& target = s == Slot::Usage ? usage : tool_calls;
      target = container();
      capture_ = true;
      stack_.assign(1, &target);
      return true;
    }
    Place place = Place::Other;
    if (role == Role::Object && s == Slot::Root) place = Place::Root;
    else if (role == Role::Array && s == Slot::Choices) place = Place::Choices;
    else if (role == Role::Object && s == Slot::Choice) place = Place::Choice;
    else if (role == Role::Object && s == Slot::Delta) place = Place::Delta;
    frames_.push_back(Frame{role, place, Slot::None, 0});
    return true;
  }

  bool close() {
    if (capture_) {
      stack_.pop_back();
      if (stack_.empty()) {
        capture_ = false;
        advance();
      }
      return true;
    }
    frames_.pop_back();
    advance();
    return true;
  }

  // Puts a value into the captured container being built and returns it.
  json* place_captured(json value) {
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& member = top[capture_key_];
    member = std::move(value);
    return &member;
  }
  bool capture_value(json value) {
    place_captured(std::move(value));
    return true;
  }

  // The containers walked through, without allocating: the members read lie
  // four deep, and those deeper than the stack holds share one frame that
  // reads as nothing.
  class Frames {
   public:
    bool empty() const { return depth_ == 0; }
    Frame& back() { return depth_ > kHeld ? deep_ : held_[depth_ - 1]; }
    const Frame& back() const { return depth_ > kHeld ? deep_ : held_[depth_ - 1]; }
    void push_back(const Frame& f) {
      if (depth_ < kHeld) held_[depth_] = f;
      else deep_ = Frame{f.role, Place::Other, Slot::None, 0};
      ++depth_;
    }
    void pop_back() { --depth_; }

   private:
    static constexpr std::size_t kHeld = 8;
    std::array<Frame, kHeld> held_{};
    Frame deep_{Role::Object, Place::Other, Slot::None, 0};
    std::size_t depth_ = 0;
  };
  Frames frames_;
  bool capture_ = false;
  std::vector<json*> stack_;
  std::string capture_key_;
};

}  // namespace

json openai_convert_text_messages(const std::vector<dai::ChatMessage>& messages) {
  json out = json::array();
  for (const auto& m : messages) out.push_back(json{{"role", m.role}, {"content", m.content}});
  return out;
}

json openai_convert_messages(const std::vector<dai::ChatMessage>& messages) {
  json out = json::array();
  for (const auto& m : messages) {
    if (!m.blocks || (m.role != "user" && m.role != "assistant")) {
      out.push_back(json{{"role", m.role}, {"content", m.content}});
    } else if (m.role == "user") {
      convert_user_blocks(*m.blocks, out);
    } else {
      convert_assistant_blocks(*m.blocks, out);
    }
  }
  return out;
}

json openai_build_request_body(const std::string& model, json messages, std::optional<std::uint32_t> max_tokens,
                               const std::vector<dai::ToolDefinition>& tools) {
  json body{{"model", model}, {"messages", std::move(messages)}, {"stream", true}};
  if (max_tokens) body["max_tokens"] = *max_tokens;
  if (!tools.empty()) {
    json list = json::array();
    for (const auto& t : tools) {
      list.push_back(json{{"type", "function"},
                          {"function", json{{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}}}});
    }
    body["tools"] = std::move(list);
  }
  return body;
}

// --- the stream reader

bool OpenAiSseParser::handle_line(std::string_view line) {
  if (finished_) return false;
  if (line.rfind("data: ", 0) != 0) return true;
  const std::string_view payload = http::trim_unicode_space(line.substr(6));
  if (payload == "[DONE]") {
    finish();
    return false;
  }
  // One chunk per line, thousands a reply: read straight from the text when
  // it carries only strings to keep, else as parser events, keeping only the
  // members used (a line that does not parse is skipped whole).
  ChunkText text;
  switch (ChunkScanner(payload).scan(text)) {
    case ChunkScan::Malformed: return true;
    case ChunkScan::Read:
      if (!message_id_ && text.id) message_id_ = std::move(*text.id);
      if (text.content && !text.content->empty()) sink_(dai::TextDelta{std::move(*text.content)});
      if (text.finish_reason) stop_reason_ = map_finish_reason(*text.finish_reason);
      return true;
    case ChunkScan::Structured: break;
  }
  ChunkReader reader;
  if (!json::sax_parse(payload.begin(), payload.end(), &reader)) return true;
  if (!message_id_ && reader.id) message_id_ = std::move(*reader.id);
  if (reader.usage.is_object()) usage_ = usage_from(reader.usage);
  if (reader.content && !reader.content->empty()) sink_(dai::TextDelta{std::move(*reader.content)});
  if (reader.tool_calls.is_array()) {
    for (const auto& element : reader.tool_calls) handle_tool_call(element);
  }
  if (reader.finish_reason) stop_reason_ = map_finish_reason(*reader.finish_reason);
  return true;
}

void OpenAiSseParser::handle_tool_call(const json& element) {
  if (!element.is_object()) return;
  const auto index = index_of(element);
  if (!index) return;
  PendingToolCall* call = nullptr;
  for (auto& p : pending_) {
    if (p.index == *index) call = &p;
  }
  if (!call) {
    pending_.push_back(PendingToolCall{{}, {}, {}, *index, false});
    call = &pending_.back();
  }
  if (const json* id = string_at(element, "id"); id && call->id.empty()) call->id = id->get<std::string>();
  const json* fragment = nullptr;
  auto function = element.find("function");
  if (function != element.end() && function->is_object()) {
    if (const json* name = string_at(*function, "name"); name && call->name.empty()) call->name = name->get<std::string>();
    fragment = string_at(*function, "arguments");
    if (fragment) call->arguments += fragment->get_ref<const std::string&>();
  }
  if (!call->started && !call->id.empty() && !call->name.empty()) {
    call->started = true;
    sink_(dai::ToolUseStart{call->id, call->name});
  }
  if (fragment && !fragment->get_ref<const std::string&>().empty()) {
    sink_(dai::ToolUseInputDelta{call->id, fragment->get<std::string>()});
  }
}

void OpenAiSseParser::finish() {
  if (finished_) return;
  finished_ = true;
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const PendingToolCall& a, const PendingToolCall& b) { return a.index < b.index; });
  for (auto& call : pending_) {
    if (call.id.empty() && call.name.empty() && call.arguments.empty()) continue;
    json input = json::object();
    if (!call.arguments.empty()) {
      json parsed = json::parse(call.arguments, nullptr, false);
      if (!parsed.is_discarded()) input = std::move(parsed);
    }
    sink_(dai::ToolUseComplete{call.id, call.name, std::move(input)});
  }
  sink_(dai::Done{message_id_.value_or(""), usage_, stop_reason_});
}

Task<void> openai_read_sse_stream(const http::HttpClient& client, std::string url, std::string bearer,
                                  http::HeaderPairs extra_headers, json body, dai::StreamEventSink sink) {
  auto request = client.request(Method::Post, std::move(url));
  request.header("Authorization", bearer).header("Content-Type", "application/json");
  for (const auto& [name, value] : extra_headers) request.header(name, value);
  request.json_body(body);
  OpenAiSseParser parser(sink);
  LineHandler handler = [&parser](std::string_view line) { return parser.handle_line(line); };
  auto rest = co_await stream_lines(client, std::move(request), std::move(handler));
  // The body ended without "[DONE]": an unterminated last line is dropped.
  if (rest) parser.finish();
}

// --- the operations

Task<void> OpenAiCompatibleProvider::stream_chat(std::vector<dai::ChatMessage> messages, std::string model,
                                                 std::optional<std::uint32_t> max_tokens,
                                                 dai::StreamEventSink sink) const {
  json body = openai_build_request_body(model, openai_convert_text_messages(messages), max_tokens, {});
  co_await openai_read_sse_stream(client_, base_url_ + "/chat/completions", "Bearer " + api_key_, {},
                                  std::move(body), std::move(sink));
}

Task<void> OpenAiCompatibleProvider::stream_chat_with_tools(std::vector<dai::ChatMessage> messages, std::string model,
                                                            std::optional<std::uint32_t> max_tokens,
                                                            std::vector<dai::ToolDefinition> tools,
                                                            dai::StreamEventSink sink) const {
  json body = openai_build_request_body(model, openai_convert_messages(messages), max_tokens, tools);
  co_await openai_read_sse_stream(client_, base_url_ + "/chat/completions", "Bearer " + api_key_, {},
                                  std::move(body), std::move(sink));
}

Task<dai::CompletionResult> OpenAiCompatibleProvider::complete(std::vector<dai::ChatMessage> messages,
                                                               std::string model,
                                                               std::optional<std::uint32_t> max_tokens) const {
  json body{{"model", model}, {"messages", openai_convert_text_messages(messages)}};
  if (max_tokens) body["max_tokens"] = *max_tokens;
  auto request = client_.request(Method::Post, base_url_ + "/chat/completions");
  request.header("Authorization", "Bearer " + api_key_).header("Content-Type", "application/json").json_body(body);
  auto response = co_await send_or_fail(client_, std::move(request));
  if (response.status() == 401) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_002, "Authentication failed: " + text);
  }
  if (!response.is_success()) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_003, "Request failed (" + http::status_text(response.status()) + "): " + text);
  }
  const json reply = co_await body_json_or_fail(response);
  dai::CompletionResult result;
  result.model = model;
  if (reply.is_object()) {
    auto choices = reply.find("choices");
    if (choices != reply.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      auto message = (*choices)[0].find("message");
      if (message != (*choices)[0].end()) {
        if (const json* content = string_at(*message, "content")) result.content = content->get<std::string>();
      }
    }
    if (auto usage = reply.find("usage"); usage != reply.end()) result.usage = usage_from(*usage);
  }
  co_return result;
}

Task<std::vector<std::string>> OpenAiCompatibleProvider::list_models() const {
  auto request = client_.request(Method::Get, base_url_ + "/models");
  request.header("Authorization", "Bearer " + api_key_);
  auto response = co_await send_or_fail(client_, std::move(request));
  if (!response.is_success()) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_003, "Failed to list models: " + text);
  }
  const json reply = co_await body_json_or_fail(response);
  std::vector<std::string> out;
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end() && data->is_array()) {
      for (const auto& model : *data) {
        if (const json* id = string_at(model, "id")) out.push_back(id->get<std::string>());
      }
    }
  }
  co_return out;
}

Task<dai::ProviderTestResult> OpenAiCompatibleProvider::check_connection() const {
  const auto start = std::chrono::steady_clock::now();
  auto request = client_.request(Method::Get, base_url_ + "/models");
  request.header("Authorization", "Bearer " + api_key_);
  dai::ProviderTestResult result;
  std::optional<http::HttpResponse> response;
  try {
    response.emplace(co_await client_.send(std::move(request)));
  } catch (const HttpFailure& e) {
    result.error = e.what();
  }
  result.response_time_ms = dai::elapsed_ms(start);
  if (!response) co_return result;
  if (response->is_success()) {
    result.success = true;
    co_return result;
  }
  const std::string text = co_await body_text_or_empty(*response);
  result.error = first_chars("HTTP " + http::status_text(response->status()) + ": " + text, 200);
  co_return result;
}

}  // namespace korvanest::providers::ai
