// Chat turns against the fake model server and a real store: what is stored
// after success, cancellation and failure, the events and their order, the
// tool loop and its limit, scope checks and the repair of interrupted tool calls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "fake_server_client.hpp"
#include "repositories/assistant/conversations.hpp"
#include "services/assistant/service.hpp"
#include "support/uuid.hpp"
#include "../../unit/store/store_test_support.hpp"

namespace korvanest {
namespace {

namespace ai = domain::ai;
namespace as = services::assistant;
namespace repo = repositories::assistant;
namespace store = repositories::store;
using testing::fake_url;
using testing::run_task;

// --- the scripted model: chat-completions SSE pieces

std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
// A null finish_reason marks the choice as unfinished, so a turn needs a finish_chunk after its
// text.
std::string text_chunk(const std::string& text) {
  return sse({{"id", "c1"}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}});
}
// The arguments travel as a string that itself holds JSON, hence the inner dump(). The whole call
// fits in one chunk; `index` tells apart several calls made in the same reply.
std::string tool_chunk(int index, const std::string& id, const std::string& name, const json& args) {
  json call{{"index", index}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return sse({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}, {"finish_reason", nullptr}}}}});
}
// Without a usage argument the key is left out altogether, as from a server that reports no token
// counts.
std::string finish_chunk(const std::string& reason, const json& usage = nullptr) {
  json chunk{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}}}};
  if (!usage.is_null()) chunk["usage"] = usage;
  return sse(chunk);
}
// The total is passed in rather than added up, so a test can send one that does not match its
// parts.
json usage(int p, int c, int t) { return {{"prompt_tokens", p}, {"completion_tokens", c}, {"total_tokens", t}}; }
const std::string kDone = "data: [DONE]\n\n";

// `end` tells the fake what to do after the last chunk: "close" ends the response, "stall" holds
// it open for the cancellation test. `delay_ms` spaces the chunks out.
json reply(std::vector<std::string> chunks, const std::string& end = "close", int delay_ms = 5) {
  return {{"status", 200}, {"chunks", chunks}, {"end", end}, {"delay_ms", delay_ms}};
}
// The name is the model a request must ask for. Replies are served in order, one per request, and
// the last one goes on being served: the single reply of "forever" answers eight requests.
void script_sequence(const std::string& name, const json& replies) {
  testing::fake_call(testing::http::Method::Post, "/_script", json{{"name", name}, {"sequence", replies}});
}
// The chat requests the fake received for a model, in order.
std::vector<json> chat_bodies(const std::string& model) {
  std::vector<json> out;
  for (const auto& r : testing::fake_log()) {
    if (r["path"].get<std::string>().find("/chat/completions") == std::string::npos) continue;
    json body = json::parse(r["body"].get<std::string>());
    if (body["model"] == model) out.push_back(body);
  }
  return out;
}

// --- the program's side

struct RecordingEmitter : domain::EventEmitter {
  // Guards `events`: a turn emits from a runtime thread while the cancellation test polls of()
  // from its own.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  bool emit_app_event(domain::AppEvent) override { return true; }
  bool emit_json_event(std::string_view name, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
    return true;
  }
  // Returns copies in the order of emission, so the caller can look at them without the lock while
  // the turn goes on emitting.
  std::vector<json> of(const std::string& stream) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& [n, p] : events) {
      if (n == "assistant://stream/" + stream) out.push_back(p);
    }
    return out;
  }
};

// A stand-in for the tool catalogue: records each call and answers a fixed text.
struct RecordingTools : as::ToolDispatcher {
  // Mutable because run() is const in the interface but has to record its call.
  mutable std::mutex mutex;
  mutable std::vector<std::tuple<std::string, json, as::ToolScope>> calls;
  // Only these two names are known; the tool loop test has the model ask for a third to see it
  // refused.
  std::vector<ai::ToolDefinition> definitions() const override {
    return {{"get_table_schema", "Describe a table", {{"type", "object"}}},
            {"list_tables", "List tables", {{"type", "object"}}}};
  }
  // Name, input and scope are taken by value, so they live in the coroutine's frame and need
  // nothing from the caller. The inner block releases the lock before the result is made.
  Task<as::ToolCallOutput> run(std::string name, json input, as::ToolScope scope) const override {
    {
      std::lock_guard lock(mutex);
      calls.emplace_back(name, input, scope);
    }
    co_return as::ToolCallOutput{ai::ToolResultContent::of_json({{"tables", {"users", "orders"}}}), false};
  }
};

// One fresh store, provider config and service per test. `dir` is declared first and so destroyed
// last, after the members that use the store file inside it. The callbacks given to the service
// capture `this`, so the service must not be used once the fixture is gone.
struct ChatTurn : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<store::Storage> storage;
  std::shared_ptr<as::ProviderConfigService> providers;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<RecordingTools> tools = std::make_shared<RecordingTools>();
  std::shared_ptr<as::AssistantService> service;
  std::string config_id = new_uuid_string();
  std::string db_type = "postgresql";

  void SetUp() override {
    testing::fake_reset();
    storage = std::make_shared<store::Storage>(testing::open_migrated(dir.file("store.db")));
    providers = std::make_shared<as::ProviderConfigService>(storage);
    store::AiProviderConfig c;
    c.id = config_id;
    c.provider_type = ai::ProviderType::Custom;
    c.display_name = "fake";
    c.api_key = "sk-test";
    // Sends the Custom provider's requests to the fake server. Requests find this row through
    // config_id.
    c.base_url = fake_url() + "/v1";
    c.created_at = c.updated_at = now_utc();
    store::insert_ai_provider_config(*storage, c);
    as::AssistantParts parts;
    parts.storage = storage;
    parts.providers = providers;
    // The captures of a coroutine lambda stay in the lambda object, not in the coroutine's frame,
    // so the lambda must outlive each task it returns. `db_type` is read when the task runs, not
    // here.
    parts.database_type_name = [this](std::string) -> Task<std::string> { co_return db_type; };
    // A fixed answer for any connection, recognisable in the tool scope when a request gives no
    // usable database of its own.
    parts.saved_database = [](const std::string&) -> std::optional<std::string> { return "saved_db"; };
    // The same recorder serves every database type, so `calls` adds up over all turns of a test.
    parts.tools = [this](domain::DatabaseType) -> std::shared_ptr<const as::ToolDispatcher> { return tools; };
    service = std::make_shared<as::AssistantService>(std::move(parts));
    service->set_event_emitter(emitter);
  }

  // Names no connection, which means a plain turn without tools; tests set connection_id to turn
  // them on. A test that runs several turns should give each its own stream, because the emitter
  // keeps the events of them all.
  as::ChatRequest request(const std::string& model, const std::string& stream = "s1") {
    as::ChatRequest r;
    r.stream_id = stream;
    r.provider_type = ai::ProviderType::Custom;
    r.provider_config_id = config_id;
    r.model = model;
    r.message = "How many users signed up?";
    return r;
  }
  as::ChatResponse send(as::ChatRequest r) { return run_task(service->run_chat_turn(std::move(r))); }
  // For turns that must fail with an AppError. Any other exception escapes and fails the test by
  // itself. If the turn succeeds, the failure is recorded and a placeholder error returned, so the
  // caller's checks still run and report what they see.
  AppError fails(as::ChatRequest r) {
    try {
      send(std::move(r));
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "the turn succeeded";
    return AppError(ErrorCode::SYS_001, "none");
  }
  std::int64_t rows(const char* table) { return testing::count_rows(*storage, table); }
  std::vector<repo::AssistantMessage> messages(const std::string& conversation) {
    return repo::list_messages_by_conversation(*storage, conversation);
  }
};

// The event types in order, deltas that follow one another counted once:
// deltas read together reach the page as one event.
std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // Only deltas are merged: delta, delta, done becomes delta, done, while two tool_use_start in
    // a row stay two.
    if (e["type"] == "delta" && !out.empty() && out.back() == "delta") continue;
    out.push_back(e["type"]);
  }
  return out;
}
// Joins the content of all deltas, so a test can compare the text without depending on how it was
// batched.
std::string delta_text(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e["type"] == "delta") out += e["content"].get<std::string>();
  }
  return out;
}

TEST_F(ChatTurn, PlainTurnStoresConversationAndStreamsDeltasThenOneDone) {
  script_sequence("plain", json::array({reply({text_chunk("Use "), text_chunk("COUNT(*)."),
                                               finish_chunk("stop", usage(3, 4, 7)), kDone})}));
  auto r = request("plain");
  // Blanks on both sides and 60 letters inside: the title must come from the trimmed text, cut to
  // 50 letters with "..." added.
  r.message = "  " + std::string(60, 'x') + "  ";
  const auto response = send(r);

  EXPECT_EQ(response.content, "Use COUNT(*).");
  EXPECT_EQ(response.model, "plain");
  ASSERT_TRUE(response.usage);
  EXPECT_EQ(*response.usage, (ai::TokenUsage{3, 4, 7}));
  const auto events = emitter->of("s1");
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"delta", "done"}));
  EXPECT_EQ(delta_text(events), "Use COUNT(*).");
  EXPECT_EQ(events.back()["message_id"], response.message_id);  // the stored message, not the service's id
  // The model's "stop" reaches the page under the service's own name, "end_turn".
  EXPECT_EQ(events.back()["stop_reason"], "end_turn");

  const auto conv = repo::get_conversation(*storage, response.conversation_id);
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->title, std::string(50, 'x') + "...");
  EXPECT_FALSE(conv->connection_id);
  const auto stored = messages(response.conversation_id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, repo::MessageRole::User);
  EXPECT_EQ(stored[1].id, response.message_id);
  EXPECT_EQ(stored[1].content, "Use COUNT(*).");
  // An answer of text alone is stored as content only; blocks appear once tools were used.
  EXPECT_FALSE(stored[1].blocks);
  // The stream must leave the registry when its turn ends, or a later cancel would find a turn
  // that is no longer running.
  EXPECT_FALSE(service->registry()->contains("s1"));

  // Without a connection the model is offered no tools and gets the plain prompt.
  const auto bodies = chat_bodies("plain");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("tools"));
  // Pins the plain prompt by its length in bytes, so any change to its wording that alters the
  // length must update this number.
  EXPECT_EQ(bodies[0]["messages"][0]["content"].get<std::string>().size(), 287u);
}

TEST_F(ChatTurn, ToolLoopRunsCallsInOrderSumsUsageAndStoresEveryBlock) {
  // Two model steps: the first asks for a known and an unknown tool, the second answers with text.
  // The first usage has a total of 16 for 10 + 5, which shows below how totals are summed.
  script_sequence("loop", json::array({
      reply({text_chunk("A"), tool_chunk(0, "call_1", "list_tables", {{"schema", "public"}}),
             tool_chunk(1, "call_2", "drop_everything", json::object()), finish_chunk("tool_calls", usage(10, 5, 16)),
             kDone}),
      reply({text_chunk("B"), finish_chunk("stop", usage(20, 7, 27)), kDone}),
  }));
  auto r = request("loop");
  r.connection_id = "conn-1";
  r.database = "  ";  // blank: the saved connection's database is used
  ::setenv("KORVANEST_ASSISTANT_DEBUG", "yes", 1);
  ::testing::internal::CaptureStderr();
  // The debug variable is set only around this call, and the capture takes what the whole process
  // writes to stderr meanwhile.
  const auto response = send(r);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KORVANEST_ASSISTANT_DEBUG");
  // Diagnostics go to the error stream only: never into events or the store.
  EXPECT_NE(diagnostics.find("offered tools: get_table_schema, list_tables"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("tool input list_tables: {\"schema\":\"public\"}"), std::string::npos) << diagnostics;
  for (const auto& e : emitter->of("s1")) EXPECT_EQ(e.dump().find("[assistant]"), std::string::npos);
  // Square brackets are plain characters in SQLite's LIKE, so the first pattern looks for the
  // literal tag. Both columns are searched because a tool turn fills both.
  storage->with_connection([&](store::Database& db) {
    auto s = db.prepare("SELECT count(*) FROM ai_messages WHERE content LIKE '%[assistant]%' OR content_blocks LIKE '%tool input%'");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.integer(0), 0);
  });

  EXPECT_EQ(response.content, "AB");
  ASSERT_TRUE(response.usage);
  // Prompt and completion counts are summed over the steps, 10 + 20 and 5 + 7, and the total is
  // made from those sums: 30 + 12 = 42. Adding the reported totals would give 16 + 27 = 43.
  EXPECT_EQ(*response.usage, (ai::TokenUsage{30, 12, 42}));
  // Provider events only, in order, and one done at the very end.
  EXPECT_EQ(types_of(emitter->of("s1")),
            (std::vector<std::string>{"delta", "tool_use_start", "tool_use_input_delta", "tool_use_start",
                                      "tool_use_input_delta", "tool_use_complete", "tool_use_complete", "delta",
                                      "done"}));

  ASSERT_EQ(tools->calls.size(), 1u);  // the unknown tool never reaches the catalogue
  EXPECT_EQ(std::get<0>(tools->calls[0]), "list_tables");
  EXPECT_EQ(std::get<1>(tools->calls[0]), (json{{"schema", "public"}}));
  EXPECT_EQ(std::get<2>(tools->calls[0]).connection_id, "conn-1");
  // The request's database was only blanks, so the scope carries the saved one instead of an empty
  // name.
  EXPECT_EQ(std::get<2>(tools->calls[0]).database, "saved_db");

  const auto stored = messages(response.conversation_id);
  ASSERT_EQ(stored.size(), 2u);
  // The two steps' texts are parted by a blank line in the store, while the response above joins
  // them directly, as the page saw them stream.
  EXPECT_EQ(stored[1].content, "A\n\nB");
  ASSERT_TRUE(stored[1].blocks);
  const auto& blocks = *stored[1].blocks;
  ASSERT_EQ(blocks.size(), 6u);  // text, 2 tool_use, 2 tool_result, text
  // Results follow the calls in the same order: block 3 answers list_tables, block 4 the unknown
  // tool. The refusal is an ordinary error result that names the available tools, so the model can
  // go on.
  const auto& unknown = std::get<ai::ToolResult>(blocks[4]);
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.content.text, "Unknown tool 'drop_everything'. Available: get_table_schema, list_tables.");
  EXPECT_EQ(std::get<ai::ToolResult>(blocks[3]).content.value, (json{{"tables", {"users", "orders"}}}));

  // The second request carries the tools' results; both offer the tools.
  const auto bodies = chat_bodies("loop");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["tools"].size(), 2u);
  // Both calls are replayed to the model, the refused one included, so that each result has its
  // call.
  EXPECT_NE(bodies[1]["messages"].dump().find("drop_everything"), std::string::npos);
  EXPECT_NE(bodies[1]["messages"].dump().find("orders"), std::string::npos);
  // The type name "postgresql" from the fixture appears in the prompt by its display name. This is
  // the tool-mode prompt, used because a connection was named.
  EXPECT_NE(bodies[0]["messages"][0]["content"].get<std::string>().find("browsing a PostgreSQL database"),
            std::string::npos);
}

TEST_F(ChatTurn, DeltasReadTogetherReachThePageAsFewEventsWithTheWholeText) {
  // 20,000 deltas, sent 100 to a write: far fewer events, the same text in order.
  const auto response = send(request("big-20000"));
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "token ";
  EXPECT_EQ(response.content, expected);
  const auto events = emitter->of("s1");
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"delta", "done"}));
  EXPECT_EQ(delta_text(events), expected);
  // 20,000 deltas at 100 to a write make about 200 writes, so the bound leaves ample room for
  // reads that split them, yet fails if each delta becomes an event.
  EXPECT_LT(events.size(), 2000u);
  // The whole text is 20,000 × 6 = 120,000 bytes and the bound 66,560, so a single event holding
  // everything would fail too: batches are limited in size.
  for (const auto& e : events) EXPECT_LT(e.value("content", std::string()).size(), 65u * 1024u);
}

TEST_F(ChatTurn, DeltasSpreadOverTimeReachThePageAtMostAboutOncePerFrame) {
  // A delta a millisecond, each read on its own: the page still gets a batch per ~16 ms, not an event per read.
  std::vector<std::string> chunks;
  std::string expected;
  // Each word is different, so a lost, repeated or swapped delta shows in the joined text.
  for (int i = 0; i < 150; ++i) {
    const std::string word = "w" + std::to_string(i) + " ";
    chunks.push_back(text_chunk(word));
    expected += word;
  }
  chunks.push_back(finish_chunk("stop", usage(1, 150, 151)));
  chunks.push_back(kDone);
  script_sequence("spread", json::array({reply(chunks, "close", 1)}));
  // The clock runs over the whole turn, so a slow machine raises the permitted number of events
  // along with the time taken.
  const auto started = std::chrono::steady_clock::now();
  const auto response = send(request("spread"));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  EXPECT_EQ(response.content, expected);
  const auto events = emitter->of("s1");
  EXPECT_EQ(delta_text(events), expected);
  const auto deltas = std::count_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "delta"; });
  EXPECT_GE(deltas, 1);
  // One batch per 16 ms and three to spare: a turn of 320 ms may emit 20 + 3 = 23. One event for
  // each of the 150 deltas would pass only if the turn took 2,352 ms or more.
  EXPECT_LE(deltas, elapsed / 16 + 3) << "over " << elapsed << " ms";
  EXPECT_EQ(events.back()["type"], "done");
}

TEST_F(ChatTurn, ModelThatAlwaysCallsToolsEndsAfterEightStepsAndKeepsOnlyTheUserMessage) {
  // Every request gets this same reply, so the model never stops asking for the tool and only the
  // step limit can end the turn.
  script_sequence("forever", json::array({reply({tool_chunk(0, "c", "list_tables", json::object()),
                                                 finish_chunk("tool_calls"), kDone})}));
  auto r = request("forever");
  r.connection_id = "conn-1";
  const AppError e = fails(r);
  EXPECT_EQ(e.code(), "AI_005");
  EXPECT_EQ(e.message(), "Agentic loop exceeded 8 iterations without converging.");
  EXPECT_EQ(chat_bodies("forever").size(), 8u);  // no ninth request
  EXPECT_EQ(tools->calls.size(), 8u);            // the eighth step's tools did run
  // The turn was already streaming when it failed, so the page is told: an error event comes last
  // and no done is sent.
  const auto events = emitter->of("s1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_EQ(events.back()["message"], std::string(e.what()));
  for (const auto& ev : events) EXPECT_NE(ev["type"], "done");
  EXPECT_EQ(rows("ai_conversations"), 1);
  // The single row is the user's message. Nothing of the eight steps is stored, since no final
  // answer was reached.
  EXPECT_EQ(rows("ai_messages"), 1);
  EXPECT_FALSE(service->registry()->contains("s1"));
}

TEST_F(ChatTurn, CancelMidStreamKeepsThePartialTextAndClosesTheModelConnection) {
  // The 400 ms between chunks leave time to cancel after "1" and before " never", and put each
  // chunk in an event of its own.
  script_sequence("slow", json::array({reply({text_chunk("SELECT "), text_chunk("1"), text_chunk(" never")}, "stall",
                                             400)}));
  // Started on the runtime instead of through send(), which would block this thread until the turn
  // ended and leave nobody to cancel it.
  auto task = asio::co_spawn(asio::make_strand(Runtime::global().executor()), service->run_chat_turn(request("slow")),
                             asio::use_future);
  // The deadline makes a stream that never gets going fail at the assertion below instead of
  // hanging the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (emitter->of("s1").size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(emitter->of("s1").size(), 2u);
  EXPECT_TRUE(service->cancel_stream("s1"));
  EXPECT_TRUE(service->cancel_stream("s1"));  // twice is fine
  // Waits with a limit before get(), which would block for good if the cancellation did not reach
  // a stalled stream.
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto response = task.get();

  // A cancelled turn returns normally with the text received so far; it does not throw.
  EXPECT_EQ(response.content, "SELECT 1");
  const auto events = emitter->of("s1");
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["stop_reason"], "cancelled");
  EXPECT_EQ(messages(response.conversation_id).back().content, "SELECT 1");
  // The fake notices the closed connection on its own time, perhaps after the turn has returned,
  // so its event is waited for.
  EXPECT_TRUE(testing::wait_for_fake_event(
      [](const json& evs) {
        for (const auto& e : evs) {
          if (e["kind"] == "client_closed") return true;
        }
        return false;
      },
      std::chrono::seconds(2)));
  EXPECT_FALSE(service->cancel_stream("s1"));  // the turn has ended
}

TEST_F(ChatTurn, FailuresLeaveTheStoreAsTheirStepLeftIt) {
  // A conversation bound to connection a, database d1.
  const auto now = now_utc();
  storage->with_transaction([&](store::Database& db) {
    repo::insert_conversation(db, {"conv-a", ai::ProviderType::Custom, "m", "t", "a", "d1", now, now});
  });
  struct Case {
    const char* name;
    std::optional<std::string> conversation, connection, database;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"other connection", "conv-a", "b", std::nullopt, "AI_010",
       "Conversation 'conv-a' is scoped to connection 'a'. Start a new conversation to chat with connection 'b'."},
      {"other database", "conv-a", "a", "d2", "AI_010",
       "Conversation 'conv-a' is scoped to database 'd1'. Start a new conversation to chat with database 'd2'."},
      {"unknown conversation", "nope", std::nullopt, std::nullopt, "AI_006", "AI conversation not found"},
  };
  // The case name doubles as the stream id, so the events of each failure can be looked up on
  // their own.
  for (const auto& c : cases) {
    auto r = request("text", c.name);
    r.conversation_id = c.conversation;
    r.connection_id = c.connection;
    r.database = c.database;
    const AppError e = fails(r);
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_TRUE(emitter->of(c.name).empty()) << c.name;  // failures before streaming emit nothing
    EXPECT_FALSE(service->registry()->contains(c.name));
  }
  // Only the seeded conversation is there: these failures come before anything is written.
  EXPECT_EQ(rows("ai_conversations"), 1);
  EXPECT_EQ(rows("ai_messages"), 0);

  auto missing = request("text", "no-config");
  // A config id with no row in the store. The error names the provider type, not the id.
  missing.provider_config_id = "missing";
  EXPECT_EQ(fails(missing).message(), "No config found for provider: custom");

  // A failing model stream: the conversation and the user message stay.
  const AppError e = fails(request("status-500", "broken"));
  EXPECT_EQ(e.code(), "AI_005");
  const auto events = emitter->of("broken");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "error");
  // The seeded conversation plus the one this turn began; the only message is the user's, as the
  // model gave no answer.
  EXPECT_EQ(rows("ai_conversations"), 2);
  EXPECT_EQ(rows("ai_messages"), 1);

  // Without a stored scope any connection is accepted, in plain mode when none is named.
  script_sequence("again", json::array({reply({text_chunk("ok"), finish_chunk("stop"), kDone})}));
  // conv-a is bound to connection a and database d1, but this request names neither, so there is
  // nothing to conflict with and the turn goes through.
  auto continued = request("again", "continued");
  continued.conversation_id = "conv-a";
  EXPECT_EQ(send(continued).content, "ok");
  EXPECT_EQ(repo::get_conversation(*storage, "conv-a")->title, "t");  // a continued conversation keeps its title
}

// The user's message is written on a blocking thread while the model is
// asked. A model that fails while the write still waits for a thread leaves
// the write to run: the turn fails with the model's error, and the message
// is kept, as when the write came first.
TEST_F(ChatTurn, FailingStreamKeepsTheMessageWhoseWriteWaitsForAThread) {
  auto& pool = Runtime::global().blocking_pool();
  // Every blocking thread kept busy with short sleeps, so that each job given
  // to the pool waits its turn behind them.
  struct Hog {
    std::atomic<bool> on{true};
    std::thread thread;
    // Stops the loop before joining. It matters when the test leaves early by an exception:
    // destroying a std::thread that is still joinable ends the process.
    ~Hog() {
      on = false;
      if (thread.joinable()) thread.join();
    }
  } hog;
  hog.thread = std::thread([&] {
    while (hog.on.load()) {
      // Each round queues one 20 ms job per thread and comes back about 20 ms later, so work
      // arrives roughly as fast as the pool can finish it and new jobs have to queue.
      for (unsigned i = 0; i < pool.max_threads(); ++i) {
        asio::post(pool.get_executor(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Several turns, because which comes first, the model's failure or the write, depends on timing
  // and may differ from turn to turn.
  constexpr int kTurns = 5;
  for (int i = 0; i < kTurns; ++i) {
    const std::string stream = "broken-" + std::to_string(i);
    const AppError e = fails(request("status-500", stream));
    EXPECT_EQ(e.code(), "AI_005") << stream << ": " << e.message();
  }
  hog.on = false;
  hog.thread.join();
  // Counted right after the turns, with no further wait: a failed turn must not return before its
  // write has finished. Five turns leave five conversations and five messages.
  EXPECT_EQ(rows("ai_conversations"), kTurns);
  EXPECT_EQ(rows("ai_messages"), kTurns);
}

// The model is asked while the user's message is written; a write that
// fails shows nothing of the answer, stores nothing and fails the turn with
// the store's own error, as it did when the write came first.
TEST_F(ChatTurn, UserMessageThatCannotBeWrittenShowsNothingOfTheAnswer) {
  storage->with_transaction([](store::Database& db) {
    // Refuses inserts into ai_messages only; the conversation's own insert would be accepted.
    db.execute("CREATE TRIGGER refuse_messages BEFORE INSERT ON ai_messages BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  });
  script_sequence("plain", json::array({reply({text_chunk("Use "), text_chunk("COUNT(*)."), finish_chunk("stop"), kDone})}));
  script_sequence("tool", json::array({reply({tool_chunk(0, "call_1", "list_tables", json::object()),
                                              finish_chunk("tool_calls"), kDone}),
                                       reply({text_chunk("Two tables."), finish_chunk("stop"), kDone})}));
  // Both paths are tried: without a connection the plain turn, with one the tool loop, where a
  // tool call must not run either.
  for (const bool tools_on : {false, true}) {
    const std::string stream = tools_on ? "with-tools" : "plain-turn";
    auto r = request(tools_on ? "tool" : "plain", stream);
    if (tools_on) r.connection_id = "conn-1";
    std::string failure;
    // Caught as std::exception rather than through fails(), so the check rests on the store's text
    // and not on the type of the error.
    try {
      send(r);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find("disk is full"), std::string::npos) << stream << ": " << failure;
    EXPECT_TRUE(emitter->of(stream).empty()) << stream;
    EXPECT_FALSE(service->registry()->contains(stream));
  }
  // The trigger does not touch this table, so zero rows show that the conversation is not kept
  // without its first message.
  EXPECT_EQ(rows("ai_conversations"), 0);
  EXPECT_EQ(rows("ai_messages"), 0);
  EXPECT_TRUE(tools->calls.empty());
}

TEST_F(ChatTurn, InterruptedToolCallIsAnsweredWithASyntheticErrorOnTheNextTurn) {
  const auto now = now_utc();
  storage->with_transaction([&](store::Database& db) {
    repo::insert_conversation(db, {"conv-o", ai::ProviderType::Custom, "m", "t", std::nullopt, std::nullopt, now, now});
    repo::insert_message(db, {"u1", "conv-o", repo::MessageRole::User, "list them", std::nullopt, now});
    repo::insert_message(db, {"a1", "conv-o", repo::MessageRole::Assistant, "Looking",
                              std::vector<ai::ContentBlock>{ai::TextBlock{"Looking"},
                                                            ai::ToolUse{"call_9", "list_tables", json::object()}},
                              now + std::chrono::milliseconds(1)});
  });
  script_sequence("after", json::array({reply({text_chunk("Sorry."), finish_chunk("stop"), kDone})}));
  auto r = request("after");
  r.conversation_id = "conv-o";
  r.connection_id = "conn-1";  // tool mode: blocks are replayed as tool messages
  send(r);
  const auto bodies = chat_bodies("after");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string sent = bodies[0]["messages"].dump();
  EXPECT_NE(sent.find("Previous tool call 'list_tables' was interrupted"), std::string::npos) << sent;
  // The made-up result must carry the id of the open call, or the model could not match the two.
  EXPECT_NE(sent.find("call_9"), std::string::npos);
  // The two seeded messages, the new question and the answer "Sorry." make four; a stored repair
  // would be a fifth.
  EXPECT_EQ(rows("ai_messages"), 4);  // the synthetic message is never stored
}

}  // namespace
}  // namespace korvanest
