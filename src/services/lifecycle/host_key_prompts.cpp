#include "services/lifecycle/host_key_prompts.hpp"

#include <atomic>
#include <mutex>

#include "support/async_event.hpp"
#include "support/deadline.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::lifecycle {

// One waiting request: the answer is written before the event fires, and
// only the first answer counts. The asker waits on its session's own event
// loop, which ends with the session: an answer from another thread
// completes the waiter into that loop under `firing`, and the asker closes
// the request under it too before it goes on, so that the session cannot
// end (and its loop go) while an answer is still handing the waiter over.
struct HostKeyPrompts::Request {
  AsyncEvent answered;
  std::atomic<bool> trusted{false};
  std::mutex firing;
  void answer(bool value) {
    std::lock_guard lock(firing);
    if (answered.is_set()) return;
    trusted.store(value);
    answered.set();
  }
  void close() {
    std::lock_guard lock(firing);
    answered.set();
  }
};

namespace {

using PendingMap = ConcurrentMap<std::string, std::shared_ptr<HostKeyPrompts::Request>>;

Task<bool> wait_for_answer(std::shared_ptr<HostKeyPrompts::Request> request) {
  auto waiting = request->answered.wait();
  co_await std::move(waiting);
  co_return request->trusted.load();
}

Task<bool> request_ssh_host_key_trust(std::shared_ptr<domain::EventEmitter> emitter,
                                      std::shared_ptr<PendingMap> pending, std::chrono::milliseconds timeout,
                                      std::string host, std::uint16_t port, std::string fingerprint) {
  const std::string request_id = new_uuid_string();
  auto request = std::make_shared<HostKeyPrompts::Request>();
  pending->insert_or_assign(request_id, request);

  bool trusted = false;
  domain::json payload = domain::json::object();
  payload["requestId"] = request_id;
  payload["host"] = host;
  payload["port"] = port;
  payload["fingerprint"] = fingerprint;
  if (emitter && emitter->emit_json_event("ssh-host-key-prompt", payload)) {
    auto waiting = wait_for_answer(request);
    std::shared_ptr<const void> keep_alive = request;
    auto bounded = with_deadline<bool>(timeout, std::move(waiting), std::move(keep_alive));
    const std::optional<bool> answer = co_await std::move(bounded);
    trusted = answer.value_or(false);
  }
  pending->remove(request_id);
  // Lets an abandoned waiter finish; a late answer finds no entry, or the
  // request closed.
  request->close();
  co_return trusted;
}

}  // namespace

HostKeyPrompts::HostKeyPrompts(std::shared_ptr<domain::EventEmitter> emitter, std::chrono::milliseconds timeout)
    : emitter_(std::move(emitter)), timeout_(timeout), pending_(std::make_shared<PendingMap>()) {}

korvanest::ssh::HostKeyTrustPrompt HostKeyPrompts::make_prompt() {
  return [emitter = emitter_, pending = pending_, timeout = timeout_](std::string host, std::uint16_t port,
                                                                        std::string fingerprint) -> Task<bool> {
    // Not a coroutine itself: the task owns copies of everything it uses.
    return request_ssh_host_key_trust(emitter, pending, timeout, std::move(host), port, std::move(fingerprint));
  };
}

void HostKeyPrompts::respond(const std::string& request_id, bool trusted) {
  auto request = pending_->remove(request_id);
  if (request && *request) (*request)->answer(trusted);
}

}  // namespace korvanest::services::lifecycle
