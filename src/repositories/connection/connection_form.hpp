// The fields the front end sends to create, replace or patch a saved
// connection, and to create or edit a tag, with their strict readers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/connection/connection_config.hpp"
#include "domain/connection/json_reader.hpp"
#include "domain/database_type.hpp"

namespace korvanest::repositories::connection {

using domain::DatabaseType;
using domain::connection::ConnectionConfig;
using domain::connection::JsonReader;

// "name", "type" and "config" are required; the rest may be absent or null.
// An absent flag is stored as false; an absent group is the top level.
struct ConnectionFormData {
  std::string name;
  DatabaseType database_type = DatabaseType::Postgresql;
  ConnectionConfig config;
  std::optional<std::string> group_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<bool> favorite;
  std::optional<bool> read_only;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;

  bool operator==(const ConnectionFormData&) const = default;
};

// Each field optional; absent or null leaves the stored value.
struct ConnectionPatchData {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<bool> favorite;
  std::optional<bool> read_only;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;  // replaces the whole list

  bool operator==(const ConnectionPatchData&) const = default;
};

// Both members required texts; stored verbatim.
struct ConnectionTagFormData {
  std::string label;
  std::string color;

  bool operator==(const ConnectionTagFormData&) const = default;
};

// Each throws domain::connection::JsonError with the reader's message.
ConnectionFormData read_connection_form(JsonReader& reader);
ConnectionPatchData read_connection_patch(JsonReader& reader);
ConnectionTagFormData read_connection_tag_form(JsonReader& reader);

ConnectionFormData connection_form_from_value(const json& value);
ConnectionPatchData connection_patch_from_value(const json& value);
ConnectionTagFormData connection_tag_form_from_value(const json& value);

}  // namespace korvanest::repositories::connection
