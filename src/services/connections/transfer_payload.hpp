// The payload sealed inside a transfer envelope: the connections, the groups
// they need and the tags they use, with credentials in plain text. Written
// compactly with the members "tags", "groups", "connections"; read in any order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connection/connection_config.hpp"
#include "domain/database_type.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::connections {

struct ExportedTag {
  std::string id;  // in the exporting store; connections refer to it
  std::string label;
  std::string color;

  bool operator==(const ExportedTag&) const = default;
};

struct ExportedGroup {
  std::string id;  // in the exporting store
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<std::string> parent_id;  // need not be in the payload
  std::int32_t order = 0;

  bool operator==(const ExportedGroup&) const = default;
};

// What a connection carries between installations; nothing else of it
// travels. Name, type and config are always written; the import requires them.
struct ExportedConnectionWire {
  std::optional<std::string> name;
  std::optional<domain::DatabaseType> type;
  std::optional<domain::connection::ConnectionConfig> config;
  std::optional<std::string> group_id;
  std::optional<std::vector<std::string>> tags;  // tag ids of the payload
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool favorite = false;
  std::optional<std::string> notes;

  bool operator==(const ExportedConnectionWire&) const = default;
};

struct ExportPayload {
  std::vector<ExportedTag> tags;
  std::vector<ExportedGroup> groups;
  std::vector<ExportedConnectionWire> connections;
};

// Connections stay raw values: the import reads them one by one, so a bad
// element costs only that connection.
struct ImportPayload {
  std::vector<ExportedTag> tags;
  std::vector<ExportedGroup> groups;
  std::vector<json> connections;
};

std::string serialize_export_payload(const ExportPayload& payload);

// ENC_005 "export payload is corrupted" for anything that does not read.
ImportPayload parse_import_payload(std::string_view text);

// Reads one element of "connections"; throws domain::connection::JsonError.
// A null member reads as absent; "favorite" must be a boolean when given.
ExportedConnectionWire read_exported_connection(const json& element);

}  // namespace korvanest::services::connections
