/*
 * Builds the text and messages a chat turn sends to the model, without touching storage or the
 * network. The system prompt is put together from fixed sections, the schema or database type, and
 * the request's own prompt. Stored history takes two steps: repair_orphan_tool_uses adds error
 * results for unanswered tool calls, and history_to_chat_messages then splits stored replies by
 * role. Repair has to come first, because it works on stored messages and the conversion does not
 * look for missing results. Messages with blocks get their plain content from text_of_blocks.
 */
#include "services/assistant/chat_messages.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "providers/ai/http/line_framer.hpp"
#include "services/assistant/prompt_texts.hpp"
#include "support/time.hpp"

namespace korvanest::services::assistant {
namespace {

namespace ai = domain::ai;
namespace text = prompt_text;
using providers::ai::http::trim_unicode_space;
using repositories::assistant::MessageRole;

constexpr std::size_t kTitleBytes = 50;

// UTF-8 bytes of the form 10xxxxxx continue a character, so a cut in front of one would split that
// character.
bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

std::string_view label_of(domain::DatabaseType type) {
  using T = domain::DatabaseType;
  switch (type) {
    case T::Postgresql:
    case T::Cockroachdb: return "PostgreSQL";
    case T::Mysql:
    case T::Mariadb: return "MySQL";
    case T::Sqlite: return "SQLite";
    case T::Mssql: return "SQL Server";
    case T::Redis: return "Redis";
    case T::Mongodb: return "MongoDB";
    // Types without a label of their own, Oracle among them, get this neutral word, which still
    // reads as part of the prompt header.
    default: return "connected";
  }
}

bool is_blank(const std::optional<std::string>& s) { return !s || trim_unicode_space(*s).empty(); }

void append_schema_context(std::string& out, const SchemaContext& context) {
  out += "\n\n## Database Schema\n\nDatabase: ";
  out += context.database;
  out += "\n";
  for (const auto& table : context.tables) {
    out += "\n### " + table.name + "\n";
    for (const auto& c : table.columns) {
      // A column becomes a line such as "- id integer NOT NULL PK".
      out += "- " + c.name + " " + c.data_type + " " + (c.is_nullable ? "NULL" : "NOT NULL") +
             (c.is_primary_key ? " PK" : "") + "\n";
    }
  }
}

bool is_tool_result(const ai::ContentBlock& b) { return std::holds_alternative<ai::ToolResult>(b); }

std::string orphan_text(const std::string& tool) {
  return "Previous tool call '" + tool +
         "' was interrupted (likely Stop button pressed mid-loop or app restarted before the result was persisted). "
         "Treat as no result — do not retry blindly; ask the user what to do next.";
}

}  // namespace

std::string derive_conversation_title(std::string_view message) {
  const std::string_view trimmed = trim_unicode_space(message);
  if (trimmed.size() <= kTitleBytes) return std::string(trimmed);
  // The text is longer than 50 bytes here, so index 50 exists. If a three-byte character fills
  // bytes 49 to 51, byte 50 is a continuation and the cut moves back to 49, dropping the whole
  // character. With the dots a title has at most 53 bytes.
  std::size_t cut = kTitleBytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(trimmed[cut]))) --cut;
  return std::string(trimmed.substr(0, cut)) + "...";
}

bool is_assistant_debug_enabled() {
  const char* v = std::getenv("KORVANEST_ASSISTANT_DEBUG");
  if (!v || !*v) return false;
  std::string s(v);
  if (s == "0") return false;
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s != "false";
}

// Plain mode uses the default prompt plus the schema from request.context; tool mode leaves that
// context out and describes the workflow instead. The request's own system prompt comes last in
// both modes, and is skipped when it is blank but otherwise added untrimmed.
std::string compose_system_prompt(const ChatRequest& request, bool tool_mode,
                                  std::optional<domain::DatabaseType> type) {
  std::string out;
  if (!tool_mode) {
    out += text::kDefaultPrompt;
    if (request.context) append_schema_context(out, *request.context);
  } else {
    // A missing type falls back to Oracle, for which label_of answers "connected" and no Redis or
    // MongoDB guidance is added.
    const auto t = type.value_or(domain::DatabaseType::Oracle);
    out += text::kToolHeaderStart;
    out += label_of(t);
    out += text::kToolHeaderEnd;
    out += text::kWorkflow;
    if (t == domain::DatabaseType::Redis || t == domain::DatabaseType::Mongodb) {
      out += "\n";
      out += t == domain::DatabaseType::Redis ? text::kRedisGuidance : text::kMongoGuidance;
      out += "\n";
    }
    out += "\n";
    out += text::kExample;
    out += "\n";
    out += text::kConstraints;
    out += "\n";
    out += text::kStyle;
  }
  if (!is_blank(request.system_prompt)) out += "\n\n" + *request.system_prompt;
  return out;
}

std::string text_of_blocks(const std::vector<ai::ContentBlock>& blocks) {
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<ai::TextBlock>(&b)) {
      // The flag, not out.empty(), decides on the separator, so an empty first text block followed
      // by "a" gives "\n\na".
      if (!first) out += "\n\n";
      out += t->text;
      first = false;
    }
  }
  return out;
}

ai::ChatMessage message_from_blocks(std::string role, std::vector<ai::ContentBlock> blocks) {
  // The text is taken before the blocks are moved into the message.
  std::string content = text_of_blocks(blocks);
  return {std::move(role), std::move(content), std::move(blocks)};
}

std::vector<AssistantMessage> repair_orphan_tool_uses(std::vector<AssistantMessage> messages) {
  // Ids are gathered from the whole history first, whatever the role, because a result may sit in
  // the same assistant message as its call or in a later one.
  std::set<std::string> answered;
  for (const auto& m : messages) {
    if (!m.blocks) continue;
    for (const auto& b : *m.blocks) {
      if (const auto* r = std::get_if<ai::ToolResult>(&b)) answered.insert(r->tool_use_id);
    }
  }
  std::vector<AssistantMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    std::vector<ai::ContentBlock> results;
    if (m.role == MessageRole::Assistant && m.blocks) {
      for (const auto& b : *m.blocks) {
        const auto* use = std::get_if<ai::ToolUse>(&b);
        if (!use || answered.contains(use->id)) continue;
        results.push_back(ai::ToolResult{use->id, ai::ToolResultContent::of_text(orphan_text(use->name)), true});
      }
    }
    // Both ids are copied before m is moved into the output, since the synthetic message still
    // needs them.
    const std::string id = m.id;
    const std::string conversation = m.conversation_id;
    out.push_back(std::move(m));
    if (results.empty()) continue;
    // Braced initialisers run left to right, so the content is computed before results is moved.
    // It comes out empty, as the list holds tool results and no text blocks.
    AssistantMessage synth{"synth-orphan-" + id, conversation, MessageRole::User, text_of_blocks(results),
                           std::move(results), now_utc()};
    out.push_back(std::move(synth));
  }
  return out;
}

std::vector<ai::ChatMessage> history_to_chat_messages(const std::vector<AssistantMessage>& messages) {
  std::vector<ai::ChatMessage> out;
  for (const auto& m : messages) {
    const std::string role(repositories::assistant::message_role_name(m.role));
    if (!m.blocks) {
      out.push_back({role, m.content, std::nullopt});
      continue;
    }
    if (m.role != MessageRole::Assistant) {
      out.push_back(message_from_blocks(role, *m.blocks));
      continue;
    }
    const auto& blocks = *m.blocks;
    // Each pass takes the longest run of blocks that are all tool results or all something else.
    // Blocks of text, call, result, text become an assistant message with the first two, a user
    // message with the result and an assistant message with the last text. An empty block list
    // yields no message.
    for (std::size_t i = 0; i < blocks.size();) {
      const bool results = is_tool_result(blocks[i]);
      // The block at i matches its own kind, so j ends at least one past i and the outer loop
      // moves on.
      std::size_t j = i;
      while (j < blocks.size() && is_tool_result(blocks[j]) == results) ++j;
      out.push_back(message_from_blocks(results ? "user" : "assistant",
                                        std::vector<ai::ContentBlock>(blocks.begin() + i, blocks.begin() + j)));
      i = j;
    }
  }
  return out;
}

}  // namespace korvanest::services::assistant
