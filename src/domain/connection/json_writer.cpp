/*
 * Appends JSON to a caller's string: escaped text, whole parsed values, and objects built member
 * by member. ObjectWriter's typed methods go through key, which places the comma, the quoted name
 * and the colon, then returns the string so that the value follows directly. After key, exactly
 * one value must be appended before the next member.
 */
#include "domain/connection/json_writer.hpp"

#include "support/utf8.hpp"

namespace korvanest::domain::connection {

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Length 0 marks a byte that starts no valid sequence. It is replaced by U+FFFD and the scan
      // advances one byte, so valid text after it survives. Whole sequences are copied unescaped.
      const std::size_t length = utf8_sequence_length(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void write_json_value(std::string& out, const json& value) {
  // Indent -1 gives compact output, false leaves non-ASCII text unescaped, and the replace handler
  // substitutes invalid UTF-8 where the default would throw.
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string& ObjectWriter::entry() {
  // The comma goes before each member except the first, so none trails.
  if (!first_) out_ += ',';
  first_ = false;
  return out_;
}

std::string& ObjectWriter::key(std::string_view name) {
  entry();
  write_json_string(out_, name);
  out_ += ':';
  return out_;
}

void ObjectWriter::text(std::string_view name, std::string_view value) { write_json_string(key(name), value); }

void ObjectWriter::boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }

void ObjectWriter::unsigned_number(std::string_view name, std::uint64_t value) {
  key(name) += std::to_string(value);
}

void ObjectWriter::signed_number(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }

void ObjectWriter::value(std::string_view name, const json& value) { write_json_value(key(name), value); }

void ObjectWriter::text_list(std::string_view name, const std::vector<std::string>& values) {
  std::string& out = key(name);
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    write_json_string(out, values[i]);
  }
  out += ']';
}

}  // namespace korvanest::domain::connection
