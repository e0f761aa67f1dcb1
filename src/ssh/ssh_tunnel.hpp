// An SSH tunnel: one SSH session, one listening socket on 127.0.0.1 with a
// port the system picks, and one direct-tcpip channel per accepted local
// connection. The database driver is pointed at 127.0.0.1 and the port.
//
// Dropping (or release()) the tunnel closes the listening socket at once and
// gives up the tunnel's share of the session; forwardings already running
// keep their own shares and finish on their own. The SSH connection closes
// when the last share is gone. A tunnel never re-opens a lost session.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/host_key_verifier.hpp"
#include "ssh/ssh_error.hpp"
#include "ssh/ssh_tunnel_options.hpp"
#include "support/runtime.hpp"

namespace korvanest::ssh {

class SessionLease;
class SshSession;
class TunnelListener;

// Lets another task end a tunnel that is still opening (a disconnect, a
// cancelled connection test): the opening fails at its next wait with
// kTunnelOpeningCancelled. Any thread; aborting before the opening has begun
// makes it fail at once. No effect on a tunnel that is open.
class TunnelOpening {
 public:
  void abort();
  bool aborted() const;
  void attach(const std::shared_ptr<SshSession>& session);

 private:
  mutable std::mutex mutex_;
  bool aborted_ = false;
  std::weak_ptr<SshSession> session_;
};

inline constexpr const char* kTunnelOpeningCancelled = "the connection attempt was cancelled";

class SshTunnel {
 public:
  SshTunnel() = default;
  SshTunnel(asio::ip::tcp::endpoint local, std::shared_ptr<TunnelListener> listener,
            std::shared_ptr<SessionLease> session);
  SshTunnel(SshTunnel&&) noexcept;
  SshTunnel& operator=(SshTunnel&&) noexcept;
  ~SshTunnel();

  const asio::ip::tcp::endpoint& local_address() const noexcept { return local_; }
  std::string local_host() const { return local_.address().to_string(); }
  std::uint16_t local_port() const noexcept { return local_.port(); }

  // Whether the SSH session is still up (false once lost or closed).
  bool session_alive() const;
  // Whether the listener still accepts (false once it stopped on an error
  // or was released). A stopped listener keeps its port until release.
  bool listener_running() const;
  // Accepts that failed on a passing error and were retried.
  std::size_t transient_accept_failures() const;
  std::size_t open_channels() const;
  // A keep-alive answered by the SSH server within `bound`.
  Task<bool> probe(std::chrono::milliseconds bound) const;

  // Same as dropping the tunnel; safe on an empty or released tunnel.
  void release();

 private:
  asio::ip::tcp::endpoint local_;
  std::shared_ptr<TunnelListener> listener_;
  std::shared_ptr<SessionLease> session_;
};

// Connects, checks the host key, authenticates and starts listening.
// Throws AppError SSH_001 (see the messages in the source and in ssh_auth).
// The connect with its handshake, and the authentication, are each bounded
// by options.connect_timeout; `opening` may abort either.
Task<SshTunnel> open_ssh_tunnel(SshTunnelOptions options, std::string target_host, std::uint16_t target_port,
                                HostKeyTrustPrompt trust_prompt = {},
                                std::shared_ptr<TunnelOpening> opening = nullptr);

}  // namespace korvanest::ssh
