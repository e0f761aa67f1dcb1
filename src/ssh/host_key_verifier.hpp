// Host-key decision for a tunnel session: known keys pass silently, a
// changed key is refused without asking, an unknown key goes to the trust
// prompt and, when trusted, is recorded in known_hosts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ssh/known_hosts.hpp"
#include "ssh/ssh_key.hpp"
#include "support/runtime.hpp"

namespace korvanest::ssh {

// Asks the user whether to trust an unknown host key: (SSH host, SSH port,
// fingerprint) -> true when trusted. An empty function means no prompt.
using HostKeyTrustPrompt = std::function<Task<bool>(std::string host, std::uint16_t port, std::string fingerprint)>;

// Written by the host-key check, taken once by the tunnel opening.
class HostKeyRejection {
 public:
  void store(std::string message) {
    std::lock_guard lock(mutex_);
    message_ = std::move(message);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(message_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> message_;
};

struct SshTunnelHandler {
  std::string ssh_host;
  std::uint16_t ssh_port = 22;
  std::shared_ptr<HostKeyRejection> host_key_rejection = std::make_shared<HostKeyRejection>();
  HostKeyTrustPrompt trust_prompt;
};

enum class HostKeyStatus { Known, Changed, Unknown };

// Walks the recorded keys in file order: a same-type key that differs means
// changed (at once), a same-type equal key means known.
HostKeyStatus classify_host_key(const std::vector<RecordedHostKey>& recorded, ssh_key server_key);

// The host-key callback: true to accept. On refusal the reason is left in
// the handler's rejection slot. `handler` and `server_key` must outlive the
// returned task.
Task<bool> verify_ssh_host_key(const SshTunnelHandler& handler, ssh_key server_key);

}  // namespace korvanest::ssh
