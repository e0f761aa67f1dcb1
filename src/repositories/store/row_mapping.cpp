/*
 * Turns result rows into plain records by reading columns at fixed positions through the typed
 * readers of Statement, which throw StoreError when a value has the wrong type. Connections take
 * two steps: the raw row is read first, then turned into a StoredConnection once its database type
 * and configuration have been accepted. The other tables need one step. Damaged optional content,
 * such as tags that are not JSON, is replaced by a fallback, while a bad type or configuration
 * rejects the whole connection.
 */
#include "repositories/store/row_mapping.hpp"

#include <stdexcept>

namespace korvanest::repositories::store {

// The default branch covers Inactive and any value outside the enum, matching
// connection_status_from_text, which maps unknown text back to Inactive.
std::string_view connection_status_name(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Active: return "active";
    case ConnectionStatus::Error: return "error";
    default: return "inactive";
  }
}

ConnectionStatus connection_status_from_text(std::string_view text) {
  if (text == "active") return ConnectionStatus::Active;
  if (text == "error") return ConnectionStatus::Error;
  return ConnectionStatus::Inactive;
}

// The message names what was found in place of an object. The number 5 gives "invalid type: `5`,
// expected struct ConnectionConfig", an array gives "sequence", and a string is dumped with its
// JSON quotes.
void default_config_check(const json& config) {
  if (!config.is_object()) {
    std::string found = config.is_null()      ? "null"
                        : config.is_array()   ? "sequence"
                        : config.is_string()  ? "string " + config.dump()
                        : config.is_boolean() ? "boolean `" + config.dump() + "`"
                                              : "`" + config.dump() + "`";
    throw std::runtime_error("invalid type: " + found + ", expected struct ConnectionConfig");
  }
  // Only the presence of the key is tested, so a "type" of any JSON kind, even null, passes here.
  if (!config.contains("type")) throw std::runtime_error("missing field `type`");
}

// The positions follow kConnectionColumns, so a column added or moved there must be changed here
// too.
ConnectionRow map_connection_row(const Statement& r) {
  ConnectionRow row;
  row.id = r.text(0);
  row.name = r.text(1);
  row.database_type = r.text(2);
  // Parsing runs with exceptions off, so bad JSON does not fail at this point. The discarded
  // result becomes JSON null, which default_config_check later rejects as "invalid type: null".
  row.config = json::parse(r.text(3), nullptr, false);
  if (row.config.is_discarded()) row.config = nullptr;
  row.group_id = r.optional_text(4);
  row.color = r.optional_text(5);
  row.icon = r.optional_text(6);
  row.favorite = r.boolean(7);
  row.read_only = r.boolean(8);
  row.notes = r.optional_text(9);
  row.tags = r.optional_text(10);
  row.status = r.text(11);
  // A NULL order counts as 0 here, whereas the group mapper below requires an integer.
  row.order_index = r.optional_int32(12).value_or(0);
  row.created_at = r.timestamp(13);
  row.updated_at = r.timestamp(14);
  row.last_connected = r.optional_timestamp(15);
  return row;
}

namespace {

[[noreturn]] void fail_record(std::string_view message) {
  throw StoreError(StoreError::Kind::Column,
                   "Conversion error from type Text at index: 0, " + std::string(message));
}

// Tags are all or nothing: ["a", 1] gives no value because one item is not a string, while []
// gives an empty list. Absent and empty therefore stay distinct, and damaged tags never reject the
// connection.
std::optional<std::vector<std::string>> parse_tags(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

}  // namespace

// The type is checked before the configuration, so a row with both wrong reports the type. The row
// is taken by value so that its strings can be moved out.
StoredConnection connection_from_row(ConnectionRow row, const ConfigCheck& check) {
  StoredConnection c;
  auto type = domain::parse_database_type(row.database_type);
  if (!type) fail_record("Unknown database type: " + row.database_type);
  c.type = *type;
  // An empty ConfigCheck falls back to the default one. The check must run before the
  // configuration is moved into the record below, and anything it throws that derives from
  // std::exception becomes a column failure.
  try {
    (check ? check : ConfigCheck(default_config_check))(row.config);
  } catch (const std::exception& e) {
    fail_record(std::string("Failed to parse connection config: ") + e.what());
  }
  c.id = std::move(row.id);
  c.name = std::move(row.name);
  c.config = std::move(row.config);
  c.group_id = std::move(row.group_id);
  c.color = std::move(row.color);
  c.icon = std::move(row.icon);
  c.favorite = row.favorite;
  c.read_only = row.read_only;
  c.notes = std::move(row.notes);
  c.tags = parse_tags(row.tags);
  c.status = connection_status_from_text(row.status);
  c.order_index = row.order_index;
  c.created_at = row.created_at;
  c.updated_at = row.updated_at;
  c.last_connected = row.last_connected;
  return c;
}

StoredConnection read_connection(const Statement& row, const ConfigCheck& check) {
  return connection_from_row(map_connection_row(row), check);
}

// NULL is accepted for description, parent_id, color and icon; in the remaining columns it raises
// a column failure.
ConnectionGroupRow map_connection_group_row(const Statement& r) {
  ConnectionGroupRow g;
  g.id = r.text(0);
  g.name = r.text(1);
  g.description = r.optional_text(2);
  g.parent_id = r.optional_text(3);
  g.color = r.optional_text(4);
  g.icon = r.optional_text(5);
  g.expanded = r.boolean(6);
  g.order_index = r.int32(7);
  g.created_at = r.timestamp(8);
  g.updated_at = r.timestamp(9);
  return g;
}

// The flag picks one of two fixed statements, and the id is passed as a bound parameter rather
// than joined into the text. A NULL order_index fails instead of reading as 0.
std::int32_t read_sibling_order(Database& db, bool group, std::string_view id) {
  return db.query_row(group ? "SELECT order_index FROM connection_groups WHERE id = ?1"
                            : "SELECT order_index FROM connections WHERE id = ?1",
                      [](const Statement& r) { return r.int32(0); }, id);
}

// Braced initialisation evaluates left to right, so the columns are read in order and the first
// bad one is the one reported.
ConnectionTagRow map_connection_tag_row(const Statement& r) {
  return ConnectionTagRow{r.text(0), r.text(1), r.text(2), r.timestamp(3), r.timestamp(4)};
}

HistoryRow map_history_row(const Statement& r) {
  HistoryRow h;
  h.id = r.optional_integer(0);
  h.connection_id = r.text(1);
  h.sql = r.text(2);
  h.status = r.text(3);
  h.duration_ms = r.integer(4);
  h.error_message = r.optional_text(5);
  h.rows_affected = r.optional_integer(6);
  h.executed_at = r.timestamp(7);
  return h;
}

// Goes through optional_real, so an average delivered as an integer is accepted and widened.
std::optional<double> map_history_average(const Statement& r) { return r.optional_real(3); }

SavedQueryRow map_saved_query_row(const Statement& r) {
  SavedQueryRow q;
  q.id = r.text(0);
  q.name = r.text(1);
  q.database = r.optional_text(2);
  q.query = r.text(3);
  try {
    q.query_language = r.text(4);
  } catch (const StoreError&) {
    q.query_language = "sql";  // rows from before the column existed, or damaged ones
  }
  q.description = r.optional_text(5);
  q.folder_id = r.optional_text(6);
  q.position = r.optional_int32(7);
  // Text that is not JSON becomes an empty array, but valid JSON of another shape is kept as it
  // is, so callers cannot assume an array. A NULL column still fails in text().
  q.tags = json::parse(r.text(8), nullptr, false);
  if (q.tags.is_discarded()) q.tags = json::array();
  q.last_executed_at = r.optional_timestamp(9);
  q.execution_count = r.optional_int32(10);
  q.average_execution_time = r.optional_int32(11);
  q.created_at = r.timestamp(12);
  q.updated_at = r.timestamp(13);
  return q;
}

// Position and expanded stay optional, so a folder with no stored state can be told apart from one
// that is collapsed or at position 0.
QueryFolderRow map_query_folder_row(const Statement& r) {
  QueryFolderRow f;
  f.id = r.text(0);
  f.name = r.text(1);
  f.parent_id = r.optional_text(2);
  f.connection_id = r.optional_text(3);
  f.position = r.optional_int32(4);
  f.expanded = r.optional_boolean(5);
  f.description = r.optional_text(6);
  f.color = r.optional_text(7);
  f.icon = r.optional_text(8);
  f.created_at = r.timestamp(9);
  f.updated_at = r.timestamp(10);
  return f;
}

AiConversationRow map_ai_conversation_row(const Statement& r) {
  AiConversationRow c;
  c.id = r.text(0);
  c.provider_type = r.text(1);
  c.model = r.text(2);
  c.title = r.text(3);
  c.connection_id = r.optional_text(4);
  c.database = r.optional_text(5);
  c.created_at = r.timestamp(6);
  c.updated_at = r.timestamp(7);
  return c;
}

// No column may be NULL here, because each is read with a non-optional reader; a missing value has
// to be stored as an empty string.
AiProviderRow map_ai_provider_row(const Statement& r) {
  AiProviderRow p;
  p.id = r.text(0);
  p.provider_type = r.text(1);
  p.display_name = r.text(2);
  p.api_key = r.text(3);
  p.base_url = r.text(4);
  p.default_model = r.text(5);
  p.custom_headers = r.text(6);
  p.models = r.text(7);
  p.is_connected = r.boolean(8);
  p.created_at = r.timestamp(9);
  p.updated_at = r.timestamp(10);
  return p;
}

}  // namespace korvanest::repositories::store
