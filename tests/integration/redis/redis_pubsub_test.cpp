// Publish/subscribe with a recording event sink: batch sizes, latency of a
// trickle, the closing notice, and a server that stops.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "redis_test_support.hpp"

namespace korvanest::testing::redis {
namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the application's event sink: the subscription's thread writes batches while the
// test's thread reads them, so `mutex_` guards `batches_`.
class RecordingEmitter : public domain::EventEmitter {
 public:
  bool emit_app_event(domain::AppEvent event) override {
    // `get_if` takes the event by address and gives null for another alternative, so a foreign
    // event is turned down instead of throwing.
    auto* e = std::get_if<domain::RedisPubSubEvent>(&event);
    if (!e) return false;
    std::lock_guard lock(mutex_);
    batches_.push_back({Clock::now(), e->messages});
    return true;
  }
  bool emit_json_event(std::string_view, const domain::json&) override { return true; }
  struct Batch {
    Clock::time_point at;
    std::vector<domain::PubSubMessage> messages;
  };
  // Hands out a copy made under the lock, so the caller can walk it while the subscription keeps
  // adding batches.
  std::vector<Batch> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::size_t messages() {
    std::size_t n = 0;
    for (const auto& b : batches()) {
      // The closing notice travels as a record inside a batch, so it is left out here and counted
      // by `closed_records`.
      for (const auto& m : b.messages) n += m.closed ? 0 : 1;
    }
    return n;
  }
  int closed_records() {
    int n = 0;
    for (const auto& b : batches()) {
      for (const auto& m : b.messages) n += m.closed ? 1 : 0;
    }
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<Batch> batches_;
};

// Runs one subscription on a thread of its own. The thread holds its own references to `sink` and
// `closed`, while the test reads the sink and raises the flag through the members.
struct Subscription {
  std::shared_ptr<RecordingEmitter> sink = std::make_shared<RecordingEmitter>();
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  Subscription(const RedisProvider& p, std::vector<std::string> channels, std::vector<std::string> patterns = {}) {
    auto runner = p.open_pubsub_subscription("conn-1", std::move(channels), std::move(patterns));
    if (!runner) throw std::runtime_error("no runner");
    thread = std::thread([r = std::move(*runner), s = sink, c = closed] { r("sub-1", c, s); });
  }
  // Raises the flag before joining, because the runner goes on until it sees it. A second call
  // finds nothing joinable, so a test may stop early and the destructor still runs.
  void stop() {
    closed->store(true);
    if (thread.joinable()) thread.join();
  }
  ~Subscription() { stop(); }
};

// Waits until the server counts a subscriber on `channel`.
void wait_subscribed(RedisProvider& p, const std::string& channel) {
  // Redis drops a message nobody listens to, so tests must wait here before publishing. The reply
  // is one nested array of channel and count, hence the index `[1]` for the count.
  ASSERT_TRUE(wait_for([&] { return run(p.execute_read("PUBSUB NUMSUB " + channel, {})).rows[0][0][1] == 1; },
                       std::chrono::seconds(5)));
}

TEST(RedisPubSub, ABurstComesInFullBatchesAndATrickleIsNotHeldBack) {
  auto p = connect(0);
  const std::string ch = unique("burst");
  Subscription sub(*p, {ch}, {unique("pat") + "*"});
  wait_subscribed(*p, ch);
  std::vector<std::vector<std::string>> lines;
  // One pipelined round trip from redis-cli so the messages arrive at once.
  std::string script;
  for (int i = 0; i < 1200; ++i) script += "PUBLISH " + ch + " m" + std::to_string(i) + "\n";
  const auto& s = server();
  FILE* pipe = ::popen(("REDISCLI_AUTH='" + s.password + "' redis-cli -h " + s.host + " -p " + s.port +
                        " --pipe >/dev/null 2>&1").c_str(), "w");
  std::string wire;
  for (int i = 0; i < 1200; ++i) {
    const std::string m = "m" + std::to_string(i);
    // Each command is a RESP array of three bulk strings, and each length counts bytes: `$7` for
    // PUBLISH, `$2` for "m0", `$5` for "m1199".
    wire += "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(ch.size()) + "\r\n" + ch + "\r\n$" + std::to_string(m.size()) +
            "\r\n" + m + "\r\n";
  }
  std::fwrite(wire.data(), 1, wire.size(), pipe);
  ::pclose(pipe);
  ASSERT_TRUE(wait_for([&] { return sub.sink->messages() == 1200; }, std::chrono::seconds(10)));
  std::vector<std::size_t> sizes;
  for (const auto& b : sub.sink->batches()) sizes.push_back(b.messages.size());
  // 1200 messages split as 500 + 500 + 200: a batch closes at 500, and the remainder is delivered
  // without waiting to be filled.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(sub.sink->batches()[0].messages[0].payload, "m0");
  // These messages matched the plain channel; the pattern subscribed beside it has another unique
  // prefix, so no pattern is set.
  EXPECT_FALSE(sub.sink->batches()[0].messages[0].pattern);

  // A trickle: each message shows on its own, long before a batch would
  // fill, so it is in the sink before the next one is sent.
  for (int i = 0; i < 6; ++i) {
    run(p->publish(ch, "tick" + std::to_string(i)));
    // After tick i the sink holds the 1200 of the burst plus i + 1 ticks, so 1201 for tick0 and
    // 1206 for tick5.
    ASSERT_TRUE(wait_for([&] { return sub.sink->messages() == 1201u + static_cast<std::size_t>(i); },
                         std::chrono::seconds(5)))
        << "tick" << i << " was held back";
  }
  EXPECT_EQ(*sub.sink->batches().back().messages.back().payload, "tick5");

  // The flag is raised without joining, so the wait for the closing notice has a time limit. After
  // the join the count is read again to show that no second notice followed.
  sub.closed->store(true);
  ASSERT_TRUE(wait_for([&] { return sub.sink->closed_records() == 1; }, std::chrono::seconds(5)));
  sub.stop();
  EXPECT_EQ(sub.sink->closed_records(), 1);
  EXPECT_FALSE(sub.sink->batches().back().messages.back().error);
}

TEST(RedisPubSub, PatternMessagesAndAStoppedServer) {
  OwnServer own;
  RedisProvider p(domain::default_connection_config());
  run(p.connect(own.url()));
  Subscription sub(p, {}, {"news.*"});
  // With no channel subscribed there is nothing for NUMSUB to count, so NUMPAT tells when the
  // pattern is in place.
  ASSERT_TRUE(wait_for([&] { return run(p.execute_read("PUBSUB NUMPAT", {})).rows[0][0] == 1; },
                       std::chrono::seconds(5)));
  run(p.execute_command("0", "PUBLISH news.a", {domain::DbValue(domain::DbBytes{'x', 0xFF})}, std::nullopt));
  ASSERT_TRUE(wait_for([&] { return sub.sink->messages() == 1; }, std::chrono::seconds(3)));
  // Copied, not bound by reference into the result: `batches()` returns a temporary that is gone
  // after this statement.
  const auto m = sub.sink->batches()[0].messages[0];
  EXPECT_EQ(m.channel, "news.a");
  EXPECT_EQ(m.pattern, "news.*");
  // The byte 0xFF is not valid UTF-8 and arrives as U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(m.payload, "x\xEF\xBF\xBD");
  EXPECT_EQ(run(p.publish("nobody-listens", "x")), 0);
  own.kill();
  ASSERT_TRUE(wait_for([&] { return sub.sink->closed_records() == 1; }, std::chrono::seconds(3)));
  const auto last = sub.sink->batches().back().messages.back();
  ASSERT_TRUE(last.error);
  // `rfind` with position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(last.error->rfind("Stream ended: ", 0), 0u) << *last.error;
  sub.stop();
  EXPECT_EQ(sub.sink->closed_records(), 1);
}

}  // namespace
}  // namespace korvanest::testing::redis
