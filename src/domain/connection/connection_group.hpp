// A connection group as stored and as sent to the front end, and the group
// fields the front end sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/connection/json_reader.hpp"
#include "domain/connection/saved_connection.hpp"
#include "domain/connection/shared_text.hpp"
#include "support/time.hpp"

namespace korvanest::domain::connection {

struct ConnectionGroupNode {
  SharedText id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool expanded = false;
  std::optional<SharedText> parent_id;  // none for a root group
  std::int32_t order = 0;
  SystemTime created_at{};
  SystemTime updated_at{};
  std::vector<SavedConnection> connections;
  std::optional<std::vector<ConnectionGroupNode>> children;

  bool operator==(const ConnectionGroupNode&) const = default;
};

// Compact JSON; connections are written as they are held (redact them first).
void serialize_connection_group(const ConnectionGroupNode& group, std::string& out);
std::string serialize_connection_group(const ConnectionGroupNode& group);
std::string serialize_connection_groups(const std::vector<ConnectionGroupNode>& groups);

struct GroupFormData {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<std::int32_t> order;

  bool operator==(const GroupFormData&) const = default;
};

// Object with "name" required, or an array of exactly six values.
GroupFormData read_group_form_data(JsonReader& reader);

}  // namespace korvanest::domain::connection
