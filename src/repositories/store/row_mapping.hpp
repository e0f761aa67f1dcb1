// Rows of the stored tables as records. Columns are read by position in the
// order of each table's column list; the conversion rules and their failure
// texts are those of Statement (sqlite.hpp).
//
// These are the store's row records; the services build their own models
// from them. A connection's configuration stays a JSON value here with its
// secrets in stored form (see connection_secrets.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/database_type.hpp"
#include "repositories/store/sqlite.hpp"
#include "support/app_error.hpp"

namespace korvanest::repositories::store {

// --- connections

inline constexpr const char* kConnectionColumns =
    "id, name, database_type, config, group_id, color, icon, favorite, read_only, notes, tags, status, "
    "order_index, created_at, updated_at, last_connected";

enum class ConnectionStatus { Inactive, Active, Error };
std::string_view connection_status_name(ConnectionStatus status);
// Exactly "active" or "error"; every other text is inactive.
ConnectionStatus connection_status_from_text(std::string_view text);

// The sixteen columns as read, before the record is built.
struct ConnectionRow {
  std::string id;
  std::string name;
  std::string database_type;
  json config;  // null when the text is not JSON
  std::optional<std::string> group_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool favorite = false;
  bool read_only = false;
  std::optional<std::string> notes;
  std::optional<std::string> tags;
  std::string status;
  std::int32_t order_index = 0;
  SystemTime created_at;
  SystemTime updated_at;
  std::optional<SystemTime> last_connected;
};

struct StoredConnection {
  std::string id;
  std::string name;
  domain::DatabaseType type{};
  json config;  // a JSON object; secrets in stored form until unprotected
  std::optional<std::string> group_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool favorite = false;
  bool read_only = false;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;
  ConnectionStatus status = ConnectionStatus::Inactive;
  std::int32_t order_index = 0;
  SystemTime created_at;
  SystemTime updated_at;
  std::optional<SystemTime> last_connected;
};

// Checks that a configuration value reads as a connection configuration;
// throws std::exception whose what() is the reader's description. The
// default accepts any object that names its "type".
using ConfigCheck = std::function<void(const json&)>;
void default_config_check(const json& config);

ConnectionRow map_connection_row(const Statement& row);
// Builds the record; a failure is a column failure at index 0 of type Text.
StoredConnection connection_from_row(ConnectionRow row, const ConfigCheck& check = default_config_check);
StoredConnection read_connection(const Statement& row, const ConfigCheck& check = default_config_check);

// --- connection groups

inline constexpr const char* kConnectionGroupColumns =
    "id, name, description, parent_id, color, icon, expanded, order_index, created_at, updated_at";

struct ConnectionGroupRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool expanded = false;
  std::int32_t order_index = 0;
  SystemTime created_at;
  SystemTime updated_at;
};
ConnectionGroupRow map_connection_group_row(const Statement& row);

// "SELECT order_index FROM connection_groups|connections WHERE id = ?1".
std::int32_t read_sibling_order(Database& db, bool group, std::string_view id);

// --- connection tags

inline constexpr const char* kConnectionTagColumns = "id, label, color, created_at, updated_at";

struct ConnectionTagRow {
  std::string id;
  std::string label;
  std::string color;
  SystemTime created_at;
  SystemTime updated_at;
};
ConnectionTagRow map_connection_tag_row(const Statement& row);

// --- history

inline constexpr const char* kHistoryColumns =
    "id, connection_id, sql, status, duration_ms, error_message, rows_affected, executed_at";

struct HistoryRow {
  std::optional<std::int64_t> id;
  std::string connection_id;
  std::string sql;
  std::string status;
  std::int64_t duration_ms = 0;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> rows_affected;
  SystemTime executed_at;
};
HistoryRow map_history_row(const Statement& row);
// Position 3 of the statistics row (the average duration); absent without rows.
std::optional<double> map_history_average(const Statement& row);

// --- saved queries and folders

inline constexpr const char* kSavedQueryColumns =
    "id, name, database, query, query_language, description, folder_id, position, tags, last_executed_at, "
    "execution_count, average_execution_time, created_at, updated_at";

struct SavedQueryRow {
  std::string id;
  std::string name;
  std::optional<std::string> database;
  std::string query;
  std::string query_language;
  std::optional<std::string> description;
  std::optional<std::string> folder_id;
  std::optional<std::int32_t> position;
  json tags;
  std::optional<SystemTime> last_executed_at;
  std::optional<std::int32_t> execution_count;
  std::optional<std::int32_t> average_execution_time;
  SystemTime created_at;
  SystemTime updated_at;
};
SavedQueryRow map_saved_query_row(const Statement& row);

inline constexpr const char* kQueryFolderColumns =
    "id, name, parent_id, connection_id, position, expanded, description, color, icon, created_at, updated_at";

struct QueryFolderRow {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> connection_id;
  std::optional<std::int32_t> position;
  std::optional<bool> expanded;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  SystemTime created_at;
  SystemTime updated_at;
};
QueryFolderRow map_query_folder_row(const Statement& row);

// --- assistant

inline constexpr const char* kAiConversationColumns =
    "id, provider_type, model, title, connection_id, database, created_at, updated_at";

struct AiConversationRow {
  std::string id;
  std::string provider_type;
  std::string model;
  std::string title;
  std::optional<std::string> connection_id;
  std::optional<std::string> database;
  SystemTime created_at;
  SystemTime updated_at;
};
AiConversationRow map_ai_conversation_row(const Statement& row);

inline constexpr const char* kAiProviderColumns =
    "id, provider_type, display_name, api_key, base_url, default_model, custom_headers, models, is_connected, "
    "created_at, updated_at";

struct AiProviderRow {
  std::string id;
  std::string provider_type;
  std::string display_name;
  std::string api_key;  // stored form
  std::string base_url;
  std::string default_model;
  std::string custom_headers;  // JSON text, unparsed
  std::string models;          // JSON text, unparsed
  bool is_connected = false;
  SystemTime created_at;
  SystemTime updated_at;
};
AiProviderRow map_ai_provider_row(const Statement& row);

// Runs a multi-row query: every row through the mapper, in order; the first
// failing row ends the query with its failure.
template <class Mapper, class... A>
auto query_rows(Database& db, std::string_view sql, Mapper&& mapper, const A&... args) {
  Statement s = db.prepare(sql);
  s.bind_all(args...);
  std::vector<std::invoke_result_t<Mapper&, const Statement&>> out;
  while (s.step()) out.push_back(mapper(s));
  return out;
}

}  // namespace korvanest::repositories::store
