// The assistant service: chat turns with their stream events, cancellation
// and tool loop, the stored conversations, and the schema context.
//
// A turn owns its provider client, message list and tool dispatcher; the
// store lock is taken only around store statements and never held across a
// model stream or a tool run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/events.hpp"
#include "domain/schema_records.hpp"
#include "repositories/assistant/conversations.hpp"
#include "services/assistant/chat_request.hpp"
#include "services/assistant/provider_config_service.hpp"
#include "services/assistant/stream_registry.hpp"
#include "services/assistant/tool_dispatch.hpp"

namespace korvanest::services::assistant {

// What the service uses of the rest of the program.
struct AssistantParts {
  std::shared_ptr<store::Storage> storage;
  std::shared_ptr<ProviderConfigService> providers;
  // The database type name of a live connection (fails when it is not live).
  std::function<Task<std::string>(std::string connection_id)> database_type_name;
  // The saved connection's own database; none when unknown. Blocking.
  std::function<std::optional<std::string>(const std::string& connection_id)> saved_database;
  // The schema tree of one database of a connection.
  std::function<Task<domain::DatabaseSchema>(std::string connection_id, std::string database)> load_schema;
  // The tools of a database type; empty means none are offered.
  ToolDispatcherFactory tools;
  ProviderEnvironment provider_env;
};

class AssistantService {
 public:
  explicit AssistantService(AssistantParts parts)
      : parts_(std::move(parts)), registry_(std::make_shared<StreamRegistry>()) {}

  void set_event_emitter(std::shared_ptr<domain::EventEmitter> emitter);
  const std::shared_ptr<StreamRegistry>& registry() const noexcept { return registry_; }

  // One turn: emits "assistant://stream/{stream_id}" events while streaming
  // and answers the stored reply. A cancelled turn is not a failure.
  Task<ChatResponse> run_chat_turn(ChatRequest request);
  bool cancel_stream(const std::string& stream_id) { return registry_->cancel(stream_id); }

  Task<std::vector<repositories::assistant::AssistantConversation>> list_conversations(
      std::optional<std::string> connection_id, std::optional<std::string> database) const;
  Task<std::vector<repositories::assistant::AssistantMessage>> list_messages(std::string conversation_id) const;
  Task<void> delete_conversation(std::string conversation_id) const;

  Task<SchemaContext> get_schema_context(std::string connection_id, std::string database,
                                         std::vector<std::string> table_names) const;

 private:
  struct Turn;
  Task<void> choose_conversation(Turn& turn) const;
  Task<void> store_user_message(Turn& turn) const;
  Task<void> decide_mode(Turn& turn) const;
  Task<ChatResponse> finish(Turn& turn) const;
  void emit(const std::string& name, const json& payload) const;

  AssistantParts parts_;
  std::shared_ptr<StreamRegistry> registry_;
  mutable std::mutex emitter_mutex_;
  std::shared_ptr<domain::EventEmitter> emitter_;
};

}  // namespace korvanest::services::assistant
