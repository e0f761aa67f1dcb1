// Stored provider configurations on a real store file: saving and merging,
// the key form check, fingerprints, the connected flag and the encrypted key.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../store/store_test_support.hpp"
#include "ai_test_support.hpp"
#include "providers/ai/service_roots.hpp"
#include "services/assistant/provider_config_service.hpp"

namespace korvanest {
namespace {

namespace assistant = services::assistant;
namespace store = repositories::store;
using domain::ai::ProviderType;
using testing::run_task;

constexpr const char* kOpenAiKey = "sk-proj-abcdef0123456789SECRET";

struct ConfigStore : ::testing::Test {
  static void SetUpTestSuite() {
    // Nothing listens on port 1: every check after a save fails at once.
    for (const char* name : {"KORVANEST_AI_OPENAI_URL", "KORVANEST_AI_ANTHROPIC_URL", "KORVANEST_AI_GEMINI_URL",
                             "KORVANEST_AI_OPENROUTER_URL", "KORVANEST_AI_DEEPSEEK_URL", "KORVANEST_AI_COPILOT_API_URL",
                             "KORVANEST_AI_COPILOT_CHAT_URL"}) {
      ::setenv(name, "http://127.0.0.1:1", 1);
    }
  }
  testing::TempDir dir;
  std::shared_ptr<store::Storage> storage =
      std::make_shared<store::Storage>(testing::open_migrated(dir.file("korvanest.db"), testing::test_cipher()));
  assistant::ProviderConfigService service{storage};

  store::AiProviderConfig save(ProviderType type, std::optional<std::string> key, std::optional<std::string> id = {}) {
    assistant::AiProviderConfigFormData form;
    form.provider_type = type;
    form.api_key = std::move(key);
    form.id = std::move(id);
    return run_task(service.save(form));
  }
  std::string stored_key(const std::string& id) {
    return store::get_ai_provider_config(*storage, id)->api_key;
  }
  void set_connected(const std::string& id) {
    testing::exec(*storage, "UPDATE ai_provider_configs SET is_connected = 1 WHERE id = '" + id + "'");
  }
  bool connected(const std::string& id) { return store::get_ai_provider_config(*storage, id)->is_connected; }
};

TEST_F(ConfigStore, KeysAreStoredEncryptedAndNeverReturned) {
  const auto saved = save(ProviderType::OpenAi, std::string("  ") + kOpenAiKey + "\t");
  EXPECT_EQ(saved.api_key, "");
  EXPECT_EQ(saved.api_key_fingerprint, "CRET");
  const std::string stored = stored_key(saved.id);
  EXPECT_EQ(stored.rfind("enc:v2:", 0), 0u);
  EXPECT_EQ(testing::test_cipher()->decrypt_credential(stored), kOpenAiKey);  // trimmed
  const json listed = store::ai_provider_config_to_json(run_task(service.list()).at(0));
  EXPECT_EQ(listed["api_key"], "");
  EXPECT_EQ(listed["api_key_fingerprint"], "CRET");
  // Neither the file nor a journal left beside it holds the plain key.
  storage.reset();
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    EXPECT_EQ(testing::read_bytes(entry.path()).find("abcdef0123456789SECRET"), std::string::npos)
        << entry.path();
  }
}

TEST_F(ConfigStore, WithoutCipherAKeyIsRefused) {
  auto plain = std::make_shared<store::Storage>(testing::open_migrated(dir.file("plain.db")));
  assistant::ProviderConfigService bare{plain};
  assistant::AiProviderConfigFormData form;
  form.provider_type = ProviderType::OpenAi;
  form.api_key = kOpenAiKey;
  try {
    run_task(bare.save(form));
    FAIL() << "saved a key in plain text";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "ENC_003");
    EXPECT_EQ(e.message(), "credential encryption unavailable; refusing to persist secrets in plaintext");
  }
  EXPECT_EQ(testing::count_rows(*plain, "ai_provider_configs"), 0);
  form.api_key.reset();
  EXPECT_NO_THROW(run_task(bare.save(form)));  // nothing secret to keep
}

TEST_F(ConfigStore, OneConfigurationPerTypeButCustomAlwaysAdds) {
  const auto first = save(ProviderType::OpenAi, std::string(kOpenAiKey));
  const auto second = save(ProviderType::OpenAi, std::string("sk-other-key-0000"));
  EXPECT_EQ(first.id, second.id);
  const auto unknown = save(ProviderType::OpenAi, std::nullopt, "no-such-id");
  EXPECT_EQ(unknown.id, first.id);
  save(ProviderType::Custom, std::nullopt);
  save(ProviderType::Custom, std::nullopt, "no-such-id");
  EXPECT_EQ(testing::count_rows(*storage, "ai_provider_configs"), 3);
  EXPECT_FALSE(store::get_ai_provider_config(*storage, "no-such-id"));
}

TEST_F(ConfigStore, ConnectedFlagFollowsTheKey) {
  const auto saved = save(ProviderType::OpenAi, std::string(kOpenAiKey));
  EXPECT_FALSE(saved.is_connected);  // the check could not reach the service
  set_connected(saved.id);
  const std::string encrypted = stored_key(saved.id);
  struct Step {
    const char* name;
    std::optional<std::string> key;
    bool connected_after;
  };
  const Step steps[] = {
      {"blank key keeps key and flag", std::string("   "), true},
      {"absent key keeps key and flag", std::nullopt, true},
      {"same key keeps the flag", std::string(kOpenAiKey), true},
      {"a different key clears it", std::string("sk-different-000000"), false},
  };
  for (const auto& s : steps) {
    save(ProviderType::OpenAi, s.key, saved.id);
    EXPECT_EQ(connected(saved.id), s.connected_after) << s.name;
  }
  EXPECT_NE(stored_key(saved.id), encrypted);
  const auto ollama = save(ProviderType::Ollama, std::nullopt);
  EXPECT_TRUE(ollama.is_connected);
}

TEST_F(ConfigStore, KeptKeyIsNotSentToANewAddress) {
  assistant::AiProviderConfigFormData form;
  form.provider_type = ProviderType::Custom;
  form.api_key = "custom-key-1234";
  form.base_url = "http://127.0.0.1:1/v1";
  const auto saved = run_task(service.save(form));
  form.id = saved.id;
  form.api_key.reset();
  form.base_url = "https://elsewhere.example/v1";
  EXPECT_THROW(run_task(service.save(form)), AppError);
  EXPECT_EQ(store::get_ai_provider_config(*storage, saved.id)->base_url, "http://127.0.0.1:1/v1");
  form.api_key = "custom-key-1234";  // given again, the move is the user's choice
  EXPECT_EQ(run_task(service.save(form)).base_url, "https://elsewhere.example/v1");
}

TEST_F(ConfigStore, RowsThatDoNotReadAndDeletes) {
  testing::exec(*storage,
                "INSERT INTO ai_provider_configs (id, provider_type, custom_headers, models, created_at, updated_at) "
                "VALUES ('a', 'custom', 'not json', '[1]', '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
  const auto row = store::get_ai_provider_config(*storage, "a");
  EXPECT_TRUE(row->custom_headers.empty());
  EXPECT_TRUE(row->models.empty());
  EXPECT_FALSE(store::ai_provider_config_to_json(*row).contains("api_key_fingerprint"));
  testing::exec(*storage,
                "INSERT INTO ai_provider_configs (id, provider_type, created_at, updated_at) "
                "VALUES ('b', 'mistral', '2025-01-02 00:00:00+00:00', '2025-01-02 00:00:00+00:00')");
  try {
    run_task(service.list());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_007");
    EXPECT_EQ(e.message(), "Unknown provider type: mistral");
  }
  EXPECT_NO_THROW(run_task(service.remove("nothing-here")));
  run_task(service.remove("b"));
  EXPECT_EQ(run_task(service.list()).size(), 1u);
}

TEST(KeyForm, ChecksEachProvidersPrefixes) {
  struct Case {
    ProviderType type;
    const char* key;
    const char* message;  // null when the key passes
  };
  const Case cases[] = {
      {ProviderType::Anthropic, "sk-ant-api03-x", nullptr},
      {ProviderType::Anthropic, "sk-proj-x",
       "This key looks like a different provider (sk-ant-...) but you're configuring anthropic. Expected format: "
       "sk-ant-.... If you meant to add a a different provider key, switch to its tab."},
      {ProviderType::OpenAi, "sk-ant-api03-x",
       "This key looks like Anthropic (sk-ant-...) but you're configuring openai. Expected format: sk-... (without "
       "ant- prefix). If you meant to add a Anthropic key, switch to its tab."},
      {ProviderType::DeepSeek, "AIzaSyX",
       "This key looks like Google AI (AIza...) but you're configuring deepseek. Expected format: sk-.... If you "
       "meant to add a Google AI key, switch to its tab."},
      {ProviderType::OpenRouter, "sk-or-v1-abc", nullptr},
      {ProviderType::GoogleAi, "AIzaSyX", nullptr},
      {ProviderType::GithubCopilot, "gho_abc", nullptr},
      {ProviderType::GithubCopilot, "ghu_abc", nullptr},
      {ProviderType::GithubCopilot, "ghp_abc",
       "This key looks like a GitHub Personal Access Token (ghp_... / github_pat_...) but you're configuring "
       "github_copilot. Expected format: Use 'Sign in with GitHub' — Copilot's API does not accept PATs. If you "
       "meant to add a a GitHub Personal Access Token key, switch to its tab."},
      {ProviderType::GithubCopilot, "gho",
       "This key looks like a different provider (GitHub OAuth/App token) but you're configuring github_copilot. "
       "Expected format: gho_... or ghu_... (issued by the Sign-in with GitHub flow). If you meant to add a a "
       "different provider key, switch to its tab."},
      {ProviderType::Custom, "sk-ant-anything", nullptr},
      {ProviderType::Ollama, "whatever", nullptr},
      {ProviderType::Anthropic, "", nullptr},
  };
  for (const auto& c : cases) {
    if (!c.message) {
      EXPECT_NO_THROW(assistant::validate_api_key_format(c.type, c.key)) << c.key;
      continue;
    }
    try {
      assistant::validate_api_key_format(c.type, c.key);
      ADD_FAILURE() << c.key << " passed";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "AI_011");
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(KeyForm, FingerprintNeverShowsAShortKey) {
  EXPECT_EQ(assistant::api_key_fingerprint("abcd"), std::nullopt);
  EXPECT_EQ(assistant::api_key_fingerprint("abcde"), "bcde");
  EXPECT_EQ(assistant::api_key_fingerprint("x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(ServiceRoots, OverridesOnlyForLoopback) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {{"http://127.0.0.1:8080/x", true}, {"https://localhost", true}, {"http://[::1]:9/", true},
                        {"http://127.0.0.1.evil.example/", false}, {"http://user@127.0.0.1/", false},
                        {"https://api.example.com", false}, {"ftp://127.0.0.1", false}, {"http://10.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(providers::ai::is_loopback_url(c.url), c.loopback) << c.url;
  ::setenv("KORVANEST_AI_OPENROUTER_URL", "https://attacker.example", 1);
  EXPECT_EQ(providers::ai::service_root(providers::ai::ServiceRoot::OpenRouter), "https://openrouter.ai");
  ::setenv("KORVANEST_AI_OPENROUTER_URL", "http://127.0.0.1:5/", 1);
  EXPECT_EQ(providers::ai::service_root(providers::ai::ServiceRoot::OpenRouter), "http://127.0.0.1:5");
}

TEST(ServiceRoots, BaseUrlsCarryKeysOnlyOverTlsOrToThisComputer) {
  struct Case {
    const char* url;
    bool ollama;
    const char* problem;  // a part of the refusal; null when accepted
  };
  const Case cases[] = {
      {"https://api.example.com/v1", false, nullptr},
      {"https://[2001:db8::1]:8443/v1", false, nullptr},
      {"http://127.0.0.1:11434", false, nullptr},
      {"http://localhost:8080/v1", false, nullptr},
      {"http://[::1]:9/v1", false, nullptr},
      {"http://models.example/v1", false, "plain http"},
      {"http://api.example", false, "plain http"},
      {"http://127.0.0.1.evil.example/v1", false, "plain http"},
      {"http://10.0.0.5:11434", true, nullptr},  // Ollama is sent no key
      {"http;//models.example", false, "not a valid address"},
      {"models.example/v1", false, "not a valid address"},
      {"ftp://127.0.0.1", false, "not a valid address"},
      {"https://", false, "not a valid address"},
      {"https://api.example.com:99999", false, "not a valid address"},
      {"https://api.example.com:", false, "not a valid address"},
      {"https://api ex.com", false, "not a valid address"},
      {"https://user:pw@api.example.com", false, "user name or password"},
  };
  for (const auto& c : cases) {
    const auto problem = providers::ai::base_url_problem(c.url, c.ollama);
    if (!c.problem) {
      EXPECT_FALSE(problem) << c.url << ": " << *problem;
    } else {
      ASSERT_TRUE(problem) << c.url;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

TEST(CustomHeaders, InvalidPairsAreLeftOut) {
  const auto usable = assistant::usable_custom_headers(
      {{"X-Team", "a"}, {"Bad Name", "b"}, {"X-Evil", "v\r\nHost: x"}, {"x-team", "c"}});
  EXPECT_EQ(usable, (providers::ai::http::HeaderPairs{{"X-Team", "c"}}));
}

TEST(ChatTypes, JsonForms) {
  using namespace domain::ai;
  EXPECT_EQ(stream_event_to_json(Done{"m", std::nullopt, std::nullopt}).dump(),
            R"({"type":"done","message_id":"m","usage":null})");
  EXPECT_EQ(stream_event_to_json(ToolUseComplete{"i", "n", json::object()}).dump(),
            R"({"type":"tool_use_complete","id":"i","name":"n","input":{}})");
  const auto block = content_block_from_json(json::parse(
      R"({"tool_result":{"is_error":false,"content":{"json":{"a":1},"kind":"json"},"tool_use_id":"t"},"extra":1,"kind":"tool_result"})"));
  EXPECT_EQ(content_block_to_json(block).dump(),
            R"({"kind":"tool_result","tool_result":{"tool_use_id":"t","content":{"kind":"json","json":{"a":1}},"is_error":false}})");
  EXPECT_THROW(content_block_from_json(json::parse(R"({"kind":"tool_result","tool_result":{"tool_use_id":"t","content":{"kind":"text","text":""}}})")),
               std::invalid_argument);
  EXPECT_EQ(provider_type_from_json(json::parse(R"({"google_ai":null})")), ProviderType::GoogleAi);
  EXPECT_THROW(provider_type_from_json(json("OpenAI")), std::invalid_argument);
}

}  // namespace
}  // namespace korvanest
