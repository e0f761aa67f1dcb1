// Publish and subscribe through the commands: the "redis://pubsub" events,
// their batches, the closing message, and the end of a connection's
// subscriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "browser_test_support.hpp"
#include "services/connections/connection_service.hpp"

namespace korvanest::testing::redis {
namespace {

// Every message object of every pub/sub event so far, and the batch sizes.
struct Received {
  // Filled event by event in the order the shell gives them, so the tests take back() as the
  // latest message and look for the closing one there.
  std::vector<json> messages;
  // One entry for an event that held at least one matching message, so the entries add up to
  // messages.size().
  std::vector<std::size_t> batches;
};
// Rebuilds the result from the shell's recorded events on each call and keeps no state between
// calls, so it can be polled inside wait_for. One event may carry messages of several
// subscriptions; those of the others are skipped.
Received received(BrowserApp& b, const std::string& subscription) {
  Received r;
  for (auto& event : b.app.shell.events_named("redis://pubsub")) {
    std::size_t n = 0;
    for (auto& m : event.payload) {
      if (m["subscriptionId"] != subscription) continue;
      r.messages.push_back(m);
      ++n;
    }
    // An event with nothing for this subscription is not one of its batches and would only add a
    // zero.
    if (n) r.batches.push_back(n);
  }
  return r;
}

// Asks the server itself, not the app, how many clients are subscribed to the channel by its exact
// name; pattern subscriptions do not count. The reply is the name, a newline and the number, so
// "killed\n1" gives 1.
int numsub(const std::string& channel) {
  std::string out = cli(0, {"PUBSUB", "NUMSUB", channel});
  return std::stoi(out.substr(out.find('\n') + 1));
}

// Returns once the command has answered with an id, which can be before the server knows of the
// subscription. A test that publishes afterwards has to wait for numsub first.
std::string subscribe(BrowserApp& b, std::vector<std::string> channels, std::vector<std::string> patterns,
                      const std::string& connection = "r") {
  json id = b.ok("redis_subscribe", {{"connectionId", connection}, {"channels", channels}, {"patterns", patterns}});
  EXPECT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().size(), 36u);
  return id.get<std::string>();
}

// Looks at the whole set of messages, so it stays true once a closing message has come.
bool closed(BrowserApp& b, const std::string& subscription) {
  for (auto& m : received(b, subscription).messages) {
    if (m["closed"] == true) return true;
  }
  return false;
}

TEST(RedisBrowserPubSub, ChannelAndPatternBothDeliverAndUnsubscribeCloses) {
  BrowserApp b;
  const std::string channel = unique("news");
  // The pattern is the channel name less its last two characters plus a star, so it matches the
  // same channel and one publish is delivered twice.
  const std::string id = subscribe(b, {channel}, {channel.substr(0, channel.size() - 2) + "*"});
  // Redis does not keep messages for later subscribers: one published before the subscription
  // stands would be lost.
  ASSERT_TRUE(wait_for([&] { return numsub(channel) == 1; }, std::chrono::seconds(10)));
  json receivers = b.ok("redis_publish", {{"connectionId", "r"}, {"channel", channel}, {"message", "hello <b>"}});
  EXPECT_EQ(receivers, 2);  // one connection, counted once per subscription kind
  ASSERT_TRUE(wait_for([&] { return received(b, id).messages.size() == 2; }, std::chrono::seconds(10)));
  auto r = received(b, id);
  int with_pattern = 0;
  for (auto& m : r.messages) {
    EXPECT_EQ(m["channel"], channel);
    EXPECT_EQ(m["payload"], "hello <b>");
    EXPECT_EQ(m["closed"], false);
    EXPECT_TRUE(m["error"].is_null());
    EXPECT_EQ(m["connectionId"], "r");
    EXPECT_EQ(m["timestamp"].get<std::string>().back(), 'Z');
    // The pattern is null on the delivery by name. A count of one therefore shows one delivery of
    // each kind, whichever came first.
    if (!m["pattern"].is_null()) ++with_pattern;
  }
  EXPECT_EQ(with_pattern, 1);

  // Taken before the command is sent, so the bound below covers the unsubscribe call as well as
  // the close.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.ok("redis_unsubscribe", {{"subscriptionId", id}}).is_null());
  ASSERT_TRUE(wait_for([&] { return closed(b, id); }, std::chrono::seconds(5)));
  // The reader notices within one read timeout; allow for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  auto last = received(b, id).messages.back();
  EXPECT_EQ(last["closed"], true);
  // A null error marks an end that was asked for; a broken stream puts its reason here.
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_TRUE(last["channel"].is_null());
  ASSERT_TRUE(wait_for([&] { return numsub(channel) == 0; }, std::chrono::seconds(5)));
  // Ending a subscription that has already ended is no error and answers null again.
  EXPECT_TRUE(b.ok("redis_unsubscribe", {{"subscriptionId", id}}).is_null());
  // No receivers at all shows that the pattern is gone too, which numsub cannot tell.
  EXPECT_EQ(b.ok("redis_publish", {{"connectionId", "r"}, {"channel", channel}, {"message", "x"}}), 0);
}

TEST(RedisBrowserPubSub, ABurstArrivesInBatchesOfFiveHundred) {
  BrowserApp b;
  const std::string channel = unique("burst");
  const std::string id = subscribe(b, {channel}, {});
  ASSERT_TRUE(wait_for([&] { return numsub(channel) == 1; }, std::chrono::seconds(10)));
  // One pipeline of 1,200 PUBLISH commands from another client.
  std::string script;
  // The newline ends each command, and the running number in the payload lets the first and last
  // message be checked for order.
  for (int i = 0; i < 1200; ++i) script += "PUBLISH " + channel + " m" + std::to_string(i) + "\n";
  const auto& s = server();
  // The process id keeps test processes that run at the same time from writing to one file.
  const std::string file = "/tmp/korvanest-burst-" + std::to_string(::getpid());
  FILE* f = std::fopen(file.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  // The shell is needed to feed the file to --pipe. The call blocks until redis-cli exits, so the
  // file can be removed right after.
  const int piped = std::system(("REDISCLI_AUTH='" + s.password + "' redis-cli -h " + s.host + " -p " + s.port + " --pipe < " + file +
               " >/dev/null 2>&1")
                  .c_str());
  std::remove(file.c_str());
  ASSERT_EQ(piped, 0) << "redis-cli --pipe failed";
  ASSERT_TRUE(wait_for([&] { return received(b, id).messages.size() == 1200; }, std::chrono::seconds(20)));
  auto r = received(b, id);
  // A batch leaves when it holds 500 records or its oldest is a quarter of a
  // second old: on a quiet machine the burst comes as 500, 500, 200; on a busy
  // one the pipeline's first records may leave on their own before the rest
  // arrive. Never more than 500 at once, nothing lost, and a batch filled.
  std::size_t total = 0;
  for (std::size_t n : r.batches) {
    EXPECT_LE(n, 500u);
    total += n;
  }
  EXPECT_EQ(total, 1200u);
  EXPECT_EQ(*std::max_element(r.batches.begin(), r.batches.end()), 500u);
  EXPECT_EQ(r.messages.front()["payload"], "m0");
  EXPECT_EQ(r.messages.back()["payload"], "m1199");
  b.ok("redis_unsubscribe", {{"subscriptionId", id}});
}

TEST(RedisBrowserPubSub, AKilledClientEndsTheStreamWithItsError) {
  OwnServer own;  // CLIENT KILL TYPE pubsub must not reach other tests' clients
  BrowserApp b;
  b.add_connection("own", own.url(), false, "redis");
  const std::string id = subscribe(b, {"killed"}, {}, "own");
  // The full reply can be compared because the channel name is fixed; with a server of its own the
  // test needs no unique name.
  ASSERT_TRUE(wait_for([&] { return cli_port(own.port(), {"PUBSUB", "NUMSUB", "killed"}) == "killed\n1"; },
                       std::chrono::seconds(10)));
  cli_port(own.port(), {"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_TRUE(wait_for([&] { return closed(b, id); }, std::chrono::seconds(5)));
  auto last = received(b, id).messages.back();
  // rfind with position 0 matches only at the start, so this is a "begins with" check and leaves
  // the reason after the prefix open.
  EXPECT_EQ(last["error"].get<std::string>().rfind("Stream ended: ", 0), 0u) << last.dump();
}

TEST(RedisBrowserPubSub, DisconnectEndsEverySubscriptionOfTheConnection) {
  BrowserApp b;
  b.add_connection("r2", url(0), false, "redis");
  const std::string channel = unique("two");
  const std::string first = subscribe(b, {channel}, {}, "r2");
  // Subscribed by pattern alone, so the two subscriptions show in different server counts.
  const std::string second = subscribe(b, {}, {channel + "*"}, "r2");
  // NUMPAT counts the patterns of the whole server, hence "not zero" and not an exact number.
  ASSERT_TRUE(wait_for([&] { return numsub(channel) == 1 && cli(0, {"PUBSUB", "NUMPAT"}) != "0"; },
                       std::chrono::seconds(10)));
  b.ok("connections_disconnect", {{"id", "r2"}});
  ASSERT_TRUE(wait_for([&] { return closed(b, first) && closed(b, second); }, std::chrono::seconds(5)));
  EXPECT_TRUE(wait_for([&] { return numsub(channel) == 0; }, std::chrono::seconds(5)));
  // The service's own count is checked besides the server's, and polled since it may drop after
  // the closing messages.
  EXPECT_TRUE(wait_for([&] { return b.services()->connection_service->pubsub_subscription_count("r2") == 0; },
                       std::chrono::seconds(5)));
}

TEST(RedisBrowserPubSub, RefusalsAndACapPerConnection) {
  BrowserApp b;
  // The connection does not exist either: getting VALID_001 shows that the empty lists are refused
  // before the connection matters.
  json none = b.rejected("redis_subscribe", {{"connectionId", "nobody"}, {"channels", json::array()}, {"patterns", json::array()}});
  EXPECT_EQ(code_of(none), "VALID_001");
  EXPECT_EQ(message_of(none), "Subscribe requires at least one channel or pattern");

  const std::string channel = unique("cap");
  std::vector<std::string> ids;
  // The cap counts subscriptions, not distinct channels: eight on the same channel fill it and the
  // ninth is refused.
  for (int i = 0; i < 8; ++i) ids.push_back(subscribe(b, {channel}, {}));
  json over = b.rejected("redis_subscribe", {{"connectionId", "r"}, {"channels", {channel}}, {"patterns", json::array()}});
  EXPECT_EQ(code_of(over), "RES_008");
  for (auto& id : ids) b.ok("redis_unsubscribe", {{"subscriptionId", id}});
  // A place is free only when the service has dropped the subscription, so the last subscribe must
  // wait for the count to reach 0.
  EXPECT_TRUE(wait_for([&] { return b.services()->connection_service->pubsub_subscription_count("r") == 0; },
                       std::chrono::seconds(5)));
  subscribe(b, {channel}, {});
}

TEST(RedisBrowserPubSub, AServerThatIsGoneGivesTheIdThenAClosingError) {
  auto own = std::make_unique<OwnServer>();
  BrowserApp b;
  b.add_connection("own", own->url(), false, "redis");
  // Shows the connection working while the server is still up, so what follows comes from the
  // kill.
  b.ok("redis_publish", {{"connectionId", "own"}, {"channel", "c"}, {"message", "m"}});
  own->kill();
  // The helper insists on success: the command gives an id even with the server gone, and the
  // failure arrives later as an event.
  const std::string id = subscribe(b, {"c"}, {}, "own");
  ASSERT_TRUE(wait_for([&] { return closed(b, id); }, std::chrono::seconds(15)));
  auto last = received(b, id).messages.back();
  // This prefix differs from "Stream ended: " and so tells a stream that could not be opened from
  // one that broke.
  EXPECT_EQ(last["error"].get<std::string>().rfind("Failed to open pub/sub connection: ", 0), 0u) << last.dump();
}

}  // namespace
}  // namespace korvanest::testing::redis
