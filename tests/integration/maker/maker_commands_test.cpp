// The maker-service commands through the real command table, with the
// loopback override pointing the program at the stand-in service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../unit/app/test_app.hpp"
#include "fake_maker.hpp"
#include "shell/acl.hpp"
#include "shell/context.hpp"
#include "support/maker_service.hpp"

namespace korvanest {
namespace {

using namespace testing;

struct MakerCommands : ::testing::Test {
  void SetUp() override {
    fake_reset();
    ::setenv("KORVANEST_MAKER_API_URL", (fake_url() + "/").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KORVANEST_MAKER_API_URL"); }
};

// The scripted body has the members in another order and carries an extra "note". The result is
// compared as text, so the dropped member and the fixed order are both checked. The logged path
// also shows that the slash ending the override is not doubled.
TEST_F(MakerCommands, UpdateCheckAnswersTheThreeMembersInOrder) {
  fake_script("/v1/updates/behind",
              {{"status", 200},
               {"body", R"({"versions_behind":2,"note":{"a":1},"latest_pub_date":"2030-01-01","latest_version":"1.2.0"})"}});
  TestApp t;
  const auto r = t.shell.invoke_wait("updates_get_behind", {{"current", "0.10.0"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"({"latest_version":"1.2.0","latest_pub_date":"2030-01-01","versions_behind":2})");
  const json log = fake_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["raw_path"], "/v1/updates/behind?current=0.10.0");

  // A failed answer becomes an error value rather than a null result, with the HTTP status given
  // as the string "503".
  fake_script("/v1/updates/behind", {{"status", 503}});
  const auto failed = t.shell.invoke_wait("updates_get_behind", {{"current", "0.10.0"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value,
            json({{"code", "UPD_001"}, {"message", "Could not check for newer versions"}, {"context", {{"status", "503"}}},
                  {"category", "SYSTEM"}}));
}

TEST_F(MakerCommands, BadFeedbackArgumentsSendNothing) {
  fake_script("/v1/feedback/app", {{"status", 204}});
  TestApp t;
  // In turn: a kind in the wrong case, no message, a message that is a number, diagnostics holding
  // just "os", and no payload at all.
  const std::vector<json> refused = {
      {{"payload", {{"kind", "Bug"}, {"message", "m"}}}},
      {{"payload", {{"kind", "bug"}}}},
      {{"payload", {{"kind", "bug"}, {"message", 3}}}},
      {{"payload", {{"kind", "bug"}, {"message", "m"}, {"diagnostics", {{"os", "Linux"}}}}}},
      json::object(),
  };
  for (const auto& args : refused) {
    const auto r = t.shell.invoke_wait("feedback_submit", args);
    EXPECT_FALSE(r.ok) << args.dump();
  }
  EXPECT_EQ(fake_log().size(), 0u);
  const auto sent = t.shell.invoke_wait("feedback_submit", {{"payload", {{"kind", "idea"}, {"message", "m"}}}});
  ASSERT_TRUE(sent.ok) << sent.text;
  EXPECT_TRUE(sent.value.is_null());
  EXPECT_EQ(fake_log().size(), 1u);
}

TEST_F(MakerCommands, PromotionIsNullOrTheCampaign) {
  TestApp t;
  // Unlike the update check, a failing service is no error here: the command succeeds with null.
  fake_script("/v1/promo", {{"status", 500}});
  auto r = t.shell.invoke_wait("promo_get");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  // The script leaves out campaignId, which comes back as an empty string. The host is lowercased
  // and gains a path slash, "active" is dropped, and endsAt becomes Unix seconds: 21915 days times
  // 86400 is 1893456000.
  fake_script("/v1/promo", {{"status", 200},
                            {"body", R"({"active":true,"headline":"H","ctaLabel":"Go","url":"https://Korvanest.app",)"
                                     R"("endsAt":"2030-01-01T00:00:00Z"})"}});
  r = t.shell.invoke_wait("promo_get");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text,
            R"({"campaignId":"","headline":"H","ctaLabel":"Go","url":"https://korvanest.app/","endsAt":1893456000})");
}

TEST(MakerAddress, OverrideIsHonouredOnlyForLoopback) {
  // The refused addresses each resemble loopback or the real host: a longer host name, a loopback
  // address placed before "@" as user information, a backslash, or a scheme other than HTTP.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"http://127.0.0.1:8080", true},        {"http://localhost:1", true},
      {"https://[::1]:9/", true},             {"http://127.1.2.3", true},
      {"http://example.com", false},          {"https://api.korvanest.app.evil", false},
      {"http://127.0.0.1.evil.example", false}, {"http://127.0.0.1@evil.example", false},
      {"ftp://127.0.0.1", false},             {"http://127.0.0.1\\@evil.example", false},
  };
  for (const auto& [url, honoured] : cases) {
    SCOPED_TRACE(url);
    ::setenv("KORVANEST_MAKER_API_URL", url, 1);
    EXPECT_EQ(maker_api_is_loopback_override(), honoured);
    if (!honoured) {
      EXPECT_EQ(maker_api_base_url(), "https://api.korvanest.app");
    }
  }
  ::setenv("KORVANEST_MAKER_API_URL", "http://127.0.0.1:4000/", 1);
  // The updater's endpoint follows the same override. Its placeholders must stay unfilled in the
  // context.
  const shell::EmbeddedAssetSet no_assets;
  const auto context = shell::generated_context(no_assets);
  EXPECT_EQ(context.updater.endpoints, std::vector<std::string>{
                                           "http://127.0.0.1:4000/v1/updates/{{target}}/{{arch}}/{{current_version}}"});
  ::unsetenv("KORVANEST_MAKER_API_URL");
  EXPECT_EQ(maker_api_base_url(), "https://api.korvanest.app");
}

TEST(MakerAddress, OpenerScopeAndPromotionShareTheWebHost) {
  const auto* scope = shell::Acl::builtin().command_scope(shell::kOpenUrlScopeId);
  ASSERT_NE(scope, nullptr);
  // The exact size matters: an extra allowed address would widen what the opener accepts, and the
  // next check relies on the web host being the second entry.
  ASSERT_EQ(scope->allow.size(), 2u);
  EXPECT_EQ(scope->allow[1]["url"], "https://" + std::string(maker_web_host()) + "/*");
}

}  // namespace
}  // namespace korvanest
