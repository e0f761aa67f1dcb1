// One SSH client session in non-blocking mode, driven by the Asio runtime.
//
// libssh sessions are not thread-safe, so everything that touches the
// session (opening, authentication, channel calls, the pump, keep-alives)
// runs on the session's executor ("strand"), a loop with one thread. The pump waits for the session socket with
// Asio and lets libssh read, decrypt and dispatch whatever arrived; channel
// owners are woken through libssh's channel callbacks and the observers
// registered here.
//
// Each session runs on an I/O thread of its own: one thread moves all of a
// tunnel's bytes (decrypting, encrypting, relaying) without handing work
// between runtime threads, which on a bulk transfer costs more than the
// transfer itself. Coroutines of other executors await it normally.
//
// Lifetime: the object lives while anything refers to it (handlers hold
// shared pointers); close() ends the SSH connection at once. The I/O thread
// ends by itself once the session is gone and its last handler has run.
#pragma once

#include <libssh/libssh.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "support/runtime.hpp"

namespace korvanest::ssh {

// A wake-up point for coroutines on one strand: wait() suspends until the
// next notify(). Waiters re-check their condition after waking.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor);
  Task<void> wait();
  void notify();

 private:
  asio::steady_timer timer_;
};

// Told when packets have been processed (they may have changed any channel's
// window) and when the session has ended (lost or closed). Observers must not
// add or remove observers from these calls.
class SessionObserver {
 public:
  virtual void on_session_progress() = 0;
  virtual void on_session_end() = 0;

 protected:
  ~SessionObserver() = default;
};

// Thrown by the waits of an opening that abort() or its deadline ended.
class SessionAborted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The event loop and thread behind one session (see above).
struct SessionThread;

class SshSession : public std::enable_shared_from_this<SshSession> {
 public:
  // The session's own single-threaded loop serialises everything on it, so
  // its plain executor serves as the strand. (Unlike a strand object, a copy
  // of it may safely outlive the loop.)
  using Strand = asio::any_io_executor;

  SshSession();
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  const Strand& strand() const noexcept { return strand_; }
  ssh_session handle() const noexcept { return session_; }

  // --- opening (on the strand) ---
  // Opens TCP to host:port (every resolved address in turn), then runs the
  // SSH handshake up to the encrypted transport. Returns the error text on
  // failure.
  Task<std::optional<std::string>> connect(const std::string& host, std::uint16_t port);
  // Suspends until the socket is ready in the direction libssh waits for.
  // Throws SessionAborted once abort() or the deadline has struck.
  Task<void> wait_socket();
  // Any thread: ends the opening (resolution, TCP connect, handshake,
  // authentication) at its next wait with `reason`. Idempotent.
  void abort(std::string reason);
  // On the strand: abort(reason) once `bound` has passed; a new call
  // replaces the previous deadline, clear_deadline() drops it.
  void set_deadline(std::chrono::steady_clock::duration bound, std::string reason);
  void clear_deadline();
  // Ends the opening: the pump takes over the socket; keep_alive_seconds 0
  // sends no keep-alives.
  void start(std::uint32_t keep_alive_seconds);

  // --- running (on the strand) ---
  bool alive() const noexcept { return !ended_; }
  // Call after any libssh call made outside the pump: it may have read
  // packets or left output queued.
  void after_call();
  // Suspends until packets were processed or the session ended.
  Task<void> wait_progress();
  void add_observer(SessionObserver* observer) { observers_.insert(observer); }
  void remove_observer(SessionObserver* observer) { observers_.erase(observer); }
  // Disconnects and wakes every waiter; idempotent.
  void close();
  // On the strand: sends a keep-alive and waits up to `bound` for any packet
  // from the server; false when none came or the session is gone.
  Task<bool> round_trip(std::chrono::steady_clock::duration bound);

 private:
  void arm();
  void pump();
  void note_traffic();
  void end();
  void schedule_keep_alive(std::chrono::steady_clock::time_point at);
  void on_keep_alive(const asio::error_code& ec);
  void send_keep_alive();
  void do_abort(std::string reason);
  void close_unclaimed_socket();

  std::shared_ptr<SessionThread> thread_;
  Strand strand_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  asio::posix::stream_descriptor watch_;
  ssh_counter_struct socket_counter_{};
  ssh_counter_struct packet_counter_{};
  std::uint64_t seen_packets_ = 0;
  bool started_ = false;
  std::atomic<bool> ended_{false};
  bool read_wait_ = false;
  bool write_wait_ = false;
  Signal progress_;
  std::unordered_set<SessionObserver*> observers_;

  // Opening: what abort() must cancel, and why it struck.
  std::optional<std::string> abort_reason_;
  asio::steady_timer deadline_timer_;
  asio::ip::tcp::resolver* resolving_ = nullptr;
  asio::ip::tcp::socket* connecting_ = nullptr;
  // The TCP socket handed to libssh, to close it when libssh did not.
  int given_fd_ = -1;
  std::optional<std::pair<unsigned long, unsigned long>> given_inode_;

  // Keep-alive: a request goes out after each interval without traffic from
  // the server; the fourth one in a row ends the session instead.
  asio::steady_timer keep_alive_timer_;
  std::chrono::steady_clock::duration keep_alive_interval_{};
  std::chrono::steady_clock::time_point last_activity_{};
  unsigned keep_alive_count_ = 0;
};

}  // namespace korvanest::ssh
