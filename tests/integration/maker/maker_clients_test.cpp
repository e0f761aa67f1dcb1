// The three maker-service clients against the stand-in service: scripted
// replies, the requests it received, their headers and their time limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "fake_maker.hpp"
#include "services/feedback/http_client.hpp"
#include "services/promo/client.hpp"
#include "services/updates/http_client.hpp"
#include "support/app_error.hpp"

namespace korvanest {
namespace {

using namespace testing;
namespace updates = services::updates;
namespace feedback = services::feedback;
namespace promo = services::promo;

// One shape for success and failure, so that a table of cases can check both without a try block
// of its own.
struct Outcome {
  bool ok = false;
  json value;               // the result, or the error's JSON form
  std::string context_key;  // the one context entry of a failure
  std::string context_value;
};

// Turns an AppError into a failed Outcome. Other exceptions pass through and fail the test, so an
// error that the client forgot to convert is not mistaken for a proper refusal.
template <class F>
Outcome outcome_of(F&& run) {
  Outcome out;
  try {
    out.value = run();
    out.ok = true;
  } catch (const AppError& e) {
    out.value = serialize_app_error(e);
    // Key and value are filled in just when there is exactly one entry. With none or several they
    // stay empty, and the comparisons with "status" or "detail" then fail.
    if (e.context() && e.context()->size() == 1) {
      out.context_key = e.context()->begin()->first;
      out.context_value = e.context()->begin()->second;
    }
  }
  return out;
}

// Makes a new client for each check, so that no connection or state is carried from one case to
// the next.
Outcome check_updates(const std::string& current = "0.10.0") {
  updates::UpdatesHttpClient client(fake_url());
  return outcome_of([&] { return updates::updates_behind_to_json(run_task(client.get_behind(current))); });
}

// Headers the requests may carry: those curl itself sends, and the body's type
// and length for the feedback.
void expect_only_allowed_headers(const json& request) {
  // An allow-list and not a search for certain names: any header added later, such as a user agent
  // or a cookie, fails the tests until it is listed here.
  for (const auto& name : logged_header_names(request)) {
    const bool allowed = name == "host" || name == "accept" ||
                         (request["method"] == "POST" && (name == "content-type" || name == "content-length"));
    EXPECT_TRUE(allowed) << "unexpected header " << name << " in " << request.dump();
  }
  EXPECT_EQ(logged_header(request, "accept"), "*/*");
}

// ---- the update check

struct UpdateCase {
  const char* name;
  int status;
  std::string body;
  // How many redirects come before the scripted reply; 10 is the largest number the cases expect
  // to be followed.
  int redirects;
  bool ok;
  // "status" when the HTTP status was not accepted, "detail" when the request or the reading of
  // its body failed.
  const char* context_key;  // on failure
  // Left null for "detail" cases, whose wording is not fixed by the tests.
  const char* context_value;  // checked when not null
};

TEST(UpdatesCheck, RepliesAreReadStrictly) {
  const std::string good = R"({"latest_version":"1.2.0","latest_pub_date":"2030-01-01","versions_behind":3})";
  // The count has to be written as an integer that fits 64 signed bits. 9223372036854775807 is
  // 2^63 - 1 and passes, one more is refused, and so are 1.0 and 1e2 although their values are
  // whole. Negative counts pass. A status other than 200 fails even with a good body, which the
  // 201 case shows.
  const std::vector<UpdateCase> cases = {
      {"plain", 200, good, 0, true, "", nullptr},
      {"extra members of any type, any order", 200,
       R"( {"x":[1,{"y":null}],"versions_behind":3,"z":1.5,"latest_pub_date":"2030-01-01","latest_version":"1.2.0","n":null} )",
       0, true, "", nullptr},
      {"negative count", 200, R"({"latest_version":"1.2.0","latest_pub_date":"d","versions_behind":-3})", 0, true, "",
       nullptr},
      {"largest count", 200, R"({"latest_version":"1","latest_pub_date":"d","versions_behind":9223372036854775807})", 0,
       true, "", nullptr},
      {"duplicate member", 200,
       R"({"latest_version":"1.2.0","latest_version":"1.3.0","latest_pub_date":"d","versions_behind":3})", 0, false,
       "detail", nullptr},
      {"fraction", 200, R"({"latest_version":"1","latest_pub_date":"d","versions_behind":1.0})", 0, false, "detail",
       nullptr},
      {"exponent", 200, R"({"latest_version":"1","latest_pub_date":"d","versions_behind":1e2})", 0, false, "detail",
       nullptr},
      {"2^63", 200, R"({"latest_version":"1","latest_pub_date":"d","versions_behind":9223372036854775808})", 0, false,
       "detail", nullptr},
      {"null date", 200, R"({"latest_version":"1","latest_pub_date":null,"versions_behind":1})", 0, false, "detail",
       nullptr},
      {"missing date", 200, R"({"latest_version":"1","versions_behind":1})", 0, false, "detail", nullptr},
      {"number for text", 200, R"({"latest_version":1,"latest_pub_date":"d","versions_behind":1})", 0, false, "detail",
       nullptr},
      {"trailing text", 200, good + " x", 0, false, "detail", nullptr},
      {"array at the top", 200, "[" + good + "]", 0, false, "detail", nullptr},
      {"empty body", 200, "", 0, false, "detail", nullptr},
      {"204", 204, "", 0, false, "status", "204"},
      {"201 with a good body", 201, good, 0, false, "status", "201"},
      {"503", 503, good, 0, false, "status", "503"},
      {"10 redirects are followed", 200, good, 10, true, "", nullptr},
      {"11 redirects are too many", 200, good, 11, false, "detail", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, so that a script or log entry cannot reach into this one.
    fake_reset();
    fake_script("/v1/updates/behind", {{"status", c.status}, {"body", c.body}, {"redirects", c.redirects}});
    const Outcome out = check_updates();
    ASSERT_EQ(out.ok, c.ok) << out.value.dump();
    if (c.ok) {
      // Exactly three members: the extra ones in a reply must not be passed on.
      ASSERT_EQ(out.value.size(), 3u);
      // Walks the members in order, because the order is part of the result. Sorted by name,
      // latest_pub_date would come first.
      auto it = out.value.begin();
      EXPECT_EQ(it.key(), "latest_version");
      EXPECT_EQ((++it).key(), "latest_pub_date");
      EXPECT_EQ((++it).key(), "versions_behind");
      // Compares with the reply as it was sent, so the negative and the largest count must come
      // through unchanged.
      const json sent = json::parse(c.body);
      for (const char* key : {"latest_version", "latest_pub_date", "versions_behind"}) {
        EXPECT_EQ(out.value[key], sent[key]) << key;
      }
    } else {
      // Code, message and category are the same for all failures; the cause can be told just from
      // the context entry.
      EXPECT_EQ(out.value["code"], "UPD_001");
      EXPECT_EQ(out.value["message"], "Could not check for newer versions");
      EXPECT_EQ(out.value["category"], "SYSTEM");
      EXPECT_EQ(out.context_key, c.context_key) << out.value.dump();
      if (c.context_value) {
        EXPECT_EQ(out.context_value, c.context_value);
      }
    }
  }
}

// A redirect to another host is refused before anything is sent there,
// whatever form its Location takes; the same host's redirects still work.
TEST(UpdatesCheck, NoRedirectToAnotherHost) {
  const std::string good = R"({"latest_version":"1","latest_pub_date":"d","versions_behind":1})";
  const std::string here = fake_url();
  const std::string port = here.substr(here.rfind(':') + 1);
  // Three ways to lead elsewhere: a full URL with another loopback address, a link without a
  // scheme that names localhost, and an upper-case scheme with the next port. The last keeps the
  // address, so another port counts as another host too.
  for (const std::string& location :
       {"http://127.0.0.2:" + port + "/v1/updates/behind", "//localhost:" + port + "/v1/updates/behind",
        "HTTP://127.0.0.1:" + std::to_string(std::stoi(port) + 1) + "/x"}) {
    SCOPED_TRACE(location);
    fake_reset();
    fake_script("/v1/updates/behind", {{"status", 200}, {"body", good}, {"location", location}});
    const Outcome out = check_updates();
    EXPECT_FALSE(out.ok);
    // Checks the reason as well, since a failed connection to the other address would also make ok
    // false.
    EXPECT_NE(out.context_value.find("another host"), std::string::npos) << out.value.dump() << out.context_value;
    EXPECT_EQ(fake_log().size(), 1u);
  }
  fake_reset();
  // The counterpart: a full URL back to the same host and port is followed, so the refusals above
  // do not come from refusing redirects as such.
  fake_script("/v1/updates/behind", {{"status", 200}, {"body", good}, {"location", here + "/_hop/0/v1/updates/behind"}});
  EXPECT_TRUE(check_updates().ok);
}

TEST(UpdatesCheck, SendsCurrentAloneFormEncoded) {
  const json reply = {{"status", 200},
                      {"body", R"({"latest_version":"1","latest_pub_date":"d","versions_behind":0})"}};
  // In form encoding a blank becomes '+', so a real plus sign has to be sent as %2B: "1.0 beta+1"
  // gives "1.0+beta%2B1". The letter ü is encoded by its two UTF-8 bytes, C3 and BC.
  for (const auto& [current, query] : std::vector<std::pair<std::string, std::string>>{
           {"0.10.0", "current=0.10.0"}, {"1.0 beta+1", "current=1.0+beta%2B1"}, {"a&b=c/ü", "current=a%26b%3Dc%2F%C3%BC"}}) {
    SCOPED_TRACE(current);
    fake_reset();
    fake_script("/v1/updates/behind", reply);
    ASSERT_TRUE(check_updates(current).ok);
    const json log = fake_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GET");
    // The raw path is compared whole, so a further parameter next to "current" would fail the
    // test.
    EXPECT_EQ(log[0]["raw_path"], "/v1/updates/behind?" + query);
    EXPECT_EQ(log[0]["body"], "");
    expect_only_allowed_headers(log[0]);
  }
}

TEST(UpdatesCheck, SilentServerFailsWithDetail) {
  fake_reset();
  fake_script("/v1/updates/behind", {{"hang", true}});
  // No limit is passed in, so this waits for the client's own time limit to run out.
  const Outcome out = check_updates();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value["code"], "UPD_001");
  EXPECT_EQ(out.context_key, "detail");
  EXPECT_NE(out.context_value.find("timed out"), std::string::npos) << out.context_value;
}

// ---- feedback

feedback::FeedbackPayload payload_of(const json& value) { return feedback::payload_from_json(value); }

// The limit is a parameter so that the test with a silent server can end in under a second instead
// of 30.
Outcome submit(const feedback::FeedbackPayload& payload, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  feedback::FeedbackHttpClient client(fake_url(), limit);
  return outcome_of([&] {
    // There is no result to look at: a submit that returns without throwing counts as success, and
    // the null value is just a filler.
    run_task(client.submit(payload));
    return json();
  });
}

TEST(FeedbackSubmit, BodiesAreByteExact) {
  struct Case {
    const char* golden;
    json payload;
  };
  // The cases fix what happens to unusual members: an unknown one is dropped, a null email or
  // diagnostics is left out, an empty email is kept, and an address without '@' is sent as given.
  // The first message has quotes, a backslash and control characters, to pin down how they are
  // escaped.
  const std::vector<Case> cases = {
      {"bug_with_diagnostics.json",
       {{"kind", "bug"},
        {"message", "Grid froze\nafter \"Run\" \\ twice\t\b\f\r\x01 ü€"},
        {"diagnostics", {{"appVersion", "0.10.0"}, {"os", "Linux 6.1"}, {"arch", "x86_64"}, {"dbType", "postgres"}}},
        {"extra", "ignored"}}},
      {"idea_nulls_left_out.json", {{"kind", "idea"}, {"message", "More themes"}, {"email", nullptr},
                                    {"diagnostics", nullptr}}},
      {"other_empty_email_kept.json",
       {{"kind", "other"}, {"message", "   "}, {"email", ""},
        {"diagnostics", {{"appVersion", "0.10.0"}, {"os", "macOS 14.2"}, {"arch", "aarch64"}, {"dbType", nullptr}}}}},
      {"email_without_at_sent_unchanged.json", {{"kind", "bug"}, {"message", "x"}, {"email", "not an address"}}},
  };
  const std::string golden_dir = std::string(KORVANEST_MAKER_GOLDEN_DIR) + "/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    fake_reset();
    fake_script("/v1/feedback/app", {{"status", 200}});
    const Outcome out = submit(payload_of(c.payload));
    ASSERT_TRUE(out.ok) << out.value.dump();
    const json log = fake_log();
    ASSERT_EQ(log.size(), 1u);
    // A text file usually ends with a line break that the request body does not have, so trailing
    // ones are removed before comparing.
    std::string golden = read_file(golden_dir + c.golden);
    while (!golden.empty() && golden.back() == '\n') golden.pop_back();
    // Compared as text and not as parsed JSON, so member order, spacing and escapes count as well.
    EXPECT_EQ(log[0]["body"], golden);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["raw_path"], "/v1/feedback/app");
    EXPECT_EQ(logged_header(log[0], "content-type"), "application/json");
    expect_only_allowed_headers(log[0]);
  }
}

TEST(FeedbackSubmit, AcceptedStatuses) {
  const feedback::FeedbackPayload payload = payload_of({{"kind", "bug"}, {"message", "m"}});
  // 203 and 205 lie among the accepted statuses but are refused, so the client must use a list of
  // statuses and not a range. 404 and 500 stand for plain failures.
  for (int status : {200, 201, 202, 204, 203, 205, 404, 500}) {
    SCOPED_TRACE(status);
    fake_reset();
    // The body is not JSON, which shows that an accepted status is enough and the reply's text is
    // not parsed.
    fake_script("/v1/feedback/app", {{"status", status}, {"body", "whatever it holds"}});
    const Outcome out = submit(payload);
    const bool accepted = status == 200 || status == 201 || status == 202 || status == 204;
    EXPECT_EQ(out.ok, accepted) << out.value.dump();
    if (!accepted) {
      EXPECT_EQ(out.value["code"], "FBK_001");
      EXPECT_EQ(out.value["message"], "Could not submit feedback");
      EXPECT_EQ(out.context_key, "status");
      EXPECT_EQ(out.context_value, std::to_string(status));
    }
  }
}

TEST(FeedbackSubmit, SilentServerEndsWithDetailAtTheLimit) {
  fake_reset();
  fake_script("/v1/feedback/app", {{"hang", true}});
  // 800 ms replaces the usual limit, so the test also shows that the limit given to the
  // constructor is the one that ends the request.
  const Outcome out = submit(payload_of({{"kind", "bug"}, {"message", "m"}}), std::chrono::milliseconds(800));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value["code"], "FBK_001");
  EXPECT_EQ(out.context_key, "detail");
}

// The message and the address go to the maker's service only: a redirect,
// even on the same host, is a failure and is not followed.
TEST(FeedbackSubmit, RedirectsAreNotFollowed) {
  const feedback::FeedbackPayload payload = payload_of({{"kind", "bug"}, {"message", "m"}, {"email", "a@b.example"}});
  // The first redirect stays on the same host, the second names another address. In the first, the
  // reply behind the redirect is a 202, which would count as success, so a failed submit shows
  // that it was not followed.
  for (const json& script : {json{{"status", 202}, {"redirects", 1}},
                             json{{"status", 202}, {"location", "http://127.0.0.2:9/v1/feedback/app"}}}) {
    SCOPED_TRACE(script.dump());
    fake_reset();
    fake_script("/v1/feedback/app", script);
    EXPECT_FALSE(submit(payload).ok);
    // One entry is the original request; a followed redirect on the same host would add a second.
    EXPECT_EQ(fake_log().size(), 1u);
  }
}

// ---- the promotion

std::optional<promo::ActivePromo> fetch_promo(promo::PromoHttpClient& client) { return run_task(client.fetch()); }

// Builds a valid reply and then applies the overrides, so a case differs from a good reply in just
// the members it names. The blanks around the campaign id are there to be trimmed.
json promo_reply(json overrides) {
  json reply = {{"active", true},
                {"campaignId", " spring-26 "},
                {"headline", "Spring release"},
                {"ctaLabel", "See what's new"},
                {"url", "https://korvanest.app/spring?ref=app#top"},
                {"endsAt", "2030-01-01T00:00:00Z"}};
  for (auto& [k, v] : overrides.items()) {
    // "<absent>" removes the member. A null override stays in the reply as null, so the two cases
    // can be told apart.
    if (v.is_string() && v == "<absent>") {
      reply.erase(k);
    } else {
      reply[k] = v;
    }
  }
  return reply;
}

TEST(PromoFetch, RepliesAndTheirChecks) {
  // 2030-01-01T00:00:00Z in Unix seconds. Fractions of a second are dropped, so "00:00:00.900Z"
  // gives this same number. "02:00:00+02:00" is the same instant but is refused: the accepted
  // cases end in Z or +00:00.
  constexpr std::int64_t k2030 = 1893456000;
  std::string h140, h141;
  // The letter é takes two bytes, so h140 is 280 bytes long and h141 is 282. As the first passes
  // and the second does not, the limit of 140 counts characters and not bytes.
  for (int i = 0; i < 140; ++i) h140 += "é";
  h141 = h140 + "é";
  struct Case {
    const char* name;
    std::string body;  // raw reply
    int status;
    int redirects;
    // What the client answers, which can differ from the text in the reply because the link is
    // parsed and written out again.
    std::optional<std::string> url;  // the answered link; none: no campaign
    // Compared just when a campaign is expected; the 0 in the other cases has no meaning.
    std::int64_t ends_at;
  };
  const auto body = [](json overrides) { return promo_reply(std::move(overrides)).dump(); };
  const std::vector<Case> cases = {
      {"plain", body({}), 200, 0, "https://korvanest.app/spring?ref=app#top", k2030},
      {"inactive", body({{"active", false}}), 200, 0, std::nullopt, 0},
      {"active as text", body({{"active", "true"}}), 200, 0, std::nullopt, 0},
      {"http", body({{"url", "http://korvanest.app/x"}}), 200, 0, std::nullopt, 0},
      {"subdomain", body({{"url", "https://www.korvanest.app/x"}}), 200, 0, std::nullopt, 0},
      {"IP address", body({{"url", "https://93.184.216.34/x"}}), 200, 0, std::nullopt, 0},
      {"port", body({{"url", "https://korvanest.app:8443/x"}}), 200, 0, std::nullopt, 0},
      {"userinfo naming the host", body({{"url", "https://korvanest.app@evil.example/x"}}), 200, 0, std::nullopt, 0},
      {"userinfo before the host", body({{"url", "https://evil.example@korvanest.app/x"}}), 200, 0, std::nullopt, 0},
      {"backslash before the host", body({{"url", "https://evil.example\\@korvanest.app/x"}}), 200, 0, std::nullopt, 0},
      {"backslash after the host", body({{"url", "https://korvanest.app\\@evil.example"}}), 200, 0,
       "https://korvanest.app/@evil.example", k2030},
      {"upper-case host answered serialised", body({{"url", "  HTTPS://KorVanest.APP/Path/../a b"}}), 200, 0,
       "https://korvanest.app/a%20b", k2030},
      {"no url", body({{"url", "<absent>"}}), 200, 0, std::nullopt, 0},
      {"140 two-byte characters", body({{"headline", h140}}), 200, 0, "https://korvanest.app/spring?ref=app#top", k2030},
      {"141 two-byte characters", body({{"headline", h141}}), 200, 0, std::nullopt, 0},
      {"49-character label", body({{"ctaLabel", std::string(49, 'x')}}), 200, 0, std::nullopt, 0},
      {"tab inside", body({{"headline", "Spring\trelease"}}), 200, 0, std::nullopt, 0},
      {"blanks only", body({{"headline", " \u3000 "}}), 200, 0, std::nullopt, 0},
      {"null headline", body({{"headline", nullptr}}), 200, 0, std::nullopt, 0},
      {".900Z equals Z", body({{"endsAt", " 2030-01-01T00:00:00.900Z "}}), 200, 0,
       "https://korvanest.app/spring?ref=app#top", k2030},
      {"+00:00", body({{"endsAt", "2030-01-01T00:00:00+00:00"}}), 200, 0, "https://korvanest.app/spring?ref=app#top",
       k2030},
      {"+02:00 refused", body({{"endsAt", "2030-01-01T02:00:00+02:00"}}), 200, 0, std::nullopt, 0},
      {"date alone", body({{"endsAt", "2030-01-01"}}), 200, 0, std::nullopt, 0},
      {"30 February", body({{"endsAt", "2030-02-30T00:00:00Z"}}), 200, 0, std::nullopt, 0},
      {"in the past, unchanged", body({{"endsAt", "1999-12-31T23:59:59Z"}}), 200, 0,
       "https://korvanest.app/spring?ref=app#top", 946684799},
      {"year 9999", body({{"endsAt", "9999-12-31T23:59:59.5Z"}}), 200, 0, "https://korvanest.app/spring?ref=app#top",
       253402300799},
      {"space for the T refused", body({{"endsAt", "2030-01-01 00:00:00Z"}}), 200, 0, std::nullopt, 0},
      {"duplicate member", R"({"active":true,"active":true})", 200, 0, std::nullopt, 0},
      {"empty body", "", 200, 0, std::nullopt, 0},
      {"204", "", 204, 0, std::nullopt, 0},
      {"500", body({}), 500, 0, std::nullopt, 0},
      {"301", body({}), 301, 0, std::nullopt, 0},
      {"302 not followed", body({}), 200, 1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_reset();
    fake_script("/v1/promo", {{"status", c.status}, {"body", c.body}, {"redirects", c.redirects}});
    promo::PromoHttpClient client(fake_url(), "korvanest.app");
    const auto got = fetch_promo(client);
    // A refused reply looks the same as no campaign: an empty result, without an exception or a
    // reason.
    ASSERT_EQ(got.has_value(), c.url.has_value());
    if (got) {
      EXPECT_EQ(got->url, *c.url);
      EXPECT_EQ(got->ends_at, c.ends_at);
      EXPECT_EQ(got->campaign_id, "spring-26");
      const json j = promo::active_promo_to_json(*got);
      // The names are collected in the order they are stored, so the comparison covers order and
      // completeness. The reply's "active" flag must not appear among them.
      std::vector<std::string> keys;
      for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"campaignId", "headline", "ctaLabel", "url", "endsAt"}));
    }
    const json log = fake_log();
    // Stops the case before log[0] is read from an empty log. The exact count is checked
    // afterwards.
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0]["raw_path"], "/v1/promo");
    expect_only_allowed_headers(log[0]);
    EXPECT_EQ(log.size(), 1u) << "a redirect was followed";
  }
}

TEST(PromoFetch, MissingCampaignIdIsEmptyAndHeadlineTrimmed) {
  fake_reset();
  // A missing campaign id is tolerated, unlike a missing link, which gives no campaign. The
  // headline starts with a no-break space, so trimming must cover more than ASCII blanks.
  fake_script("/v1/promo", {{"status", 200}, {"body", promo_reply({{"campaignId", "<absent>"},
                                                                   {"headline", "\u00a0 Spring release  "}}).dump()}});
  promo::PromoHttpClient client(fake_url(), "korvanest.app");
  const auto got = fetch_promo(client);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->campaign_id, "");
  EXPECT_EQ(got->headline, "Spring release");
}

// A listener whose accept queue is full: connecting to it never completes.
struct BlackHole {
  int listener = -1;
  // Kept open until the end: closing them early could make room in the queue again.
  std::vector<int> fillers;
  int port = 0;
  BlackHole() {
    // The listener is not accepted from anywhere, so connections that enter its queue stay there.
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 0);
    // The address was bound with port 0, which lets the system pick a free one. getsockname writes
    // the chosen port back into addr, and the connects below depend on that.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // With a backlog of 0 the queue holds very little, and four connections are meant to fill it.
    // The sockets are non-blocking, so connect returns at once even for those that find no room.
    for (int i = 0; i < 4; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(s);
    }
  }
  ~BlackHole() {
    for (int s : fillers) ::close(s);
    ::close(listener);
  }
};

TEST(PromoFetch, SlowConnectAndSilentServerGiveNoCampaign) {
  // Has to live through the first fetch, since its destructor closes the listener and a connect
  // would then be refused at once.
  BlackHole hole;
  // Here the connection itself does not complete, so a limit on connecting has to end the call.
  // Below, the connection is made but no reply comes, which needs a limit on the whole request.
  promo::PromoHttpClient slow(std::string("http://127.0.0.1:") + std::to_string(hole.port), "korvanest.app");
  EXPECT_FALSE(fetch_promo(slow));

  fake_reset();
  fake_script("/v1/promo", {{"hang", true}});
  promo::PromoHttpClient silent(fake_url(), "korvanest.app");
  EXPECT_FALSE(fetch_promo(silent));
}

TEST(PromoFetch, ConcurrentFirstCallsBuildOneClient) {
  fake_reset();
  fake_script("/v1/promo", {{"status", 200}, {"body", promo_reply({}).dump()}});
  // Atomic because the factory could run on several threads at once if the client did not prevent
  // it.
  std::atomic<int> built{0};
  // The factory counts its runs and sleeps for 50 ms, which gives the other first calls time to
  // arrive while the client is still being built. default_factory()() first fetches the usual
  // factory and then calls it.
  auto client = std::make_shared<promo::PromoHttpClient>(fake_url(), "korvanest.app", [&built] {
    ++built;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return promo::PromoHttpClient::default_factory()();
  });
  std::vector<std::future<std::optional<promo::ActivePromo>>> calls;
  for (int i = 0; i < 8; ++i) {
    // The async policy starts a thread for each call; without it the calls could be put off until
    // get() and run one after another. The shared pointer is copied into each of them.
    calls.push_back(std::async(std::launch::async, [client] { return run_task(client->fetch()); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  // Read after all results are in, so no call can still be building a client.
  EXPECT_EQ(built.load(), 1);
  // Eight requests for eight calls: the client is shared, but a reply is not reused for the other
  // callers.
  EXPECT_EQ(fake_log().size(), 8u);
}

TEST(PromoFetch, FailedClientBuildMeansNoRequests) {
  fake_reset();
  fake_script("/v1/promo", {{"status", 200}, {"body", promo_reply({}).dump()}});
  // An empty optional is how a factory reports that it could not build a client.
  promo::PromoHttpClient client(fake_url(), "korvanest.app",
                                [] { return std::optional<providers::ai::http::HttpClient>(); });
  EXPECT_FALSE(fetch_promo(client));
  // A second call must end the same way, without an exception and without a request sent by some
  // other client.
  EXPECT_FALSE(fetch_promo(client));
  // An empty result alone could also come from a refused reply; the empty log shows that nothing
  // was sent.
  EXPECT_EQ(fake_log().size(), 0u);
}

}  // namespace
}  // namespace korvanest
