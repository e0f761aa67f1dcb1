// One saved connection as read from its row, and the record the front end
// receives. Before it leaves, redact_connection_secrets replaces the secrets of
// its configuration by flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connection/connection_config.hpp"
#include "domain/connection/database_type_json.hpp"
#include "domain/connection/shared_text.hpp"
#include "domain/database_type.hpp"
#include "support/time.hpp"

namespace korvanest::domain::connection {

// The status saved in the table, not the live state of a connection.
enum class SavedConnectionStatus : std::uint8_t { Active, Inactive, Error };

std::string_view saved_connection_status_name(SavedConnectionStatus status);
std::optional<SavedConnectionStatus> parse_saved_connection_status(std::string_view name);

struct SavedConnection {
  SharedText id;
  std::string name;
  DatabaseType database_type = DatabaseType::Postgresql;
  ConnectionConfig config;
  std::optional<SharedText> group_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool favorite = false;
  bool read_only = false;
  std::optional<SystemTime> last_connected;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;  // an empty list is present
  SavedConnectionStatus status = SavedConnectionStatus::Inactive;
  std::int32_t order_index = 0;
  SystemTime created_at{};
  SystemTime updated_at{};

  bool operator==(const SavedConnection&) const = default;
};

// The one refusal of work that would change data or structure through a
// read-only saved connection: QUERY_010 "Connection 'NAME' is in read-only
// mode. WHAT is not allowed." when read_only holds, nothing otherwise.
void refuse_when_read_only(bool read_only, std::string_view name, std::string_view what);

// Compact JSON; absent optional fields are left out, null is never written.
void serialize_saved_connection(const SavedConnection& connection, std::string& out);
std::string serialize_saved_connection(const SavedConnection& connection);
// "[", the records separated by ",", "]".
std::string serialize_saved_connections(const std::vector<SavedConnection>& connections);

// The member "config":<configuration>.
void serialize_config_entry(std::string& out, const ConnectionConfig& config);

}  // namespace korvanest::domain::connection
