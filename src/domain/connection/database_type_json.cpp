/*
 * Converts DatabaseType to and from its wire name through one table indexed by the enumerator's
 * value, so the index read_enum returns casts straight back to the type.
 */
#include "domain/connection/database_type_json.hpp"

#include <array>

#include "domain/connection/json_writer.hpp"

namespace korvanest::domain::connection {

std::span<const std::string_view> database_type_wire_names() {
  // Built on the first call and kept, so the returned span stays valid. Enumerators must run from
  // 0 without gaps.
  static const auto names = [] {
    std::array<std::string_view, kDatabaseTypeCount> out{};
    for (std::size_t i = 0; i < kDatabaseTypeCount; ++i) {
      out[i] = database_type_wire_name(static_cast<DatabaseType>(i));
    }
    return out;
  }();
  return names;
}

DatabaseType read_database_type(JsonReader& reader) {
  return static_cast<DatabaseType>(reader.read_enum(database_type_wire_names()));
}

void write_database_type(std::string& out, DatabaseType type) { write_json_string(out, database_type_wire_name(type)); }

void serialize_database_type_entry(std::string& out, DatabaseType type) {
  write_json_string(out, "type");
  out += ':';
  write_database_type(out, type);
}

}  // namespace korvanest::domain::connection
