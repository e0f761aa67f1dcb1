// A minimal client of the SSH agent protocol: connect to SSH_AUTH_SOCK and
// list identities. Signing is left to libssh, which is handed the same
// agent connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvanest::ssh {

struct AgentIdentity {
  std::string key_blob;
  std::string comment;
};

class AgentConnection {
 public:
  AgentConnection() = default;
  ~AgentConnection();
  AgentConnection(AgentConnection&& other) noexcept;
  AgentConnection& operator=(AgentConnection&& other) noexcept;

  // Connects to the socket named by SSH_AUTH_SOCK; nullopt with `error`.
  static std::optional<AgentConnection> connect(std::string& error);

  // The agent's identities in its own order; nullopt with `error`.
  std::optional<std::vector<AgentIdentity>> list_identities(std::string& error);

  // A new descriptor for the same connection (the caller owns it); -1 on failure.
  int duplicate() const;

 private:
  explicit AgentConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvanest::ssh
