#include "services/assistant/service.hpp"

#include <chrono>
#include <iostream>

#include <asio/cancellation_state.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "services/assistant/chat_messages.hpp"
#include "services/assistant/loop_runner.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::assistant {
namespace {

namespace ai = domain::ai;
namespace repo = repositories::assistant;
using repo::AssistantConversation;
using repo::MessageRole;

std::string scope_message(const std::string& id, const char* what, const std::string& stored,
                          const std::string& requested) {
  return "Conversation '" + id + "' is scoped to " + what + " '" + stored +
         "'. Start a new conversation to chat with " + what + " '" + requested + "'.";
}

bool differ(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b && *a != *b; }

// Diagnostics go to the standard error stream only: never to a file, an
// event or the store.
void debug_line(std::string_view what, std::string_view text) {
  std::cerr << "[assistant] " << what << ": " << text << '\n';
}

// Text deltas go to the page as one "delta" event per frame at most: the page
// appends the text of each, and delivering an event costs far more than its
// few characters (a round trip with the web process, which on a busy machine
// waits for the scheduler). The first delta after a quiet spell goes out once
// the read that brought it has been handled (a job posted behind it on the
// turn's executor); later ones wait until kInterval after the last batch, so a
// model that sends a delta per network read still makes at most ~60 events a
// second. A batch goes out early before any other event, or when it grows
// large; other events keep their place.
//
// A batcher made held keeps every event, in order, until release() (which
// hands them on as they would have gone) or discard() (which drops them):
// the turn holds the page's events while the user's message is still being
// written, so that a write that fails shows nothing of the answer.
class DeltaBatcher : public std::enable_shared_from_this<DeltaBatcher> {
 public:
  using Emit = std::function<void(const ai::AssistantStreamEvent&)>;
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxBatch = 64 * 1024;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(16);

  DeltaBatcher(asio::any_io_executor executor, Emit emit)
      : executor_(executor), timer_(std::move(executor)), emit_(std::move(emit)) {}

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }

  void release() {
    std::lock_guard lock(mutex_);
    if (!held_ || dropped_) return;
    held_ = false;
    auto kept = std::move(kept_);
    kept_.clear();
    for (const auto& event : kept) add_locked(event);
  }

  // Drops what is held and all that comes after.
  void discard() {
    std::lock_guard lock(mutex_);
    held_ = true;
    dropped_ = true;
    kept_.clear();
  }

  void add(const ai::AssistantStreamEvent& event) {
    std::lock_guard lock(mutex_);
    if (dropped_) return;
    if (held_) {
      kept_.push_back(event);
      return;
    }
    add_locked(event);
  }

  void flush() {
    std::lock_guard lock(mutex_);
    if (held_) return;
    flush_locked();
  }

 private:
  void add_locked(const ai::AssistantStreamEvent& event) {
    if (const auto* delta = std::get_if<ai::TextDelta>(&event)) {
      pending_ += delta->content;
      if (pending_.size() >= kMaxBatch) {
        flush_locked();
      } else if (!scheduled_) {
        scheduled_ = true;
        const auto due = last_flush_ + kInterval;
        if (due <= Clock::now()) {
          asio::post(executor_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->flush();
          });
        } else {
          timer_.expires_at(due);
          timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->flush();
          });
        }
      }
      return;
    }
    flush_locked();
    emit_(event);
  }

  void flush_locked() {
    scheduled_ = false;
    if (pending_.empty()) return;
    last_flush_ = Clock::now();
    ai::TextDelta batch{std::move(pending_)};
    pending_.clear();
    emit_(batch);
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  Emit emit_;
  std::mutex mutex_;
  std::string pending_;
  Clock::time_point last_flush_{};
  bool scheduled_ = false;
  bool held_ = false;
  bool dropped_ = false;
  std::vector<ai::AssistantStreamEvent> kept_;
};

}  // namespace

struct AssistantService::Turn {
  ChatRequest request;
  std::unique_ptr<StreamRegistration> registration;
  std::shared_ptr<const ai::AiProvider> provider;
  std::string conversation_id;
  bool conversation_created = false;
  repo::AssistantMessage user_message;
  std::vector<repo::AssistantMessage> history;
  bool tool_mode = false;
  std::optional<domain::DatabaseType> database_type;
  std::shared_ptr<const ToolDispatcher> dispatcher;
  std::vector<ai::ToolDefinition> definitions;
  ToolScope scope;
  StreamOutcome outcome;
};

void AssistantService::set_event_emitter(std::shared_ptr<domain::EventEmitter> emitter) {
  std::lock_guard lock(emitter_mutex_);
  emitter_ = std::move(emitter);
}

void AssistantService::emit(const std::string& name, const json& payload) const {
  std::shared_ptr<domain::EventEmitter> emitter;
  {
    std::lock_guard lock(emitter_mutex_);
    emitter = emitter_;
  }
  if (emitter) emitter->emit_json_event(name, payload);
}

Task<ChatResponse> AssistantService::run_chat_turn(ChatRequest request) {
  Turn turn;
  turn.request = std::move(request);
  turn.registration = registry_->register_stream(turn.request.stream_id);
  const ChatRequest& req = turn.request;

  auto providers = parts_.providers;
  auto find_config = [providers, id = req.provider_config_id, type = req.provider_type] {
    return providers->find(id, type);
  };
  auto config = co_await run_blocking(find_config);
  if (!config) {
    throw AppError(ErrorCode::AI_001,
                   "No config found for provider: " + std::string(ai::provider_type_name(req.provider_type)));
  }
  turn.provider = build_ai_provider(providers->with_decrypted_api_key(std::move(*config)), parts_.provider_env);

  co_await choose_conversation(turn);
  // The history is read before the user's message is written (a new
  // conversation has none), and the message joins it here: the request can
  // then go out while the write is under way.
  turn.user_message = repo::AssistantMessage{new_uuid_string(), turn.conversation_id, MessageRole::User,
                                             req.message, std::nullopt, now_utc()};
  std::vector<repo::AssistantMessage> history;
  if (!turn.conversation_created) {
    auto storage = parts_.storage;
    auto read_history = [storage, id = turn.conversation_id] {
      return repo::list_messages_by_conversation(*storage, id);
    };
    history = co_await run_blocking(read_history);
  }
  history.push_back(turn.user_message);
  turn.history = repair_orphan_tool_uses(std::move(history));
  co_await decide_mode(turn);

  std::vector<ai::ChatMessage> messages;
  messages.push_back({"system", compose_system_prompt(req, turn.tool_mode, turn.database_type), std::nullopt});
  for (auto& m : history_to_chat_messages(turn.history)) messages.push_back(std::move(m));

  const bool debug = is_assistant_debug_enabled();
  if (debug && turn.tool_mode) {
    std::string names;
    for (const auto& d : turn.definitions) names += (names.empty() ? "" : ", ") + d.name;
    debug_line("offered tools", names);
  }

  const std::string event_name = "assistant://stream/" + req.stream_id;
  // Named apart from the co_await: GCC 12 destroys a lambda temporary with
  // non-trivial captures twice when it shares an expression with one.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  DeltaBatcher::Emit to_page = [this, event_name](const ai::AssistantStreamEvent& e) {
    emit(event_name, ai::stream_event_to_json(e));
  };
  auto batcher = std::make_shared<DeltaBatcher>(executor, std::move(to_page));
  batcher->hold();
  AsyncEvent stored;
  StreamSetup setup{turn.provider, std::move(messages), req.model, req.max_tokens, turn.registration->token(),
                    [batcher](const ai::AssistantStreamEvent& e) {
                      if (!std::holds_alternative<ai::Done>(e)) batcher->add(e);
                    }};
  // The user's message is written while the model is asked. The page sees
  // nothing of the answer, and no tool runs, until the write has committed;
  // a write that fails cancels the stream and fails the turn as it would have
  // before the request.
  std::exception_ptr write_failure;
  auto write_message = [](const AssistantService* self, Turn& turn, std::shared_ptr<DeltaBatcher> batcher,
                          AsyncEvent stored, std::exception_ptr& failure) -> Task<void> {
    // Runs to its end even when the stream fails first: the message is kept
    // as it was when it was written before the request. The stream's failure
    // cancels this side of the pair; with cancellation filtered out here it
    // reaches neither this frame nor the blocking job, which would otherwise
    // end with "Operation aborted" before it ran, the message unwritten.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    try {
      co_await self->store_user_message(turn);
    } catch (...) {
      batcher->discard();
      failure = std::current_exception();
      throw;
    }
    batcher->release();
    stored.set();
  };
  auto stream = [](Turn& turn, StreamSetup setup, bool debug, AsyncEvent stored) -> Task<StreamOutcome> {
    if (turn.tool_mode) {
      ToolSetup tools{turn.dispatcher, turn.definitions, turn.scope, debug ? DebugSink(debug_line) : DebugSink{},
                      stored};
      co_return co_await run_tool_loop(std::move(setup), std::move(tools));
    }
    co_return co_await run_plain_stream(std::move(setup));
  };
  try {
    using namespace asio::experimental::awaitable_operators;
    turn.outcome = co_await (write_message(this, turn, batcher, stored, write_failure) &&
                             stream(turn, std::move(setup), debug, stored));
  } catch (const AppError& e) {
    if (write_failure) std::rethrow_exception(write_failure);
    batcher->release();
    batcher->flush();
    emit(event_name, ai::stream_event_to_json(ai::ErrorEvent{e.what()}));
    throw;
  } catch (const std::exception& e) {
    if (write_failure) std::rethrow_exception(write_failure);
    batcher->release();
    batcher->flush();
    AppError error(ErrorCode::AI_005, e.what());
    emit(event_name, ai::stream_event_to_json(ai::ErrorEvent{error.what()}));
    throw error;
  }
  batcher->flush();
  ChatResponse response = co_await finish(turn);
  ai::Done done{response.message_id, turn.outcome.usage, turn.outcome.stop_reason};
  emit(event_name, ai::stream_event_to_json(done));
  co_return response;
}

Task<void> AssistantService::choose_conversation(Turn& turn) const {
  const ChatRequest& req = turn.request;
  if (!req.conversation_id) {
    turn.conversation_id = new_uuid_string();
    turn.conversation_created = true;
    co_return;
  }
  turn.conversation_id = *req.conversation_id;
  auto storage = parts_.storage;
  auto read = [storage, id = turn.conversation_id] { return repo::get_conversation(*storage, id); };
  const auto stored = co_await run_blocking(read);
  // Refused here, before anything is written, rather than on the foreign key.
  if (!stored) throw AppError(ErrorCode::AI_006, "AI conversation not found");
  if (differ(stored->connection_id, req.connection_id)) {
    throw AppError(ErrorCode::AI_010,
                   scope_message(turn.conversation_id, "connection", *stored->connection_id, *req.connection_id));
  }
  if (differ(stored->database, req.database)) {
    throw AppError(ErrorCode::AI_010, scope_message(turn.conversation_id, "database", *stored->database, *req.database));
  }
}

Task<void> AssistantService::store_user_message(Turn& turn) const {
  const ChatRequest& req = turn.request;
  const SystemTime now = turn.user_message.created_at;
  std::optional<AssistantConversation> created;
  if (turn.conversation_created) {
    created = AssistantConversation{turn.conversation_id, req.provider_type, req.model,
                                    derive_conversation_title(req.message), req.connection_id, req.database,
                                    now, now};
  }
  auto storage = parts_.storage;
  auto write = [storage, created, message = turn.user_message] {
    storage->with_transaction([&](store::Database& db) {
      if (created) repo::insert_conversation(db, *created);
      repo::insert_message(db, message);
    });
  };
  co_await run_blocking(write);
}

Task<void> AssistantService::decide_mode(Turn& turn) const {
  const ChatRequest& req = turn.request;
  turn.tool_mode = req.connection_id.has_value() && turn.provider->supports_tools();
  if (!turn.tool_mode) co_return;
  const std::string name = co_await parts_.database_type_name(*req.connection_id);
  const auto type = domain::parse_database_type(name);
  if (!type) throw AppError(ErrorCode::SYS_003, "Unknown database type '" + name + "' for connection");
  turn.database_type = *type;
  turn.dispatcher = parts_.tools ? parts_.tools(*type) : nullptr;
  if (turn.dispatcher) turn.definitions = turn.dispatcher->definitions();

  std::optional<std::string> database;
  if (req.database && req.database->find_first_not_of(" \t\r\n") != std::string::npos) database = req.database;
  if (!database && parts_.saved_database) {
    auto lookup = [saved = parts_.saved_database, id = *req.connection_id]() -> std::optional<std::string> {
      try {
        auto db = saved(id);
        if (db && db->empty()) return std::nullopt;
        return db;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    database = co_await run_blocking(lookup);
  }
  turn.scope = ToolScope{*req.connection_id, database, *type};
}

Task<ChatResponse> AssistantService::finish(Turn& turn) const {
  const ChatRequest& req = turn.request;
  std::vector<ai::ContentBlock> blocks;
  for (const auto& m : turn.outcome.appended) {
    if (m.blocks) blocks.insert(blocks.end(), m.blocks->begin(), m.blocks->end());
  }
  repo::AssistantMessage message{new_uuid_string(), turn.conversation_id, MessageRole::Assistant, {}, std::nullopt,
                                 now_utc()};
  if (!blocks.empty()) {
    message.content = text_of_blocks(blocks);
    message.blocks = std::move(blocks);
  } else {
    message.content = turn.outcome.text;
  }
  auto storage = parts_.storage;
  auto write = [storage, message] {
    storage->with_transaction([&](store::Database& db) {
      repo::insert_message(db, message);
      repo::touch_conversation(db, message.conversation_id);
    });
  };
  co_await run_blocking(write);
  co_return ChatResponse{turn.conversation_id, message.id, turn.outcome.text, req.model, turn.outcome.usage};
}

Task<std::vector<repo::AssistantConversation>> AssistantService::list_conversations(
    std::optional<std::string> connection_id, std::optional<std::string> database) const {
  auto storage = parts_.storage;
  auto read = [storage, connection_id, database] { return repo::list_conversations(*storage, connection_id, database); };
  co_return co_await run_blocking(read);
}

Task<std::vector<repo::AssistantMessage>> AssistantService::list_messages(std::string conversation_id) const {
  auto storage = parts_.storage;
  auto read = [storage, conversation_id] { return repo::list_messages_by_conversation(*storage, conversation_id); };
  co_return co_await run_blocking(read);
}

Task<void> AssistantService::delete_conversation(std::string conversation_id) const {
  auto storage = parts_.storage;
  auto write = [storage, conversation_id] { repo::delete_conversation(*storage, conversation_id); };
  co_await run_blocking(write);
}

Task<SchemaContext> AssistantService::get_schema_context(std::string connection_id, std::string database,
                                                         std::vector<std::string> table_names) const {
  const domain::DatabaseSchema schema = co_await parts_.load_schema(connection_id, database);
  co_return schema_context_from_schema(schema, database, table_names);
}

}  // namespace korvanest::services::assistant
