// The pure parts of a chat turn: the system prompt, the conversation title,
// and the stored history turned into the messages sent to the model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/ai/ai_provider.hpp"
#include "domain/database_type.hpp"
#include "repositories/assistant/conversations.hpp"
#include "services/assistant/chat_request.hpp"

namespace korvanest::services::assistant {

using repositories::assistant::AssistantMessage;

// Trimmed (Unicode white space); over 50 bytes it is cut at the last
// character boundary within 50 bytes and "..." is added.
std::string derive_conversation_title(std::string_view message);

// Off when unset, empty, "0" or "false" in any letter case.
bool is_assistant_debug_enabled();

// Tool mode needs the connection's database type.
std::string compose_system_prompt(const ChatRequest& request, bool tool_mode, std::optional<domain::DatabaseType> type);

// Content: the texts of the text blocks joined by "\n\n".
domain::ai::ChatMessage message_from_blocks(std::string role, std::vector<domain::ai::ContentBlock> blocks);
std::string text_of_blocks(const std::vector<domain::ai::ContentBlock>& blocks);

// Tool calls of an assistant message without a stored result get a synthetic
// user message with an error result right after it (never stored).
std::vector<AssistantMessage> repair_orphan_tool_uses(std::vector<AssistantMessage> messages);
// A stored tool-loop reply replays as alternating assistant and user messages.
std::vector<domain::ai::ChatMessage> history_to_chat_messages(const std::vector<AssistantMessage>& messages);

}  // namespace korvanest::services::assistant
