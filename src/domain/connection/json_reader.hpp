// A pull reader over one JSON value, with two sources: JSON text
// (TextJsonReader) and an already parsed value (ValueJsonReader). The typed
// record readers are written once against this interface, so every source
// applies the same rules; the sources differ only in what their input can hold
// (only text can repeat a key) and in where they report a fault.
//
// Every refusal is a JsonError. Messages follow one style throughout:
//   invalid type: string "5432", expected u16
//   invalid value: integer `65536`, expected u16
//   invalid length 21, expected struct ConnectionConfig with 23 elements
//   missing field `type` / duplicate field `host`
//   unknown variant `x`, expected one of `a`, `b`, `c`
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connection/json_error.hpp"
#include "support/app_error.hpp"

namespace korvanest::domain::connection {

// What a reader found where it wanted something else.
struct Unexpected {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;  // always negative: non-negative integers are Unsigned
  double float_value = 0;
  std::string text;
};

// "null", "boolean `true`", "integer `5`", "floating point `22.0`",
// "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Unexpected& found);
std::string invalid_type_message(const Unexpected& found, std::string_view expected);
std::string invalid_value_message(const Unexpected& found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
std::string unknown_variant_message(std::string_view variant, std::span<const std::string_view> names);

class JsonReader {
 public:
  enum class Shape : std::uint8_t { Object, Array };

  virtual ~JsonReader() = default;

  // Consumes the next value when it is null and says so; otherwise leaves it.
  virtual bool take_null() = 0;
  std::string read_string();
  bool read_bool();
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  // A name of `names` as a string, or as an object with that one key and a
  // null value. Returns the index into `names`.
  virtual std::size_t read_enum(std::span<const std::string_view> names) = 0;
  // Any value, kept as it is (object key order included).
  virtual json read_value() = 0;
  virtual void skip_value() = 0;

  // Opens a record: an object (keys) or an array (values in field order).
  // Anything else is refused with `expected` ("struct ConnectionConfig").
  virtual Shape begin_struct(std::string_view expected) = 0;
  // Opens a list; anything but an array is refused ("a sequence").
  virtual void begin_seq() = 0;
  // The next key of the open object, or none at its end; the caller then reads
  // or skips the key's value.
  virtual std::optional<std::string> next_key() = 0;
  // Whether the open array has another element; the caller then reads it.
  virtual bool next_element() = 0;
  // Closes the open container once next_key / next_element said it ended.
  virtual void end_object() = 0;
  virtual void end_array() = 0;

  // Refuses the input at the current place.
  [[noreturn]] void fail(const std::string& message) { throw make_error(message); }

 protected:
  // The refusal with the source's notion of the current place.
  virtual JsonError make_error(const std::string& message) const = 0;
  // Consumes the next value when it is a scalar. A container is reported as
  // Sequence or Map (only to describe it in a message).
  virtual Unexpected next_scalar() = 0;
  // Index of `name` in `names`, or the unknown-variant refusal.
  std::size_t match_variant(std::string_view name, std::span<const std::string_view> names);
};

// Reads JSON text. Keys that repeat in one record are seen (and refused by the
// record readers); in free-form values the last of repeated keys is kept, in
// the place of the first. Strings must be valid UTF-8; nesting is limited to
// 128 levels.
class TextJsonReader final : public JsonReader {
 public:
  explicit TextJsonReader(std::string_view text) : text_(text) {}

  // Refuses anything but white space after the value.
  void finish();

  bool take_null() override;
  std::size_t read_enum(std::span<const std::string_view> names) override;
  json read_value() override;
  void skip_value() override;
  Shape begin_struct(std::string_view expected) override;
  void begin_seq() override;
  std::optional<std::string> next_key() override;
  bool next_element() override;
  void end_object() override;
  void end_array() override;

 protected:
  JsonError make_error(const std::string& message) const override;
  Unexpected next_scalar() override;

 private:
  struct Frame {
    bool object;
    bool first;
  };

  JsonError error_at(std::size_t end_offset, std::string_view message) const;
  [[noreturn]] void fail_at(std::size_t end_offset, std::string_view message) const {
    throw error_at(end_offset, message);
  }
  [[noreturn]] void fail_here(std::string_view message) const { fail_at(pos_, message); }
  [[noreturn]] void fail_peek(std::string_view message) const;
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void skip_ws();
  void prepare_value();
  void enter();
  void leave() { --depth_; }
  void expect_literal(std::string_view rest);
  std::string parse_string();
  void parse_string_into(std::string& out);
  Unexpected parse_number();
  Unexpected parse_scalar_here();
  void parse_any(json* out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool pending_colon_ = false;
  std::vector<Frame> frames_;
};

// Reads a parsed value, either borrowed (strings and values are copied out) or
// handed over (they are moved out; the value is left in a moved-from state).
// A parsed value holds each key once, so it never meets a repeated key.
class ValueJsonReader final : public JsonReader {
 public:
  explicit ValueJsonReader(const json& value) : pending_(const_cast<json*>(&value)), movable_(false) {}
  explicit ValueJsonReader(json&& value) : pending_(&value), movable_(true) {}

  bool take_null() override;
  std::size_t read_enum(std::span<const std::string_view> names) override;
  json read_value() override;
  void skip_value() override { take(); }
  Shape begin_struct(std::string_view expected) override;
  void begin_seq() override;
  std::optional<std::string> next_key() override;
  bool next_element() override;
  void end_object() override { frames_.pop_back(); }
  void end_array() override { frames_.pop_back(); }

 protected:
  JsonError make_error(const std::string& message) const override { return JsonError(message); }
  Unexpected next_scalar() override;

 private:
  struct Frame {
    json* container;
    json::object_t::iterator it;
    std::size_t index;
  };

  json* take();
  Unexpected describe(json& value);

  // The value the next read consumes; never written through unless movable_.
  json* pending_;
  bool movable_;
  std::vector<Frame> frames_;
};

// The three ways in: text (white space around the value allowed, nothing
// else after it), a borrowed value, a handed-over value.
template <typename Read>
auto read_json_text(std::string_view text, Read&& read) {
  TextJsonReader reader(text);
  auto result = read(reader);
  reader.finish();
  return result;
}

template <typename Read>
auto read_json_value(const json& value, Read&& read) {
  ValueJsonReader reader(value);
  return read(reader);
}

template <typename Read>
auto read_json_value(json&& value, Read&& read) {
  ValueJsonReader reader(std::move(value));
  return read(reader);
}

}  // namespace korvanest::domain::connection
