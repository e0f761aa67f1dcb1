/*
 * Turns saved connections into the JSON sent to the front end and converts the saved status
 * between enum and text. Each record is appended to one output string through an ObjectWriter,
 * with the nested configuration delegated to its own serializer. Nothing here removes secrets, so
 * redaction has to happen before these functions are called. The refusal of work on read-only
 * connections is kept here too.
 */
#include "domain/connection/saved_connection.hpp"

#include <array>

#include "domain/connection/database_type_json.hpp"
#include "domain/connection/json_writer.hpp"
#include "support/app_error.hpp"

namespace korvanest::domain::connection {
namespace {

// Indexed by the enum value, so the order must follow SavedConnectionStatus: Error is 2 and gives
// "error".
constexpr std::array<std::string_view, 3> kStatusNames = {"active", "inactive", "error"};

}  // namespace

std::string_view saved_connection_status_name(SavedConnectionStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<SavedConnectionStatus> parse_saved_connection_status(std::string_view name) {
  // The match is exact and case-sensitive; an unknown name gives nullopt, leaving the fallback to
  // the caller.
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<SavedConnectionStatus>(i);
  }
  return std::nullopt;
}

void serialize_config_entry(std::string& out, const ConnectionConfig& config) {
  // Writes no comma of its own; inside an object, call w.entry() first, as
  // serialize_saved_connection does.
  write_json_string(out, "config");
  out += ':';
  serialize_connection_config(config, out);
}

void serialize_saved_connection(const SavedConnection& c, std::string& out) {
  ObjectWriter w(out);
  w.text("id", c.id.str());
  w.text("name", c.name);
  serialize_database_type_entry(w.entry(), c.database_type);
  serialize_config_entry(w.entry(), c.config);
  if (c.group_id) w.text("groupId", c.group_id->str());
  w.optional_text("color", c.color);
  w.optional_text("icon", c.icon);
  w.boolean("favorite", c.favorite);
  w.boolean("readOnly", c.read_only);
  if (c.last_connected) w.text("lastConnected", format_datetime_rfc3339(*c.last_connected));
  w.optional_text("notes", c.notes);
  // Tests presence rather than size, so an empty tag list is still written and stays distinct from
  // no list.
  if (c.tags) w.text_list("tags", *c.tags);
  w.text("status", saved_connection_status_name(c.status));
  w.signed_number("orderIndex", c.order_index);
  w.text("createdAt", format_datetime_rfc3339(c.created_at));
  w.text("updatedAt", format_datetime_rfc3339(c.updated_at));
  w.close();
}

std::string serialize_saved_connection(const SavedConnection& connection) {
  std::string out;
  serialize_saved_connection(connection, out);
  return out;
}

std::string serialize_saved_connections(const std::vector<SavedConnection>& connections) {
  std::string out = "[";
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (i > 0) out += ',';
    serialize_saved_connection(connections[i], out);
  }
  out += ']';
  return out;
}

void refuse_when_read_only(bool read_only, std::string_view name, std::string_view what) {
  // Returning normally means the work may go on, so call this before the first change is made.
  if (!read_only) return;
  throw AppError(ErrorCode::QUERY_010,
                 "Connection '" + std::string(name) + "' is in read-only mode. " + std::string(what) + " is not allowed.");
}

}  // namespace korvanest::domain::connection
