// Stored assistant conversations (ai_conversations) and their messages
// (ai_messages). The chat turn is the only writer besides the delete; every
// operation holds the store lock from its first statement to its last.
//
// Failures: store errors are SYS_004 with the store's text; a row that does
// not map (unknown provider type or role, unreadable block list) is RES_007.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ai/ai_provider.hpp"
#include "repositories/store/storage.hpp"
#include "support/time.hpp"

namespace korvanest::repositories::assistant {

using store::Database;
using store::Storage;

enum class MessageRole : std::uint8_t { User, Assistant, System };
std::string_view message_role_name(MessageRole role);
// Exact, case-sensitive; RES_007 "Unknown role: {text}" otherwise.
MessageRole parse_message_role(std::string_view text);

struct AssistantConversation {
  std::string id;
  domain::ai::ProviderType provider_type = domain::ai::ProviderType::OpenAi;
  std::string model;
  std::string title;
  std::optional<std::string> connection_id;
  std::optional<std::string> database;
  SystemTime created_at{};
  SystemTime updated_at{};
};

struct AssistantMessage {
  std::string id;
  std::string conversation_id;
  MessageRole role = MessageRole::User;
  std::string content;
  std::optional<std::vector<domain::ai::ContentBlock>> blocks;
  SystemTime created_at{};
};

json conversation_to_json(const AssistantConversation& c);
json message_to_json(const AssistantMessage& m);
// The compact JSON array of a block list, as stored in content_blocks.
std::string blocks_to_text(const std::vector<domain::ai::ContentBlock>& blocks);
// RES_007 "Failed to parse content_blocks JSON: {reason}" when the text is
// not one JSON array of blocks.
std::vector<domain::ai::ContentBlock> blocks_from_text(std::string_view text);

// Without a connection: every conversation; with one: also those bound to
// none; with a database too: also those bound to no database. Newest first.
std::vector<AssistantConversation> list_conversations(const Storage& storage,
                                                      const std::optional<std::string>& connection_id,
                                                      const std::optional<std::string>& database);
std::optional<AssistantConversation> get_conversation(const Storage& storage, std::string_view id);
// Oldest first.
std::vector<AssistantMessage> list_messages_by_conversation(const Storage& storage, std::string_view conversation_id);
// In its own transaction (TX_002 / TX_003 for begin and commit); an id that
// matches nothing succeeds. The messages go with it (foreign-key cascade).
void delete_conversation(const Storage& storage, std::string_view id);

// Statements of the chat turn, run inside the caller's transaction.
void insert_conversation(Database& db, const AssistantConversation& c);
void insert_message(Database& db, const AssistantMessage& m);
void touch_conversation(Database& db, std::string_view id);

}  // namespace korvanest::repositories::assistant
