// The SSH host-key trust prompt: an unknown server key is put to the user
// with the "ssh-host-key-prompt" event ({requestId, host, port, fingerprint})
// and the answer comes back through ssh_host_key_respond. A request waits at
// most the prompt time-out (90 s); no answer, an emitter that does not
// deliver, or a dropped request all count as "not trusted".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "domain/events.hpp"
#include "ssh/host_key_verifier.hpp"
#include "support/concurrent_map.hpp"

namespace korvanest::services::lifecycle {

inline constexpr std::chrono::milliseconds kHostKeyPromptTimeout{90000};

class HostKeyPrompts {
 public:
  HostKeyPrompts(std::shared_ptr<domain::EventEmitter> emitter, std::chrono::milliseconds timeout);

  // A prompt for one connect or test; it shares this object's pending map.
  korvanest::ssh::HostKeyTrustPrompt make_prompt();

  // Delivers the answer of a waiting request and removes it; an unknown,
  // expired or already answered id does nothing.
  void respond(const std::string& request_id, bool trusted);

  std::size_t pending() const { return pending_->size(); }

  struct Request;

 private:
  std::shared_ptr<domain::EventEmitter> emitter_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<ConcurrentMap<std::string, std::shared_ptr<Request>>> pending_;
};

}  // namespace korvanest::services::lifecycle
