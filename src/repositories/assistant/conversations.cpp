/*
 * Maps rows of ai_conversations and ai_messages to structs and back, and turns those structs into
 * JSON. Reads step through a query and pass each row to conversation_from_row or message_from_row;
 * these throw on a value they cannot map, so one bad row fails the whole list instead of being
 * skipped. A message's block list lives in one text column and goes through blocks_to_text on the
 * way in and blocks_from_text on the way out. The insert and touch functions work on the caller's
 * open Database and begin no transaction, while list, get and delete obtain their connection from
 * Storage.
 */
#include "repositories/assistant/conversations.hpp"

#include <stdexcept>

#include "repositories/store/row_mapping.hpp"
#include "support/time.hpp"

namespace korvanest::repositories::assistant {
namespace {

namespace ai = domain::ai;
using store::Statement;

// The trailing blank lets callers append WHERE or ORDER BY directly.
constexpr std::string_view kSelectConversation =
    "SELECT id, provider_type, model, title, connection_id, database, created_at, updated_at "
    "FROM ai_conversations ";
// message_from_row reads these columns by index, id as 0 up to created_at as 5, so both must
// change together.
constexpr std::string_view kSelectMessages =
    "SELECT id, conversation_id, role, content, content_blocks, created_at FROM ai_messages "
    "WHERE conversation_id = ?1 ORDER BY created_at ASC";

// The program's own stored time: a blank between date and time, "+00:00".
std::string store_datetime(SystemTime t) {
  std::string text = format_datetime_rfc3339(t);
  // Index 10 is the character right after YYYY-MM-DD: "2024-05-01T10:00:00" becomes "2024-05-01
  // 10:00:00". touch_conversation writes a blank there too, and since 'T' sorts after a blank,
  // mixing the two would misorder times of the same day in ORDER BY updated_at.
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

AssistantConversation conversation_from_row(const Statement& row) {
  store::AiConversationRow r = store::map_ai_conversation_row(row);
  auto type = ai::find_provider_type(r.provider_type);
  if (!type) throw AppError(ErrorCode::RES_007, "Unknown provider type: " + r.provider_type);
  // Filled by position in the member order of AssistantConversation. connection_id and database
  // have the same type, so swapping them would still compile.
  return {std::move(r.id), *type,         std::move(r.model), std::move(r.title), std::move(r.connection_id),
          std::move(r.database), r.created_at, r.updated_at};
}

AssistantMessage message_from_row(const Statement& row) {
  AssistantMessage m;
  m.id = row.text(0);
  m.conversation_id = row.text(1);
  const std::string role = row.text(2);
  m.content = row.text(3);
  const auto blocks = row.optional_text(4);
  m.created_at = row.timestamp(5);
  // Parsed only after all columns are read, so a column that fails to read is reported before an
  // unknown role, and an unknown role before a bad block list.
  m.role = parse_message_role(role);
  // A NULL column leaves blocks unset, while a stored "[]" gives a list that is set but empty;
  // message_to_json keeps the two apart.
  if (blocks) m.blocks = blocks_from_text(*blocks);
  return m;
}

}  // namespace

// These names are both the stored form and the JSON form, and parse_message_role must accept each
// of them, or rows written here could not be read back.
std::string_view message_role_name(MessageRole role) {
  switch (role) {
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::System: return "system";
  }
  // Reached only for a value outside the enumerators.
  return "user";
}

MessageRole parse_message_role(std::string_view text) {
  if (text == "user") return MessageRole::User;
  if (text == "assistant") return MessageRole::Assistant;
  if (text == "system") return MessageRole::System;
  throw AppError(ErrorCode::RES_007, "Unknown role: " + std::string(text));
}

json conversation_to_json(const AssistantConversation& c) {
  json out{{"id", c.id}, {"provider_type", ai::provider_type_name(c.provider_type)}, {"model", c.model},
           {"title", c.title}};
  // An unset connection or database leaves its key out of the object; it is not written as null.
  if (c.connection_id) out["connection_id"] = *c.connection_id;
  if (c.database) out["database"] = *c.database;
  out["created_at"] = format_rfc3339_z(c.created_at);
  out["updated_at"] = format_rfc3339_z(c.updated_at);
  return out;
}

json message_to_json(const AssistantMessage& m) {
  json out{{"id", m.id}, {"conversation_id", m.conversation_id}, {"role", message_role_name(m.role)},
           {"content", m.content}};
  // No "blocks" key when the list is unset, but "blocks": [] when it is set and empty.
  if (m.blocks) {
    json blocks = json::array();
    for (const auto& b : *m.blocks) blocks.push_back(ai::content_block_to_json(b));
    out["blocks"] = std::move(blocks);
  }
  out["created_at"] = format_rfc3339_z(m.created_at);
  return out;
}

std::string blocks_to_text(const std::vector<ai::ContentBlock>& blocks) {
  // Starting from an array makes an empty list come out as "[]" and not as "null".
  json out = json::array();
  for (const auto& b : blocks) out.push_back(ai::content_block_to_json(b));
  // Texts that are not valid UTF-8 are written with replacement characters
  // rather than failing the write.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<ai::ContentBlock> blocks_from_text(std::string_view text) {
  // Bad syntax, a value that is not an array and a rejected block all leave through the one catch
  // below, so callers see a single error code for them. A text such as {"a":1} parses, is refused
  // by the array check, and ends as RES_007 too.
  try {
    const json value = json::parse(text);
    if (!value.is_array()) throw std::invalid_argument("invalid type: expected a sequence");
    std::vector<ai::ContentBlock> out;
    out.reserve(value.size());
    for (const auto& b : value) out.push_back(ai::content_block_from_json(b));
    return out;
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::RES_007, std::string("Failed to parse content_blocks JSON: ") + e.what());
  }
}

std::vector<AssistantConversation> list_conversations(const Storage& storage,
                                                      const std::optional<std::string>& connection_id,
                                                      const std::optional<std::string>& database) {
  static const std::string all = std::string(kSelectConversation) + "ORDER BY updated_at DESC";
  static const std::string by_connection =
      std::string(kSelectConversation) + "WHERE connection_id = ?1 OR connection_id IS NULL ORDER BY updated_at DESC";
  // The parentheses are needed because AND binds tighter than OR. For connection "c1" and database
  // "app" this lists rows bound to (c1, app), (c1, none), (none, app) and (none, none), but not
  // (c1, other).
  static const std::string by_database = std::string(kSelectConversation) +
                                         "WHERE (connection_id = ?1 OR connection_id IS NULL) "
                                         "AND (database = ?2 OR database IS NULL) ORDER BY updated_at DESC";
  return storage.with_connection([&](Database& db) {
    std::vector<AssistantConversation> out;
    auto run = [&](const std::string& sql, auto&&... args) {
      auto s = db.cached(sql);
      s->bind_all(args...);
      while (s->step()) out.push_back(conversation_from_row(*s));
    };
    // A database given without a connection is ignored: all conversations are listed.
    if (!connection_id) run(all);
    else if (!database) run(by_connection, *connection_id);
    else run(by_database, *connection_id, *database);
    return out;
  });
}

std::optional<AssistantConversation> get_conversation(const Storage& storage, std::string_view id) {
  static const std::string sql = std::string(kSelectConversation) + "WHERE id = ?1";
  return storage.with_connection([&](Database& db) -> std::optional<AssistantConversation> {
    auto s = db.cached(sql);
    s->bind_all(id);
    if (!s->step()) return std::nullopt;
    return conversation_from_row(*s);
  });
}

std::vector<AssistantMessage> list_messages_by_conversation(const Storage& storage, std::string_view conversation_id) {
  return storage.with_connection([&](Database& db) {
    std::vector<AssistantMessage> out;
    auto s = db.cached(kSelectMessages);
    // A conversation id that matches nothing gives an empty list, not an error.
    s->bind_all(conversation_id);
    while (s->step()) out.push_back(message_from_row(*s));
    return out;
  });
}

void delete_conversation(const Storage& storage, std::string_view id) {
  storage.with_transaction([&](Database& db) {
    Statement s = db.prepare("DELETE FROM ai_conversations WHERE id = ?1");
    s.bind_all(id);
    s.run();
  });
}

void insert_conversation(Database& db, const AssistantConversation& c) {
  Statement s = db.prepare(
      "INSERT INTO ai_conversations (id, provider_type, model, title, connection_id, database, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  // Bound by position to ?1 to ?8, in the order of the column list above. The provider type is
  // stored by name, which conversation_from_row must be able to look up again.
  s.bind_all(c.id, std::string(ai::provider_type_name(c.provider_type)), c.model, c.title, c.connection_id,
             c.database, store_datetime(c.created_at), store_datetime(c.updated_at));
  s.run();
}

void insert_message(Database& db, const AssistantMessage& m) {
  Statement s = db.prepare(
      "INSERT INTO ai_messages (id, conversation_id, role, content, content_blocks, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  // Stays unset for a message without blocks, which keeps it distinct from the "[]" of an empty
  // list.
  std::optional<std::string> blocks;
  if (m.blocks) blocks = blocks_to_text(*m.blocks);
  s.bind_all(m.id, m.conversation_id, std::string(message_role_name(m.role)), m.content, blocks,
             store_datetime(m.created_at));
  s.run();
}

// Moves the conversation to the front of list_conversations. SQLite's datetime('now') is UTC in
// whole seconds without an offset, so updated_at holds this form as well as the one store_datetime
// writes, and readers must take both. An id that matches nothing changes no row and raises no
// error.
void touch_conversation(Database& db, std::string_view id) {
  Statement s = db.prepare("UPDATE ai_conversations SET updated_at = datetime('now') WHERE id = ?1");
  s.bind_all(id);
  s.run();
}

}  // namespace korvanest::repositories::assistant
