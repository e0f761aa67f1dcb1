// Compact JSON writing for the typed records: no white space, keys in the
// order written, strings escaped as JSON requires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.hpp"

namespace korvanest::domain::connection {

// Escapes `"`, `\` and control characters (\b \f \n \r \t, else \u00XX);
// other characters are written as they are. Bytes that are not UTF-8 are
// written as U+FFFD, so the writer never fails.
void write_json_string(std::string& out, std::string_view text);
// A free-form value as it is held (object key order included).
void write_json_value(std::string& out, const json& value);

// Writes the members of one object, each with a single "," before it.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the key and the colon; the caller writes the value into out().
  std::string& key(std::string_view name);
  // Writes only the separator; the caller writes a whole "key":value member.
  std::string& entry();
  std::string& out() { return out_; }
  void close() { out_ += '}'; }

  void text(std::string_view name, std::string_view value);
  void boolean(std::string_view name, bool value);
  void unsigned_number(std::string_view name, std::uint64_t value);
  void signed_number(std::string_view name, std::int64_t value);
  void value(std::string_view name, const json& value);
  void text_list(std::string_view name, const std::vector<std::string>& values);

  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  void optional_boolean(std::string_view name, const std::optional<bool>& value) {
    if (value) boolean(name, *value);
  }
  template <typename Unsigned>
  void optional_unsigned(std::string_view name, const std::optional<Unsigned>& value) {
    if (value) unsigned_number(name, *value);
  }
  void optional_value(std::string_view name, const std::optional<json>& value) {
    if (value) this->value(name, *value);
  }
  // Flags are written only when set.
  void flag(std::string_view name, bool value) {
    if (value) boolean(name, true);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace korvanest::domain::connection
