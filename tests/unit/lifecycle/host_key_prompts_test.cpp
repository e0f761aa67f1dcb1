#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <mutex>
#include <thread>

#include "runtime_quiesce.hpp"
#include "services/lifecycle/host_key_prompts.hpp"

namespace lifecycle = korvanest::services::lifecycle;
using korvanest::domain::json;

namespace {

// Records named events; answers "delivered" unless told otherwise.
struct RecordingEmitter : korvanest::domain::EventEmitter {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  bool deliver = true;
  bool emit_app_event(korvanest::domain::AppEvent) override { return true; }
  bool emit_json_event(std::string_view name, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
    return deliver;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  json payload(std::size_t i) {
    std::lock_guard lock(mutex);
    return events.at(i).second;
  }
};

std::future<bool> ask(lifecycle::HostKeyPrompts& prompts, std::string host, std::uint16_t port) {
  auto prompt = prompts.make_prompt();
  return asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()),
                        prompt(std::move(host), port, "SHA256:abc"), asio::use_future);
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

TEST(HostKeyPrompt, SendsTheEventAndDeliversEachAnswerToItsOwnRequest) {
  auto emitter = std::make_shared<RecordingEmitter>();
  lifecycle::HostKeyPrompts prompts(emitter, std::chrono::seconds(30));
  auto first = ask(prompts, "bastion-a", 22);
  auto second = ask(prompts, "bastion-b", 2222);
  ASSERT_TRUE(wait_until([&] { return emitter->count() == 2 && prompts.pending() == 2; }));

  std::map<std::string, std::string> id_of_host;
  for (std::size_t i = 0; i < 2; ++i) {
    const json p = emitter->payload(i);
    EXPECT_EQ(emitter->events[i].first, "ssh-host-key-prompt");
    std::vector<std::string> keys;
    for (const auto& item : p.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "host", "port", "fingerprint"}));
    EXPECT_EQ(p["requestId"].get<std::string>().size(), 36u);
    EXPECT_EQ(p["fingerprint"], "SHA256:abc");
    id_of_host[p["host"]] = p["requestId"];
  }
  EXPECT_EQ(emitter->payload(0)["host"] == "bastion-a" ? emitter->payload(0)["port"] : emitter->payload(1)["port"], 22);

  prompts.respond(id_of_host["bastion-b"], false);
  prompts.respond(id_of_host["bastion-a"], true);
  prompts.respond(id_of_host["bastion-a"], false);  // already answered: ignored
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(prompts.pending(), 0u);
}

TEST(HostKeyPrompt, NoAnswerInTimeOrAnEventNotDeliveredIsARefusal) {
  auto emitter = std::make_shared<RecordingEmitter>();
  lifecycle::HostKeyPrompts prompts(emitter, std::chrono::milliseconds(200));
  auto unanswered = ask(prompts, "h", 22);
  EXPECT_FALSE(unanswered.get());
  EXPECT_EQ(prompts.pending(), 0u);
  prompts.respond(emitter->payload(0)["requestId"], true);  // late: no effect

  emitter->deliver = false;
  lifecycle::HostKeyPrompts refusing(emitter, std::chrono::seconds(30));
  EXPECT_FALSE(ask(refusing, "h", 22).get());
  EXPECT_EQ(refusing.pending(), 0u);

  lifecycle::HostKeyPrompts without_emitter(nullptr, std::chrono::seconds(30));
  EXPECT_FALSE(ask(without_emitter, "h", 22).get());
}
