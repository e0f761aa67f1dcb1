// The strict JSON form of DatabaseType: written as its wire name; read from
// the wire name exactly, or from an object holding the name as its only key
// with null as its value. The lenient text parser is parse_database_type.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "domain/connection/json_reader.hpp"
#include "domain/database_type.hpp"

namespace korvanest::domain::connection {

// The fifteen wire names in enumeration order.
std::span<const std::string_view> database_type_wire_names();

DatabaseType read_database_type(JsonReader& reader);
void write_database_type(std::string& out, DatabaseType type);
// The member "type":<wire name>, as records holding a type write it.
void serialize_database_type_entry(std::string& out, DatabaseType type);

}  // namespace korvanest::domain::connection
