// The Copilot client's session-token cache and the device-code sign-in,
// against the fake code host, with clocks and waits moved by hand.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>

#include "fake_server_client.hpp"
#include "providers/ai/copilot/copilot_provider.hpp"

namespace korvanest {
namespace {

namespace ai_providers = providers::ai;
namespace dai = domain::ai;
using testing::EventLog;
using testing::run_task;

struct HandClock : ai_providers::CopilotClock {
  std::atomic<std::int64_t> unix_now{1999999000};
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_s{0};
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return start + std::chrono::seconds(offset_s.load());
  }
  std::int64_t unix_seconds() const override { return unix_now.load(); }
};

int token_requests() {
  int n = 0;
  for (const auto& r : testing::fake_log()) {
    if (r["path"] == "/copilot_internal/v2/token") ++n;
  }
  return n;
}

struct Copilot : ::testing::Test {
  void SetUp() override { testing::fake_reset(); }
  std::string url = testing::fake_url();
  std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
  std::shared_ptr<ai_providers::CopilotProvider> provider(const std::string& oauth) {
    return std::make_shared<ai_providers::CopilotProvider>(oauth, url, url, ai_providers::http::HttpClient(), ai_providers::http::HttpClient(), clock);
  }
};

TEST_F(Copilot, ConcurrentCallsShareOneExchange) {
  auto p = provider("gho_fixed");
  using namespace asio::experimental::awaitable_operators;
  auto both = [](std::shared_ptr<ai_providers::CopilotProvider> p) -> Task<void> {
    co_await (p->exchange_session_token() && p->exchange_session_token());
  };
  run_task(both(p));
  EXPECT_EQ(token_requests(), 1);
  const json request = testing::fake_log().at(0);
  EXPECT_EQ(testing::logged_header(request, "Authorization"), "token gho_fixed");
  EXPECT_EQ(testing::logged_header(request, "User-Agent").get<std::string>().rfind("Korvanest/", 0), 0u);
  EXPECT_EQ(testing::logged_header(request, "Editor-Version").get<std::string>().rfind("Korvanest/", 0), 0u);
}

TEST_F(Copilot, TokenIsReusedUntilFiveMinutesBeforeItsEnd) {
  // The fake's token for "fixed" ends at 2000000000.
  struct Case {
    std::int64_t remaining;
    int requests_after_second_call;
  };
  for (const Case c : {Case{301, 1}, Case{300, 2}}) {
    testing::fake_reset();
    clock->unix_now = 2000000000 - c.remaining;
    auto p = provider("gho_fixed");
    run_task(p->exchange_session_token());
    run_task(p->exchange_session_token());
    EXPECT_EQ(token_requests(), c.requests_after_second_call) << c.remaining;
  }
  // An expiry beyond the clock's range is capped, not trusted or fatal.
  testing::fake_reset();
  auto huge = provider("gho_huge");
  EXPECT_FALSE(run_task(huge->exchange_session_token()).empty());
  clock->offset_s = 25 * 3600;
  run_task(huge->exchange_session_token());
  EXPECT_EQ(token_requests(), 2);
}

TEST_F(Copilot, ExchangeFailuresAndTheCacheAfterA401) {
  auto unsubscribed = provider("gho_sub403");
  try {
    run_task(unsubscribed->list_models());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "AI_013");
    EXPECT_EQ(e.message(), "GitHub Copilot subscription required — sign up at https://github.com/features/copilot");
  }
  const auto check = run_task(unsubscribed->check_connection());
  EXPECT_FALSE(check.success);
  EXPECT_EQ(check.error->rfind("GitHub Copilot subscription required", 0), 0u);
  try {
    run_task(provider("gho_bad401")->list_models());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "AI_012");
  }

  testing::fake_reset();
  auto p = provider("gho_fixed");
  try {
    run_task(p->complete({{"user", "hi", std::nullopt}}, "status-401", std::nullopt));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "AI_003");
    EXPECT_EQ(e.message().rfind("Request failed (401 Unauthorized): ", 0), 0u);
  }
  EXPECT_EQ(run_task(p->complete({{"user", "hi", std::nullopt}}, "text", std::nullopt)).content, "Hello there");
  EXPECT_EQ(token_requests(), 2);  // the 401 emptied the cache
  EXPECT_EQ(run_task(p->list_models()), (std::vector<std::string>{"gpt-4o", "gpt-4o-mini"}));
  EventLog log;
  run_task(p->stream_chat({{"user", "hi", std::nullopt}}, "text", std::nullopt, log.sink()));
  EXPECT_EQ(log.as_json().back()["type"], "done");
  EXPECT_TRUE(run_task(p->check_connection()).success);
}

// --- the device-code sign-in

struct SignIn : ::testing::Test {
  void SetUp() override { testing::fake_reset(); }
  std::shared_ptr<std::vector<std::int64_t>> waits = std::make_shared<std::vector<std::int64_t>>();
  std::shared_ptr<std::atomic<std::int64_t>> now_s = std::make_shared<std::atomic<std::int64_t>>(0);
  ai_providers::DeviceFlow flow() {
    ai_providers::DeviceFlow f{ai_providers::http::HttpClient(), testing::fake_url(), "Iv1.test0123456789ab", {}, {}};
    auto w = waits;
    auto n = now_s;
    f.sleep = [w, n](std::chrono::seconds s) -> Task<void> {
      w->push_back(s.count());
      *n += s.count();
      co_return;
    };
    const auto base = std::chrono::steady_clock::now();
    f.now = [n, base] { return base + std::chrono::seconds(n->load()); };
    return f;
  }
  AppError poll_error(const std::string& code, std::uint64_t interval) {
    try {
      run_task(flow().poll(code, interval));
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return AppError(ErrorCode::SYS_001, "none");
  }
};

TEST_F(SignIn, StartsAndPollsUntilApproved) {
  const auto code = run_task(flow().start());
  EXPECT_EQ(code.user_code, "WDJB-MJHT");
  const json request = testing::fake_log().at(0);
  EXPECT_EQ(request["body"], "client_id=Iv1.test0123456789ab&scope=read%3Auser");
  EXPECT_EQ(testing::logged_header(request, "Accept"), "application/json");

  EXPECT_EQ(run_task(flow().poll("dc-a", 5)), "gho_fakeSignedInToken1234");
  EXPECT_EQ(*waits, (std::vector<std::int64_t>{5, 5, 5}));
  waits->clear();
  EXPECT_EQ(run_task(flow().poll("dc-slow", 5)), "gho_fakeSignedInToken1234");
  EXPECT_EQ(*waits, (std::vector<std::int64_t>{5, 10, 10}));
}

TEST_F(SignIn, EndingsOtherThanApproval) {
  const AppError limit = poll_error("dc-pending", 250);
  EXPECT_EQ(limit.message(), "Device code expired before authorization completed");
  EXPECT_EQ(*waits, (std::vector<std::int64_t>{250, 250, 250}));
  const AppError denied = poll_error("dc-denied", 0);  // a 400 carrying the grant's error
  EXPECT_EQ(denied.code(), "AI_002");
  EXPECT_EQ(denied.message(), "GitHub authorization was denied");
  const AppError html = poll_error("dc-html", 0);
  EXPECT_EQ(html.code(), "AI_003");
  EXPECT_NE(html.message().find("parse"), std::string::npos) << html.message();
  const std::size_t sent = testing::fake_log().size();
  auto unconfigured = flow();
  unconfigured.client_id.clear();
  try {
    run_task(unconfigured.start());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "GitHub sign-in is not configured in this build (no OAuth client id)");
  }
  EXPECT_EQ(testing::fake_log().size(), sent);  // refused before any request
}

}  // namespace
}  // namespace korvanest
