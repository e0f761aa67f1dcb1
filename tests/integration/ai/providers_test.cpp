// The model clients against the fake model server: the requests they send,
// the events they read, and how failures, stalls and abandoned streams end.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <future>

#include "fake_server_client.hpp"
#include "providers/ai/anthropic/anthropic_provider.hpp"
#include "providers/ai/google/gemini_provider.hpp"
#include "providers/ai/ollama/ollama_provider.hpp"
#include "providers/ai/openai/openai_provider.hpp"
#include "services/assistant/provider_config_service.hpp"
#include "../../unit/store/store_test_support.hpp"

namespace korvanest {
namespace {

namespace ai_providers = providers::ai;
namespace dai = domain::ai;
using testing::EventLog;
using testing::fake_url;
using testing::run_task;

// Short limits so that stalls and silent servers end quickly.
const ai_providers::http::HttpTimeouts kQuick{std::chrono::milliseconds(2000), std::chrono::milliseconds(800),
                                    std::chrono::milliseconds(600)};

std::vector<dai::ChatMessage> hello() { return {{"system", "You are terse.", std::nullopt}, {"user", "Hi", std::nullopt}}; }

template <class F>
AppError error_of(F&& run) {
  try {
    run();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AppError(ErrorCode::SYS_001, "none");
}

struct FakeServer : ::testing::Test {
  void SetUp() override { testing::fake_reset(); }
  std::string url = fake_url();
};

// --- chat completions

struct OpenAi : FakeServer {
  ai_providers::OpenAiCompatibleProvider provider(const std::string& scenario_prefix = "",
                                        ai_providers::http::HttpTimeouts t = kQuick) {
    auto client = ai_providers::http::HttpClient::with_default_headers({{"X-Team", "data"}}, t);
    return ai_providers::OpenAiCompatibleProvider("sk-test-key", url + scenario_prefix + "/v1", client, dai::ProviderType::Custom);
  }
};

TEST_F(OpenAi, SendsTheExactRequestAndReadsToolCalls) {
  EventLog log;
  dai::ToolDefinition tool{"run_query", "Runs SQL", json{{"type", "object"}}};
  run_task(provider().stream_chat_with_tools(hello(), "tools", 64, {tool}, log.sink()));
  const json request = testing::fake_log().at(0);
  EXPECT_EQ(request["path"], "/v1/chat/completions");
  EXPECT_EQ(testing::logged_header(request, "Authorization"), "Bearer sk-test-key");
  EXPECT_EQ(testing::logged_header(request, "Content-Type"), "application/json");
  EXPECT_EQ(testing::logged_header(request, "X-Team"), "data");
  EXPECT_EQ(request["body"],
            R"({"model":"tools","messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Hi"}],)"
            R"("stream":true,"max_tokens":64,"tools":[{"type":"function","function":{"name":"run_query","description":"Runs SQL","parameters":{"type":"object"}}}]})");
  EXPECT_EQ(log.as_json(), json::parse(R"([
    {"type":"tool_use_start","id":"call_b","name":"list_tables"},
    {"type":"tool_use_start","id":"call_a","name":"run_query"},
    {"type":"tool_use_input_delta","id":"call_a","partial_json":"{\"sql\":"},
    {"type":"tool_use_input_delta","id":"call_a","partial_json":"\"SELECT 1\"}"},
    {"type":"tool_use_input_delta","id":"call_b","partial_json":"{}"},
    {"type":"tool_use_complete","id":"call_a","name":"run_query","input":{"sql":"SELECT 1"}},
    {"type":"tool_use_complete","id":"call_b","name":"list_tables","input":{}},
    {"type":"done","message_id":"chatcmpl-fake","usage":{"prompt_tokens":20,"completion_tokens":7,"total_tokens":27},"stop_reason":"tool_use"}])"));
}

TEST_F(OpenAi, SplitsAnywhereArriveWhole) {
  // "é" (C3 A9) and "😀" (F0 9F 98 80) cut between chunks, a line cut inside its
  // JSON and between CR and LF.
  testing::fake_script("split",
                       json::array({"data: {\"id\":\"s\",\"choices\":[{\"delta\":{\"content\":\"caf", "hex:c3",
                                    "hex:a9f09f", "hex:98", "hex:80", "\"}}]}\r", "\n\r\n", "data: [DONE]\r\n"}));
  EventLog log;
  run_task(provider().stream_chat(hello(), "split", std::nullopt, log.sink()));
  EXPECT_EQ(log.as_json(), json::parse(R"([{"type":"delta","content":"café😀"},
    {"type":"done","message_id":"s","usage":null}])"));
}

TEST_F(OpenAi, FailuresOfTheExchange) {
  EventLog dropped;
  const AppError drop = error_of([&] { run_task(provider().stream_chat(hello(), "drop", std::nullopt, dropped.sink())); });
  EXPECT_EQ(drop.code(), "AI_005");
  EXPECT_EQ(dropped.as_json(), json::parse(R"([{"type":"delta","content":"Hello"},{"type":"delta","content":" world"}])"));

  EventLog stalled;
  const AppError stall = error_of([&] { run_task(provider().stream_chat(hello(), "stall", std::nullopt, stalled.sink())); });
  EXPECT_EQ(stall.code(), "AI_005");
  EXPECT_NE(stall.message().find("no data received"), std::string::npos) << stall.message();
  EXPECT_EQ(stalled.size(), 2u);

  EventLog limited;
  const AppError busy = error_of([&] { run_task(provider().stream_chat(hello(), "status-429", std::nullopt, limited.sink())); });
  EXPECT_EQ(busy.code(), "AI_005");
  EXPECT_EQ(busy.message(),
            R"(Stream request failed: {"error": {"message": "scenario status-429", "type": "invalid_request_error", "param": null, "code": null}})");
  EXPECT_EQ(limited.size(), 0u);

  const AppError refused = error_of([&] {
    ai_providers::OpenAiCompatibleProvider nowhere("k", "http://127.0.0.1:1/v1", ai_providers::http::HttpClient(kQuick), dai::ProviderType::Custom);
    run_task(nowhere.list_models());
  });
  EXPECT_EQ(refused.code(), "AI_003");
  const AppError bad_url = error_of([&] {
    ai_providers::OpenAiCompatibleProvider nowhere("k", "no-scheme/v1", ai_providers::http::HttpClient(kQuick), dai::ProviderType::Custom);
    run_task(nowhere.complete(hello(), "m", std::nullopt));
  });
  EXPECT_EQ(bad_url.code(), "AI_003");
}

TEST_F(OpenAi, BrokenRequestRulesGetTheServicesOwnError) {
  // A tool result that answers no earlier call.
  std::vector<dai::ChatMessage> messages = {
      {"user", "", std::vector<dai::ContentBlock>{dai::ToolResult{"nobody", dai::ToolResultContent::of_text("x"), false}}}};
  EventLog log;
  const AppError e = error_of([&] { run_task(provider().stream_chat_with_tools(messages, "text", std::nullopt, {}, log.sink())); });
  EXPECT_EQ(e.code(), "AI_005");
  EXPECT_NE(e.message().find("must be a response to a preceeding message with 'tool_calls'"), std::string::npos);
}

TEST_F(OpenAi, ChecksListsAndCompletes) {
  const auto ok = run_task(provider().check_connection());
  EXPECT_TRUE(ok.success);
  EXPECT_FALSE(ok.error);

  const auto missing = run_task(provider("/s/status-404-long").check_connection());
  EXPECT_FALSE(missing.success);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->size(), 200u);
  EXPECT_EQ(missing.error->rfind("HTTP 404 Not Found: xxx", 0), 0u);

  // A server that accepts and never answers: the one-shot limit ends the check.
  const auto silent = run_task(provider("/s/hang").check_connection());
  EXPECT_FALSE(silent.success);
  EXPECT_TRUE(silent.error);

  EXPECT_EQ(run_task(provider().list_models()), (std::vector<std::string>{"gpt-4o", "gpt-4o-mini", "text-embedding-3-small"}));
  const AppError unlisted = error_of([&] { run_task(provider("/s/status-500").list_models()); });
  EXPECT_EQ(unlisted.message().rfind("Failed to list models: {", 0), 0u);

  const auto done = run_task(provider().complete(hello(), "text", 5));
  EXPECT_EQ(done.content, "Hello there");
  EXPECT_EQ(done.model, "text");
  EXPECT_EQ(done.usage, (dai::TokenUsage{9, 2, 11}));
  const AppError denied = error_of([&] { run_task(provider().complete(hello(), "status-401", 5)); });
  EXPECT_EQ(denied.code(), "AI_002");
  const AppError failed = error_of([&] { run_task(provider().complete(hello(), "status-500", 5)); });
  EXPECT_EQ(failed.message().rfind("Request failed (500 Internal Server Error): {", 0), 0u);
}

TEST_F(OpenAi, ASlowReaderPausesTheTransferAndLosesNothing) {
  // 20,000 deltas (about 4 MB) while the sink dawdles over the first ones,
  // so the transfer is held back and resumed many times.
  std::atomic<int> deltas{0};
  dai::StreamEventSink sink = [&](dai::AssistantStreamEvent e) {
    if (!std::holds_alternative<dai::TextDelta>(e)) return;
    if (++deltas < 30) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  run_task(provider().stream_chat(hello(), "big-20000", std::nullopt, sink));
  EXPECT_EQ(deltas.load(), 20000);
}

TEST_F(OpenAi, AbandonedStreamClosesItsConnectionAtOnce) {
  EventLog log;
  auto p = std::make_shared<ai_providers::OpenAiCompatibleProvider>(provider());
  asio::cancellation_signal signal;
  std::promise<void> ended;
  auto strand = asio::make_strand(Runtime::global().executor());
  asio::co_spawn(strand, p->stream_chat(hello(), "slow", std::nullopt, log.sink()),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(log.size(), 2u);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ended.get_future().wait();
  const std::size_t seen = log.size();
  EXPECT_TRUE(testing::wait_for_fake_event(
      [](const json& events) {
        for (const auto& e : events) {
          if (e["kind"] == "client_closed") return true;
        }
        return false;
      },
      std::chrono::seconds(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(log.size(), seen);  // nothing after the abandonment
  for (const auto& e : log.as_json()) EXPECT_NE(e["type"], "done");
}

// --- messages API

struct Anthropic : FakeServer {
  ai_providers::AnthropicProvider provider(const std::string& prefix = "") {
    return ai_providers::AnthropicProvider("sk-ant-test", url + prefix, ai_providers::http::HttpClient(kQuick));
  }
};

TEST_F(Anthropic, SendsTheExactRequestAndReadsEvents) {
  EventLog log;
  run_task(provider().stream_chat_with_tools(hello(), "tools", std::nullopt, {}, log.sink()));
  const json request = testing::fake_log().at(0);
  EXPECT_EQ(request["path"], "/v1/messages");
  EXPECT_EQ(testing::logged_header(request, "x-api-key"), "sk-ant-test");
  EXPECT_EQ(testing::logged_header(request, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(request["body"],
            R"({"model":"tools","messages":[{"role":"user","content":"Hi"}],"max_tokens":2048,"stream":true,"system":"You are terse."})");
  EXPECT_EQ(log.as_json(), json::parse(R"([
    {"type":"delta","content":"Hello"},{"type":"delta","content":" world"},
    {"type":"tool_use_start","id":"toolu_01","name":"run_query"},
    {"type":"tool_use_input_delta","id":"toolu_01","partial_json":""},
    {"type":"tool_use_input_delta","id":"toolu_01","partial_json":"{\"sql\": \"SEL"},
    {"type":"tool_use_input_delta","id":"toolu_01","partial_json":"ECT 1\"}"},
    {"type":"tool_use_complete","id":"toolu_01","name":"run_query","input":{"sql":"SELECT 1"}},
    {"type":"done","message_id":"msg_fake","usage":{"prompt_tokens":25,"completion_tokens":15,"total_tokens":40},"stop_reason":"tool_use"}])"));
}

TEST_F(Anthropic, FailuresAndChecks) {
  EventLog log;
  // A dropped connection: AI_005, the events so far stay, no Done.
  const AppError drop = error_of([&] { run_task(provider().stream_chat(hello(), "drop", std::nullopt, log.sink())); });
  EXPECT_EQ(drop.code(), "AI_005");
  EXPECT_EQ(log.as_json(), json::parse(R"([{"type":"delta","content":"Hello"},{"type":"delta","content":" world"}])"));
  // A body that ends cleanly without message_stop: no Done, and no error.
  testing::fake_script("no-stop", json::array({"event: message_start\n", "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n",
                                               "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n"}));
  EventLog unfinished;
  run_task(provider().stream_chat(hello(), "no-stop", std::nullopt, unfinished.sink()));
  EXPECT_EQ(unfinished.as_json(), json::parse(R"([{"type":"delta","content":"x"}])"));
  const AppError busy = error_of([&] { run_task(provider().stream_chat(hello(), "status-429", std::nullopt, log.sink())); });
  EXPECT_EQ(busy.message().rfind("Stream request failed: {\"type\": \"error\"", 0), 0u);
  // A request without a first user message breaks the service's rules.
  std::vector<dai::ChatMessage> wrong = {{"assistant", "I speak first", std::nullopt}};
  const AppError rule = error_of([&] { run_task(provider().stream_chat(wrong, "text", std::nullopt, log.sink())); });
  EXPECT_NE(rule.message().find("first message must use the \\\"user\\\" role"), std::string::npos) << rule.message();

  EXPECT_TRUE(run_task(provider().check_connection()).success);
  const auto denied = run_task(provider("/s/status-401").check_connection());
  EXPECT_EQ(denied.error->rfind("{\"type\": \"error\"", 0), 0u);
  EXPECT_EQ(run_task(provider().list_models()), (std::vector<std::string>{"claude-sonnet-4-5", "claude-haiku-4-5-20251001"}));
  EXPECT_EQ(run_task(provider().complete(hello(), "text", std::nullopt)).usage, (dai::TokenUsage{10, 2, 12}));
}

// --- Gemini

TEST_F(FakeServer, GeminiKeyTravelsInAHeader) {
  ai_providers::GeminiProvider provider("AIza-secret-key", url, ai_providers::http::HttpClient(kQuick));
  EventLog log;
  run_task(provider.stream_chat_with_tools(hello(), "tools", std::nullopt, {}, log.sink()));
  const json request = testing::fake_log().at(0);
  EXPECT_EQ(request["path"], "/v1beta/models/tools:streamGenerateContent?alt=sse");
  EXPECT_EQ(testing::logged_header(request, "x-goog-api-key"), "AIza-secret-key");
  EXPECT_EQ(request["body"],
            R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}],"systemInstruction":{"parts":[{"text":"You are terse."}]}})");
  EXPECT_EQ(log.as_json(), json::parse(R"([{"type":"delta","content":"Hello"},
    {"type":"tool_use_start","id":"call_1","name":"run_query"},
    {"type":"tool_use_input_delta","id":"call_1","partial_json":"{\"sql\":\"SELECT 1\"}"},
    {"type":"tool_use_complete","id":"call_1","name":"run_query","input":{"sql":"SELECT 1"}},
    {"type":"tool_use_start","id":"call_2","name":"list_tables"},
    {"type":"tool_use_complete","id":"call_2","name":"list_tables","input":{}},
    {"type":"done","message_id":"resp-fake","usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6},"stop_reason":"tool_use"}])"));
  EXPECT_EQ(run_task(provider.list_models()), (std::vector<std::string>{"gemini-2.0-flash", "gemini-1.5-pro"}));
  EXPECT_TRUE(run_task(provider.check_connection()).success);
  // A failure text never shows the key.
  ai_providers::GeminiProvider nowhere("AIza-secret-key", "http://127.0.0.1:1", ai_providers::http::HttpClient(kQuick));
  const auto failed = run_task(nowhere.check_connection());
  EXPECT_EQ(failed.error->find("AIza-secret-key"), std::string::npos);
  ai_providers::GeminiProvider no_key("", url, ai_providers::http::HttpClient(kQuick));
  EXPECT_EQ(run_task(no_key.list_models()), ai_providers::kGeminiFallbackModels);
}

// --- Ollama

TEST_F(FakeServer, OllamaReadsLinesUntilDone) {
  ai_providers::OllamaProvider provider(url, ai_providers::http::HttpClient(kQuick));
  EventLog log;
  run_task(provider.stream_chat(hello(), "text", 9, log.sink()));
  EXPECT_EQ(testing::fake_log().at(0)["body"],
            R"({"model":"text","messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Hi"}],"stream":true,"options":{"num_predict":9}})");
  EXPECT_EQ(log.as_json(), json::parse(R"([{"type":"delta","content":"Hello"},{"type":"delta","content":" world"},
    {"type":"done","message_id":"","usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7},"stop_reason":"end_turn"}])"));
  EventLog dropped;
  const AppError drop = error_of([&] { run_task(provider.stream_chat(hello(), "drop", std::nullopt, dropped.sink())); });
  EXPECT_EQ(drop.code(), "AI_005");
  EXPECT_EQ(dropped.as_json(), json::parse(R"([{"type":"delta","content":"Hello"}])"));
  // A body that ends without a done line: its unterminated last line is
  // dropped and Done is sent.
  testing::fake_script("no-done", json::array({"{\"message\":{\"content\":\"a\"},\"done\":false}\n",
                                               "{\"message\":{\"content\":\"cut\"},\"done\":false}"}));
  EventLog ended;
  run_task(provider.stream_chat(hello(), "no-done", std::nullopt, ended.sink()));
  EXPECT_EQ(ended.as_json(), json::parse(R"([{"type":"delta","content":"a"},{"type":"done","message_id":"","usage":null,"stop_reason":"end_turn"}])"));
  EXPECT_EQ(run_task(provider.list_models()), (std::vector<std::string>{"llama3.2:latest", "qwen2.5-coder:7b"}));
  EXPECT_TRUE(run_task(provider.check_connection()).success);
  ai_providers::OllamaProvider nowhere("http://127.0.0.1:1", ai_providers::http::HttpClient(kQuick));
  EXPECT_EQ(run_task(nowhere.check_connection()).error->rfind("Cannot connect to Ollama: ", 0), 0u);
  ai_providers::OllamaProvider failing(url + "/s/status-500", ai_providers::http::HttpClient(kQuick));
  EXPECT_EQ(run_task(failing.check_connection()).error, "Ollama server returned error");
  EXPECT_TRUE(run_task(failing.list_models()).empty());
}

// --- the connection test of the settings dialog

struct ConnectionTest : FakeServer {
  testing::TempDir dir;
  std::shared_ptr<repositories::store::Storage> storage = std::make_shared<repositories::store::Storage>(
      testing::open_migrated(dir.file("korvanest.db"), testing::test_cipher()));
  services::assistant::ProviderConfigService service{storage, {kQuick, nullptr}};

  services::assistant::AiProviderConfigFormData custom_form(std::optional<std::string> key) {
    services::assistant::AiProviderConfigFormData form;
    form.provider_type = dai::ProviderType::Custom;
    form.api_key = std::move(key);
    form.base_url = url + "/v1";
    form.custom_headers = repositories::store::HeaderList{{"X-Team", "data"}, {"Bad Name", "x"}};
    return form;
  }
};

TEST_F(ConnectionTest, SavedKeyGoesOnlyWhereItWasStored) {
  auto saved = run_task(service.save(custom_form("custom-secret-1")));
  EXPECT_TRUE(saved.is_connected);  // the check after the save reached the fake
  const json check = testing::fake_log().at(0);
  EXPECT_EQ(testing::logged_header(check, "Authorization"), "Bearer custom-secret-1");
  EXPECT_EQ(testing::logged_header(check, "X-Team"), "data");
  EXPECT_TRUE(testing::logged_header(check, "Bad Name").is_null());
  testing::exec(*storage, "UPDATE ai_provider_configs SET is_connected = 0");

  // A blank key with another address: the stored key still goes to the
  // stored address only.
  auto form = custom_form(std::nullopt);
  form.id = saved.id;
  form.base_url = url + "/s/elsewhere/v1";
  testing::fake_reset();
  EXPECT_TRUE(run_task(service.test_connection(form)).success);
  EXPECT_EQ(testing::fake_log().at(0)["path"], "/v1/models");
  EXPECT_TRUE(repositories::store::get_ai_provider_config(*storage, saved.id)->is_connected);

  // A different key that works elsewhere does not mark the stored one.
  testing::exec(*storage, "UPDATE ai_provider_configs SET is_connected = 0");
  form.api_key = "another-key";
  EXPECT_TRUE(run_task(service.test_connection(form)).success);
  EXPECT_FALSE(repositories::store::get_ai_provider_config(*storage, saved.id)->is_connected);

  // A failed test never clears the flag.
  testing::exec(*storage, "UPDATE ai_provider_configs SET is_connected = 1");
  form.base_url = url + "/s/status-500/v1";
  EXPECT_FALSE(run_task(service.test_connection(form)).success);
  EXPECT_TRUE(repositories::store::get_ai_provider_config(*storage, saved.id)->is_connected);

  EXPECT_EQ(run_task(service.list_models(dai::ProviderType::Custom, saved.id)).size(), 3u);
  const AppError none = error_of([&] { run_task(service.list_models(dai::ProviderType::Anthropic, std::nullopt)); });
  EXPECT_EQ(none.code(), "AI_001");
  EXPECT_EQ(none.message(), "No config found for provider: anthropic");
}

TEST_F(ConnectionTest, WrongKeyFormSendsNothing) {
  services::assistant::AiProviderConfigFormData form;
  form.provider_type = dai::ProviderType::OpenAi;
  form.api_key = "sk-ant-api03-abcdef";
  const AppError e = error_of([&] { run_task(service.test_connection(form)); });
  EXPECT_EQ(e.code(), "AI_011");
  EXPECT_TRUE(testing::fake_log().empty());
}

}  // namespace
}  // namespace korvanest
