/*
 * Reads a JSON document from a byte source one item at a time, so that only the current item's
 * text and one piece of input are held. next_text finds where an item ends by following strings
 * and bracket depth, without checking the grammar inside. next then parses that text through
 * ItemBuilder and keeps the original spelling of inexact numbers, while skip merely validates it.
 * Both advance the same position, so a counting pass and a reading pass each need their own
 * reader.
 */
#include "services/import/json_items.hpp"

#include <algorithm>

#include "support/app_error.hpp"
#include "support/utf8.hpp"

namespace korvanest::services::import {
namespace {

[[noreturn]] void shape_error() {
  throw AppError::from_message(ErrorCode::IMPORT_003, "JSON must be an array of objects or a single object");
}

[[noreturn]] void parse_error(const std::string& detail) {
  throw AppError::from_message(ErrorCode::IMPORT_003, "Failed to parse JSON: " + detail);
}

// The UTF-8 check comes first so that bad bytes are reported as a read failure (IMPORT_002) and
// not as a syntax error (IMPORT_003).
json parse_item(const std::string& text, std::uint64_t index) {
  if (!is_valid_utf8(text)) {
    throw AppError::from_message(ErrorCode::IMPORT_002, "Failed to read JSON file: stream did not contain valid UTF-8");
  }
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    parse_error("item " + std::to_string(index) + ": " + e.what());
  }
}

// Builds the value json::parse gives (a repeated key keeps its first place
// and its last value) and notes the members of the top-level object whose
// number the double does not write back as written.
class ItemBuilder {
 public:
  // Holds references to both arguments, so they must outlive the parse.
  ItemBuilder(json& root, std::vector<std::pair<std::string, std::string>>& texts) : root_(root), texts_(texts) {}
  // Top-level members with an inexact number nested in them.
  std::vector<std::string> nested_inexact;

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return put(v) != nullptr; }
  // The test compares spellings, not values: 0.1 dumps as 0.1 and passes, while 1.10 dumps as 1.1
  // and is noted. An integer too large for 64 bits arrives here as well. At depth 1 the number's
  // own text is kept; deeper down just the enclosing top-level member is noted, once for a run of
  // numbers in it.
  bool number_float(json::number_float_t v, const std::string& written) {
    if (json(v).dump() != written) {
      if (stack_.size() == 1) texts_.emplace_back(key_, written);
      else if (stack_.size() > 1 && (nested_inexact.empty() || nested_inexact.back() != member_)) {
        nested_inexact.push_back(member_);
      }
    }
    return put(v) != nullptr;
  }
  bool string(std::string& v) { return put(std::move(v)) != nullptr; }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    stack_.push_back(put(json::object()));
    return true;
  }
  bool key(std::string& k) {
    // Nested keys overwrite key_, so the top-level name is kept apart for number_float.
    if (stack_.size() == 1) member_ = k;
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(put(json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false ends sax_parse with false; next then reads the reason through error().
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // Places a value in the innermost open container, or as the root, and returns its address for
  // stack_. Appending may move the siblings inside that container, but those are already closed;
  // the open ancestors stay where they are, so the stored pointers hold.
  json* put(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  json& root_;
  std::vector<std::pair<std::string, std::string>>& texts_;
  std::vector<json*> stack_;  // the open containers; only the innermost grows
  std::string key_;
  std::string member_;  // the top-level member being read
  std::string error_;
};

std::size_t skip_blank(const std::string& t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the string literal starting at i (its opening quote).
std::size_t string_end(const std::string& t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    // Skips the escaped character, so in "a\"b" the inner quote is passed over and the result is
    // 6, one past the closing quote.
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// The end of the value starting at i.
std::size_t value_end(const std::string& t, std::size_t i) {
  // Bracket kinds need no matching because the text is valid JSON. For [1,[2]],"x" the depth runs
  // 1, 2, 1, 0 and the result is 7, the comma's index.
  int depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      if (depth == 0) return i;
      continue;
    }
    if (depth == 0 && (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return i;
}

// The texts of the named members of a top-level object (the text is valid
// JSON already); a repeated member keeps its last text, as the value does.
std::vector<std::pair<std::string, std::string>> member_texts(const std::string& t,
                                                              const std::vector<std::string>& wanted) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = skip_blank(t, 0);
  if (i >= t.size() || t[i] != '{') return out;
  i = skip_blank(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t key_end = string_end(t, i);
    // Parsing the key decodes its escapes, so it compares equal to the decoded names in wanted.
    const std::string key = json::parse(t.substr(i, key_end - i)).get<std::string>();
    i = skip_blank(t, key_end);
    if (i >= t.size() || t[i] != ':') break;
    i = skip_blank(t, i + 1);
    const std::size_t end = value_end(t, i);
    if (std::find(wanted.begin(), wanted.end(), key) != wanted.end()) {
      auto at = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
      if (at == out.end()) out.emplace_back(key, t.substr(i, end - i));
      else at->second = t.substr(i, end - i);
    }
    i = skip_blank(t, end);
    if (i < t.size() && t[i] == ',') i = skip_blank(t, i + 1);
  }
  return out;
}

}  // namespace

JsonItemReader::JsonItemReader(Source source) : source_(std::move(source)) {
  // A UTF-8 byte-order mark is not part of the document.
  if (peek() == 0xEF) {
    get();
    if (get() != 0xBB || get() != 0xBF) syntax("unexpected byte at the start");
  }
  skip_space();
  const int c = peek();
  if (c == '[') {
    get();
    array_ = true;
    return;
  }
  // The brace stays unread, because next_text must take it as part of the item.
  if (c == '{') return;
  if (c < 0) parse_error("the file is empty");
  // Some other value: tell a well-formed scalar from text that is no JSON.
  std::string rest;
  for (int b = get(); b >= 0; b = get()) rest.push_back(static_cast<char>(b));
  // A valid scalar such as 42 gets the shape error; for anything else parse_item throws with the
  // parser's reason.
  if (json::accept(rest)) shape_error();
  parse_item(rest, 1);
  shape_error();
}

// Returns the next byte without consuming it, or -1 at the end. The cast keeps bytes from 0x80 up
// from turning negative and passing for the end. Bytes delivered along with the source's false are
// still served.
int JsonItemReader::peek() {
  while (pos_ >= buffer_.size()) {
    if (done_) return -1;
    buffer_.clear();
    pos_ = 0;
    if (!source_(buffer_)) {
      done_ = true;
      if (buffer_.empty()) return -1;
    }
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

int JsonItemReader::get() {
  const int c = peek();
  if (c >= 0) {
    ++pos_;
    ++offset_;
  }
  return c;
}

void JsonItemReader::skip_space() {
  for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) get();
}

void JsonItemReader::syntax(const std::string& what) const {
  parse_error(what + " at byte " + std::to_string(offset_));
}

// Cuts out the next item's text, or returns false at the end. For [{"a":1},{"a":2}] the first call
// starts at the brace, the second consumes the comma, and the third consumes the bracket and
// checks that only blanks follow.
bool JsonItemReader::next_text(std::string& text) {
  text.clear();
  if (finished_) return false;
  skip_space();
  if (array_) {
    if (first_) {
      first_ = false;
      if (peek() == ']') {
        get();
        finished_ = true;
      }
    } else {
      const int c = get();
      if (c == ']') {
        finished_ = true;
      } else if (c != ',') {
        syntax("expected ',' or ']'");
      }
      skip_space();
    }
    if (finished_) {
      skip_space();
      if (peek() >= 0) syntax("trailing characters");
      return false;
    }
  } else if (!first_) {
    skip_space();
    if (peek() >= 0) syntax("trailing characters");
    finished_ = true;
    return false;
  } else {
    first_ = false;
  }
  // One value: up to the end of its brackets, or of a scalar.
  int depth = 0;
  bool in_string = false;
  for (;;) {
    const int c = peek();
    if (c < 0) {
      // A scalar may end with the input; if the array's bracket is missing, the next call fails on
      // the separator.
      if (in_string || depth > 0) syntax("unexpected end of the file");
      break;
    }
    if (in_string) {
      get();
      text.push_back(static_cast<char>(c));
      if (c == '\\') {
        const int e = get();
        if (e < 0) syntax("unexpected end of the file");
        text.push_back(static_cast<char>(e));
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) break;
      }
      continue;
    }
    // The delimiter is left unread, since the next call expects to consume it.
    if (depth == 0 && !text.empty() && (c == ',' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      break;
    }
    if (depth == 0 && text.empty() && (c == ',' || c == ']')) syntax("expected a value");
    get();
    text.push_back(static_cast<char>(c));
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth < 0) syntax("unbalanced brackets");
      if (depth == 0) break;
    }
  }
  // Counted before parsing, so error messages number the items from 1.
  ++count_;
  return true;
}

bool JsonItemReader::next(json& item) {
  std::string text;
  if (!next_text(text)) return false;
  if (!is_valid_utf8(text)) {
    throw AppError::from_message(ErrorCode::IMPORT_002, "Failed to read JSON file: stream did not contain valid UTF-8");
  }
  // The kept texts belong to the current item alone; leftovers would be applied to the next row.
  number_texts_.clear();
  document_texts_.clear();
  item = json();
  ItemBuilder builder(item, number_texts_);
  if (!json::sax_parse(text, &builder)) parse_error("item " + std::to_string(count_) + ": " + builder.error());
  // The second scan runs just for items that need it, and after a successful parse, because
  // member_texts relies on valid JSON. With {"doc":{"p":2.50}} it keeps {"p":2.50} under doc.
  if (!builder.nested_inexact.empty()) document_texts_ = member_texts(text, builder.nested_inexact);
  return true;
}

bool JsonItemReader::skip() {
  std::string text;
  if (!next_text(text)) return false;
  if (!is_valid_utf8(text)) {
    throw AppError::from_message(ErrorCode::IMPORT_002, "Failed to read JSON file: stream did not contain valid UTF-8");
  }
  // accept builds no value, which keeps counting cheap; the full parse is for a refused text, to
  // throw with its reason.
  if (!json::accept(text)) parse_item(text, count_);
  return true;
}

}  // namespace korvanest::services::import
