// The provider commands through the real command table on the headless shell,
// with diagnostics switched on: keys and tokens reach neither the output, the
// answers, nor any file of the program's folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../../unit/app/test_app.hpp"
#include "../../unit/store/store_test_support.hpp"
#include "fake_server_client.hpp"

namespace korvanest {
namespace {

constexpr const char* kKey = "kv-Secret-Key-31415926";
constexpr const char* kToken = "gho_fakeSignedInToken1234";

TEST(ProviderCommands, SecretsStayOutOfOutputAnswersAndFiles) {
  testing::fake_reset();
  const std::string fake = testing::fake_url();
  ::setenv("KORVANEST_ASSISTANT_DEBUG", "1", 1);
  ::setenv("KORVANEST_AI_GITHUB_LOGIN_URL", fake.c_str(), 1);
  testing::TestApp t;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();

  auto saved = t.shell.invoke_wait("assistant_provider_configs_create",
                                   {{"data", {{"provider_type", "custom"}, {"api_key", kKey}, {"base_url", fake + "/v1"},
                                              {"custom_headers", {{"X-Team", "data"}}}}}});
  const std::string id = saved.ok ? saved.value["id"].get<std::string>() : "";

  std::vector<shell::InvokeResult> answers;
  answers.push_back(t.shell.invoke_wait("assistant_provider_test_connection",
                                        {{"data", {{"id", id}, {"provider_type", "custom"}}}}));
  answers.push_back(t.shell.invoke_wait("assistant_provider_configs_list"));
  answers.push_back(t.shell.invoke_wait("assistant_provider_models_list",
                                        {{"providerType", "custom"}, {"providerConfigId", id}}));
  const auto code = t.shell.invoke_wait("assistant_copilot_start_device_flow");
  const auto token = t.shell.invoke_wait("assistant_copilot_poll_authorization",
                                         {{"deviceCode", code.value["device_code"]}, {"intervalSecs", 0u}});
  answers.push_back(t.shell.invoke_wait("assistant_provider_configs_create",
                                        {{"data", {{"provider_type", "github_copilot"}, {"api_key", kToken}}}}));
  answers.push_back(t.shell.invoke_wait("assistant_provider_configs_list"));

  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.value["api_key"], "");
  EXPECT_EQ(saved.value["api_key_fingerprint"], "5926");
  EXPECT_TRUE(saved.value["is_connected"]);
  ASSERT_TRUE(code.ok) << code.text;
  ASSERT_TRUE(token.ok) << token.text;
  EXPECT_EQ(token.value, kToken);  // the page gets it, to save it as the key
  EXPECT_TRUE(answers[0].ok && answers[0].value["success"]) << answers[0].text;
  EXPECT_EQ(answers[2].value.size(), 3u) << answers[2].text;
  for (const char* secret : {kKey, kToken}) {
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
    for (const auto& a : answers) EXPECT_EQ(a.text.find(secret), std::string::npos) << a.text;
  }
  t.shell.stop();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(t.dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = testing::read_bytes(entry.path());
    for (const char* secret : {kKey, kToken}) EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
  }
}

TEST(ProviderCommands, MalformedArgumentsAreRefusedBeforeRunning) {
  testing::TestApp t;
  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {
      {"assistant_provider_configs_create", {{"data", {{"api_key", "x"}}}}},
      {"assistant_provider_configs_create", {{"data", {{"provider_type", "OpenAI"}}}}},
      {"assistant_provider_configs_delete", json::object()},
      {"assistant_provider_models_list", {{"providerType", 3}}},
      {"assistant_copilot_poll_authorization", {{"deviceCode", "x"}, {"intervalSecs", -1}}},
  };
  for (const auto& c : cases) {
    const auto r = t.shell.invoke_wait(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_TRUE(r.value.is_string()) << r.text;  // the command layer's own refusal
  }
  const auto none = t.shell.invoke_wait("assistant_provider_configs_delete", {{"configId", "missing"}});
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
}

TEST(ChatCommands, ArgumentsAreCheckedAndEmptyStoresAnswerEmptyLists) {
  testing::TestApp t;
  struct Case {
    const char* command;
    json args;
  };
  const Case refused[] = {
      {"assistant_chat_send", {{"request", {{"provider_type", "openai"}, {"model", "m"}, {"message", "hi"}}}}},
      {"assistant_chat_send",
       {{"request", {{"stream_id", "s"}, {"provider_type", "openai"}, {"model", "m"}, {"message", "hi"},
                     {"context", {{"database", "d"}}}}}}},
      {"assistant_chat_send",
       {{"request", {{"stream_id", "s"}, {"provider_type", "openai"}, {"model", "m"}, {"message", "hi"},
                     {"max_tokens", -1}}}}},
      {"assistant_streams_cancel", json::object()},
      {"assistant_conversations_messages_list", json::object()},
      {"assistant_schema_context_get", {{"connectionId", "c"}, {"databaseName", "d"}}},
  };
  for (const auto& c : refused) {
    const auto r = t.shell.invoke_wait(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_TRUE(r.value.is_string()) << r.text;
  }
  const auto cancel = t.shell.invoke_wait("assistant_streams_cancel", {{"streamId", "never-started"}});
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.value, false);
  EXPECT_EQ(t.shell.invoke_wait("assistant_conversations_list", {{"database", "d"}}).value, json::array());
  EXPECT_EQ(t.shell.invoke_wait("assistant_conversations_messages_list", {{"conversationId", "x"}}).value, json::array());
  const auto removed = t.shell.invoke_wait("assistant_conversations_delete", {{"conversationId", "x"}});
  EXPECT_TRUE(removed.ok);
  EXPECT_TRUE(removed.value.is_null());
  // No configuration for the provider: refused before anything is stored or emitted.
  const auto none = t.shell.invoke_wait(
      "assistant_chat_send",
      {{"request", {{"stream_id", "s"}, {"provider_type", "openai"}, {"model", "m"}, {"message", "hi"}}}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value["code"], "AI_001") << none.text;
  EXPECT_TRUE(t.shell.events_named("assistant://stream/s").empty());
}

// A context member given twice (the second spelt with an escape) is the
// request's argument error, not the later value read silently: the turn
// never starts (without the duplicate it gets as far as AI_001).
TEST(ChatCommands, ContextMemberGivenTwiceIsRefusedBeforeTheTurn) {
  testing::TestApp t;
  const std::string head =
      R"({"kind":"invoke","name":"assistant_chat_send","args":{"request":{"stream_id":"dup","provider_type":"openai",)"
      R"("model":"m","message":"hi","context":{"connection_id":"c1","tables":[],"database":"shop")";
  auto twice = t.shell.invoke_message(head + R"(,"d\u0061tabase":"other"}}}})");
  ASSERT_EQ(twice.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto refused = twice.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "invalid args `request` for command `assistant_chat_send`: duplicate field `database`");
  EXPECT_TRUE(t.shell.events_named("assistant://stream/dup").empty());

  auto once = t.shell.invoke_message(head + "}}}}");
  ASSERT_EQ(once.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto ran = once.get();
  ASSERT_TRUE(ran.value.is_object()) << ran.text;
  EXPECT_EQ(ran.value["code"], "AI_001") << ran.text;
}

// A typed base URL is used by every tab that offers one, and a key goes only
// over TLS or to this computer: a refused URL is refused when it is typed,
// and nothing reaches any service.
TEST(ProviderCommands, BaseUrlsAreUsedAndRefusedWhenUnsafe) {
  testing::fake_reset();
  const std::string fake = testing::fake_url();
  testing::TestApp t;
  for (const char* type : {"openai", "openrouter", "deepseek"}) {
    SCOPED_TRACE(type);
    const auto tested = t.shell.invoke_wait(
        "assistant_provider_test_connection",
        {{"data", {{"provider_type", type}, {"api_key", "sk-local-model-key-1"}, {"base_url", fake + "/v1"}}}});
    ASSERT_TRUE(tested.ok) << tested.text;
    EXPECT_TRUE(tested.value["success"]) << tested.value.dump();
  }
  std::size_t reached = 0;
  for (const auto& r : testing::fake_log()) {
    if (r["path"] == "/v1/models") ++reached;
  }
  EXPECT_EQ(reached, 3u);

  testing::fake_reset();
  struct Refused {
    const char* type;
    const char* base_url;
    const char* message;
  };
  const Refused refused[] = {
      {"custom", "http://models.example/v1", "uses plain http to a host that is not this computer"},
      {"anthropic", "http://api.example", "uses plain http to a host that is not this computer"},
      {"openai", "http;//127.0.0.1/v1", "is not a valid address"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.base_url);
    const json data = {{"provider_type", c.type}, {"api_key", std::string(c.type) == "anthropic" ? "sk-ant-api03-abcdefgh" : kKey},
                       {"base_url", c.base_url}};
    for (const char* command : {"assistant_provider_configs_create", "assistant_provider_test_connection"}) {
      const auto r = t.shell.invoke_wait(command, {{"data", data}});
      ASSERT_FALSE(r.ok) << command << ": " << r.text;
      EXPECT_NE(r.text.find(c.message), std::string::npos) << r.text;
    }
  }
  EXPECT_TRUE(testing::fake_log().empty());
  const auto listed = t.shell.invoke_wait("assistant_provider_configs_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_TRUE(listed.value.empty()) << listed.value.dump();
}

}  // namespace
}  // namespace korvanest
