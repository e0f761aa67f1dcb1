// Reading a typed record from a JsonReader by a table of its fields.
//
// Object form: keys compared exactly, unknown keys skipped with their value, a
// known key seen twice refused ("duplicate field"), then the first required key
// missing in field order refused ("missing field"). Array form: the values in
// field order; fewer than `required_elements` is refused with the record's
// length expectation, more than the fields with "fewer elements in array".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connection/json_reader.hpp"

namespace korvanest::domain::connection {

template <typename Record>
struct FieldReader {
  std::string_view key;
  void (*read)(JsonReader&, Record&);
  bool required = false;  // object form: the key must be there
};

template <typename Record, std::size_t N>
struct RecordSpec {
  std::string_view expecting;        // "struct ConnectionConfig"
  std::string_view expecting_array;  // "struct ConnectionConfig with 23 elements"
  std::size_t required_elements;     // array form: how many values must be there
  std::array<FieldReader<Record>, N> fields;
};

template <typename Record, std::size_t N>
Record read_record(JsonReader& reader, const RecordSpec<Record, N>& spec) {
  static_assert(N <= 64);
  Record out{};
  if (reader.begin_struct(spec.expecting) == JsonReader::Shape::Object) {
    std::uint64_t seen = 0;
    while (auto key = reader.next_key()) {
      std::size_t index = 0;
      while (index < N && spec.fields[index].key != *key) ++index;
      if (index == N) {
        reader.skip_value();
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) reader.fail(duplicate_field_message(spec.fields[index].key));
      seen |= bit;
      spec.fields[index].read(reader, out);
    }
    reader.end_object();
    for (std::size_t i = 0; i < N; ++i) {
      if (spec.fields[i].required && !(seen & (std::uint64_t{1} << i))) {
        reader.fail(missing_field_message(spec.fields[i].key));
      }
    }
    return out;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!reader.next_element()) {
      reader.end_array();
      if (i < spec.required_elements) reader.fail(invalid_length_message(i, spec.expecting_array));
      return out;
    }
    spec.fields[i].read(reader, out);
  }
  if (reader.next_element()) {
    std::size_t length = N;
    do {
      reader.skip_value();
      ++length;
    } while (reader.next_element());
    reader.end_array();
    reader.fail(invalid_length_message(length, "fewer elements in array"));
  }
  reader.end_array();
  return out;
}

// ---- field rules --------------------------------------------------------------

// Text: a string; null means absent.
inline void read_optional_text(JsonReader& reader, std::optional<std::string>& out) {
  if (reader.take_null()) {
    out.reset();
  } else {
    out = reader.read_string();
  }
}

inline void read_optional_bool(JsonReader& reader, std::optional<bool>& out) {
  if (reader.take_null()) {
    out.reset();
  } else {
    out = reader.read_bool();
  }
}

inline void read_optional_u16(JsonReader& reader, std::optional<std::uint16_t>& out) {
  if (reader.take_null()) {
    out.reset();
  } else {
    out = static_cast<std::uint16_t>(reader.read_unsigned(UINT16_MAX, "u16"));
  }
}

inline void read_optional_u32(JsonReader& reader, std::optional<std::uint32_t>& out) {
  if (reader.take_null()) {
    out.reset();
  } else {
    out = static_cast<std::uint32_t>(reader.read_unsigned(UINT32_MAX, "u32"));
  }
}

inline void read_optional_i32(JsonReader& reader, std::optional<std::int32_t>& out) {
  if (reader.take_null()) {
    out.reset();
  } else {
    out = static_cast<std::int32_t>(reader.read_signed(INT32_MIN, INT32_MAX, "i32"));
  }
}

inline std::uint16_t read_u16(JsonReader& reader) {
  return static_cast<std::uint16_t>(reader.read_unsigned(UINT16_MAX, "u16"));
}

inline std::uint32_t read_u32(JsonReader& reader) {
  return static_cast<std::uint32_t>(reader.read_unsigned(UINT32_MAX, "u32"));
}

inline std::int32_t read_i32(JsonReader& reader) {
  return static_cast<std::int32_t>(reader.read_signed(INT32_MIN, INT32_MAX, "i32"));
}

// Any value but null, kept verbatim; null means absent.
inline void read_optional_value(JsonReader& reader, std::optional<json>& out) {
  if (reader.take_null()) {
    out.reset();
  } else {
    out = reader.read_value();
  }
}

inline std::vector<std::string> read_text_list(JsonReader& reader) {
  std::vector<std::string> out;
  reader.begin_seq();
  while (reader.next_element()) out.push_back(reader.read_string());
  reader.end_array();
  return out;
}

// A nested record; null means absent.
template <typename Record, typename Read>
void read_optional_record(JsonReader& reader, std::optional<Record>& out, Read read) {
  if (reader.take_null()) {
    out.reset();
  } else {
    out = read(reader);
  }
}

}  // namespace korvanest::domain::connection
