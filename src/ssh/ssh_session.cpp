#include "ssh/ssh_session.hpp"

#include <libssh/server.h>
#include <openssl/crypto.h>  // ssh_send_keepalive, which serves clients as well
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <thread>
#include <vector>

#include "support/os_error.hpp"

namespace korvanest::ssh {
namespace {

constexpr int kPumpRounds = 64;

void init_libssh_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace

struct SessionThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);

  // The thread keeps its own reference and releases it when run() returns,
  // so the loop is never destroyed under itself.
  static std::shared_ptr<SessionThread> start();
};

namespace {

// Session threads still running when the process exits are stopped before
// libssh's own clean-up runs at exit, which must not meet a session in use.
struct LiveThreads {
  std::mutex mutex;
  std::condition_variable idle;
  std::unordered_set<SessionThread*> running;
  // Loops whose thread ended during exit, kept alive on purpose (see start()).
  std::vector<std::shared_ptr<SessionThread>> kept_at_exit;
  bool exiting = false;
};

LiveThreads& live_threads() {
  static auto* live = new LiveThreads;  // never destroyed: threads may outlive static destructors
  return *live;
}

void stop_live_threads_at_exit() {
  auto& live = live_threads();
  std::unique_lock lock(live.mutex);
  if (live.exiting) return;
  live.exiting = true;
  for (auto* t : live.running) t->io.stop();
  live.idle.wait_for(lock, std::chrono::seconds(2), [&] { return live.running.empty(); });
}

}  // namespace

std::shared_ptr<SessionThread> SessionThread::start() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Ours must run before OpenSSL's exit clean-up, which may have been
    // registered after it: OpenSSL also calls it first thing in that clean-up.
    std::atexit(stop_live_threads_at_exit);
    OPENSSL_atexit(stop_live_threads_at_exit);
  });
  auto t = std::make_shared<SessionThread>();
  {
    auto& live = live_threads();
    std::lock_guard lock(live.mutex);
    if (live.exiting) t->io.stop();
    live.running.insert(t.get());
  }
  std::thread([keep = t]() mutable {
    pthread_setname_np(pthread_self(), "ssh-tunnel");
    keep->io.run();
    auto& live = live_threads();
    std::lock_guard lock(live.mutex);
    SessionThread* self = keep.get();
    // At exit nothing more is torn down here: destroying the loop would free
    // sessions while libssh and OpenSSL clean up on the exiting thread.
    if (live.exiting) live.kept_at_exit.push_back(std::move(keep));
    live.running.erase(self);
    live.idle.notify_all();
  }).detach();
  return t;
}

Signal::Signal(const asio::any_io_executor& executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

Task<void> Signal::wait() { (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)); }

void Signal::notify() { timer_.cancel(); }

SshSession::SshSession()
    : thread_(SessionThread::start()),
      strand_(thread_->io.get_executor()),
      watch_(strand_),
      progress_(strand_),
      deadline_timer_(strand_),
      keep_alive_timer_(strand_) {
  init_libssh_once();
  session_ = ssh_new();
  if (session_ == nullptr) throw std::bad_alloc();
  ssh_set_counters(session_, &socket_counter_, &packet_counter_);
  // The tunnel's settings are exactly what it is given: no ssh_config, and
  // libssh's own known-hosts handling stays out (our check runs instead).
  bool process_config = false;
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
}

SshSession::~SshSession() {
  end();
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  ssh_free(session_);
  close_unclaimed_socket();
  thread_->guard.reset();  // the loop ends once nothing is left to run
}

Task<std::optional<std::string>> SshSession::connect(const std::string& host, std::uint16_t port) {
  using asio::ip::tcp;
  ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
  unsigned int port_value = port;
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port_value);

  if (abort_reason_) co_return *abort_reason_;
  tcp::resolver resolver(strand_);
  resolving_ = &resolver;
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::experimental::as_tuple(asio::use_awaitable));
  resolving_ = nullptr;
  if (abort_reason_) co_return *abort_reason_;
  if (resolve_ec) co_return resolve_ec.message();
  tcp::socket socket(strand_);
  connecting_ = &socket;
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::experimental::as_tuple(asio::use_awaitable));
  connecting_ = nullptr;
  if (abort_reason_) co_return *abort_reason_;
  if (connect_ec) co_return connect_ec.message();
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  // libssh owns the socket; the pump watches a duplicate, so that libssh
  // closing its descriptor can never disturb the runtime's registration.
  socket_t fd = socket.release();
  ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
  given_fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0) given_inode_ = {st.st_dev, st.st_ino};
  const int watched = ::dup(fd);
  if (watched < 0) {
    const int err = errno;
    ::close(fd);
    socket_t none = SSH_INVALID_SOCKET;
    ssh_options_set(session_, SSH_OPTIONS_FD, &none);
    co_return os_error_text(err);
  }
  watch_.assign(watched);
  ssh_set_blocking(session_, 0);

  while (true) {
    const int rc = ssh_connect(session_);
    if (rc == SSH_OK) co_return std::nullopt;
    if (rc == SSH_ERROR) co_return std::string(ssh_get_error(session_));
    try {
      co_await wait_socket();
    } catch (const SessionAborted& e) {
      co_return std::string(e.what());
    }
  }
}

Task<void> SshSession::wait_socket() {
  if (abort_reason_) throw SessionAborted(*abort_reason_);
  const bool want_write = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
  // A descriptor wait re-checks readiness when it is armed, so nothing that
  // arrived before this call is missed.
  (void)co_await watch_.async_wait(want_write ? asio::posix::descriptor_base::wait_write
                                              : asio::posix::descriptor_base::wait_read,
                                   asio::experimental::as_tuple(asio::use_awaitable));
  if (abort_reason_) throw SessionAborted(*abort_reason_);
}

void SshSession::abort(std::string reason) {
  asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
    self->do_abort(std::move(reason));
  });
}

void SshSession::do_abort(std::string reason) {
  if (abort_reason_ || started_) return;  // a running session is ended by close()
  abort_reason_ = std::move(reason);
  deadline_timer_.cancel();
  asio::error_code ignored;
  if (resolving_ != nullptr) resolving_->cancel();
  if (connecting_ != nullptr) connecting_->close(ignored);
  watch_.cancel(ignored);
}

void SshSession::set_deadline(std::chrono::steady_clock::duration bound, std::string reason) {
  deadline_timer_.expires_after(bound);
  deadline_timer_.async_wait([self = shared_from_this(), reason = std::move(reason)](const asio::error_code& ec) mutable {
    if (!ec) self->do_abort(std::move(reason));
  });
}

void SshSession::clear_deadline() { deadline_timer_.cancel(); }

Task<bool> SshSession::round_trip(std::chrono::steady_clock::duration bound) {
  if (ended_ || !started_) co_return false;
  const auto before = packet_counter_.in_packets;
  send_keep_alive();
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(strand_, bound);
  timer.async_wait([expired, self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    *expired = true;
    self->progress_.notify();
  });
  while (!ended_ && !*expired && packet_counter_.in_packets == before) co_await progress_.wait();
  const bool answered = !ended_ && packet_counter_.in_packets != before;
  timer.cancel();
  co_return answered;
}

void SshSession::start(std::uint32_t keep_alive_seconds) {
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) {
    end();
    return;
  }
  started_ = true;
  seen_packets_ = packet_counter_.in_packets;
  last_activity_ = std::chrono::steady_clock::now();
  if (keep_alive_seconds > 0) {
    keep_alive_interval_ = std::chrono::seconds(keep_alive_seconds);
    schedule_keep_alive(last_activity_ + keep_alive_interval_);
  }
  arm();
}

void SshSession::arm() {
  if (ended_ || !started_) return;
  if (!read_wait_) {
    read_wait_ = true;
    watch_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
      self->read_wait_ = false;
      if (ec) return;
      self->pump();
      self->arm();
    });
  }
  if (!write_wait_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) {
    write_wait_ = true;
    watch_.async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
      self->write_wait_ = false;
      if (ec) return;
      self->pump();
      self->arm();
    });
  }
}

void SshSession::pump() {
  if (ended_) return;
  // Drain what the socket holds (bounded, so other work on the strand gets
  // its turn; the re-armed wait fires at once when more is ready).
  for (int round = 0; round < kPumpRounds; ++round) {
    const auto before = socket_counter_.in_bytes + socket_counter_.out_bytes;
    if (ssh_event_dopoll(event_, 0) == SSH_ERROR) break;
    if (socket_counter_.in_bytes + socket_counter_.out_bytes == before) break;
  }
  note_traffic();
}

void SshSession::note_traffic() {
  if (packet_counter_.in_packets != seen_packets_) {
    seen_packets_ = packet_counter_.in_packets;
    last_activity_ = std::chrono::steady_clock::now();
    keep_alive_count_ = 0;
    progress_.notify();
    for (auto* observer : observers_) observer->on_session_progress();
  }
  if (ssh_is_connected(session_) == 0 || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) end();
}

void SshSession::after_call() {
  if (!started_ || ended_) return;
  note_traffic();
  arm();
}

Task<void> SshSession::wait_progress() {
  if (ended_) co_return;
  co_await progress_.wait();
}

void SshSession::schedule_keep_alive(std::chrono::steady_clock::time_point at) {
  keep_alive_timer_.expires_at(at);
  keep_alive_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) { self->on_keep_alive(ec); });
}

void SshSession::on_keep_alive(const asio::error_code& ec) {
  if (ec || ended_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto due = last_activity_ + keep_alive_interval_;
  if (now < due) {
    schedule_keep_alive(due);
    return;
  }
  if (keep_alive_count_ >= 3) {
    end();  // keep-alive time-out
    return;
  }
  ++keep_alive_count_;
  send_keep_alive();
  if (ended_) return;
  last_activity_ = now;  // the interval restarts on every keep-alive sent
  schedule_keep_alive(now + keep_alive_interval_);
}

void SshSession::send_keep_alive() {
  // libssh keeps one keep-alive request outstanding and, on the next call,
  // only collects its answer; a second call then sends the new request.
  const auto before = packet_counter_.out_packets;
  ssh_send_keepalive(session_);
  if (packet_counter_.out_packets == before) ssh_send_keepalive(session_);
  after_call();
}

void SshSession::end() {
  if (ended_) return;
  ended_ = true;
  keep_alive_timer_.cancel();
  deadline_timer_.cancel();
  // Observers let go of their channels first: disconnecting frees them.
  const std::vector<SessionObserver*> observers(observers_.begin(), observers_.end());
  for (auto* observer : observers) {
    if (observers_.count(observer) != 0) observer->on_session_end();
  }
  if (ssh_is_connected(session_) != 0) ssh_disconnect(session_);
  asio::error_code ignored;
  watch_.close(ignored);
  progress_.notify();
}

void SshSession::close() { end(); }

// libssh closes the socket it was given only once the session got as far as
// connected; a handshake that was aborted or timed out leaves it open. It is
// ours to close then, if the descriptor still is that very socket.
void SshSession::close_unclaimed_socket() {
  if (given_fd_ < 0) return;
  struct stat st {};
  if (::fstat(given_fd_, &st) == 0 && given_inode_ && st.st_dev == given_inode_->first &&
      st.st_ino == given_inode_->second) {
    ::close(given_fd_);
  }
  given_fd_ = -1;
}

}  // namespace korvanest::ssh
