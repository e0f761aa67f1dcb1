#include "ssh/ssh_tunnel.hpp"

#include <libssh/callbacks.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "ssh/pg_password_guard.hpp"
#include "ssh/ssh_auth.hpp"
#include "ssh/ssh_session.hpp"
#include "support/os_error.hpp"

namespace korvanest::ssh {

using asio::ip::tcp;

// One share of the session. The last share to go closes the session (on
// its strand); forwardings hold shares of their own.
class SessionLease {
 public:
  explicit SessionLease(std::shared_ptr<SshSession> session) : session_(std::move(session)) {}
  ~SessionLease() {
    asio::post(session_->strand(), [session = session_] { session->close(); });
  }
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;

  const std::shared_ptr<SshSession>& session() const noexcept { return session_; }

 private:
  std::shared_ptr<SshSession> session_;
};

namespace {

constexpr std::size_t kUpstreamBuffer = 65536;
constexpr uint32_t kDownstreamWindow = 2 * 1024 * 1024;

// One accepted local connection and its direct-tcpip channel. Lives on the
// session's strand; kept alive by its two relay coroutines.
class Forward final : public SessionObserver, public std::enable_shared_from_this<Forward> {
 public:
  // `slot` counts the forwarding among the tunnel's open channels until the
  // forwarding is gone.
  Forward(std::shared_ptr<SessionLease> share, tcp::socket local, std::shared_ptr<void> slot, bool guard_password)
      : share_(std::move(share)),
        session_(share_->session()),
        local_(std::move(local)),
        readable_(session_->strand()),
        writable_(session_->strand()),
        upstream_(new char[kUpstreamBuffer]),
        slot_(std::move(slot)) {
    if (guard_password) guard_ = std::make_unique<PgPasswordGuard>();
  }

  ~Forward() {
    session_->remove_observer(this);
    release_channel();
  }

  Task<bool> open(const std::string& host, std::uint16_t port);
  static Task<void> relay_down(std::shared_ptr<Forward> self);
  static Task<void> relay_up(std::shared_ptr<Forward> self);
  void finish();
  // libssh frees every channel when the session disconnects, so ours goes
  // now, before that happens.
  void on_session_end() override {
    finish();
    release_channel();
  }
  // libssh reports a grown remote window through no callback of its own, so
  // a writer waiting for window space re-tries after any incoming packet.
  void on_session_progress() override {
    if (waiting_for_window_) writable_.notify();
  }
  const SshSession::Strand& strand() const noexcept { return session_->strand(); }

 private:
  void release_channel() {
    if (channel_ == nullptr) return;
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    ssh_channel_free(channel_);
    channel_ = nullptr;
  }

  static int on_data(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* user) {
    if (is_stderr) return static_cast<int>(len);  // extended data is dropped
    // Left in libssh's buffer: reading it later is what reopens the window.
    static_cast<Forward*>(user)->readable_.notify();
    return 0;
  }
  static void on_eof(ssh_session, ssh_channel, void* user) { static_cast<Forward*>(user)->readable_.notify(); }
  static void on_close(ssh_session, ssh_channel, void* user) {
    auto* self = static_cast<Forward*>(user);
    self->readable_.notify();
    self->writable_.notify();
  }

  std::shared_ptr<SessionLease> share_;  // released last
  std::shared_ptr<SshSession> session_;
  tcp::socket local_;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  Signal readable_;
  Signal writable_;
  bool done_ = false;
  bool waiting_for_window_ = false;
  std::unique_ptr<char[]> upstream_;
  std::unique_ptr<char[]> downstream_;
  std::unique_ptr<PgPasswordGuard> guard_;  // watches PostgreSQL targets only
  std::shared_ptr<void> slot_;
};

Task<bool> Forward::open(const std::string& host, std::uint16_t port) {
  asio::error_code ec;
  const auto peer = local_.remote_endpoint(ec);
  if (ec || !session_->alive()) co_return false;
  const std::string peer_ip = peer.address().to_string();
  local_.set_option(tcp::no_delay(true), ec);

  channel_ = ssh_channel_new(session_->handle());
  if (channel_ == nullptr) co_return false;
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &Forward::on_data;
  callbacks_.channel_eof_function = &Forward::on_eof;
  callbacks_.channel_close_function = &Forward::on_close;
  ssh_callbacks_init(&callbacks_);
  ssh_set_channel_callbacks(channel_, &callbacks_);
  session_->add_observer(this);

  while (!done_ && session_->alive()) {
    const int rc = ssh_channel_open_forward(channel_, host.c_str(), port, peer_ip.c_str(), peer.port());
    session_->after_call();
    if (rc == SSH_OK) co_return true;
    if (rc == SSH_ERROR) co_return false;
    co_await session_->wait_progress();
  }
  co_return false;
}

// Server to local: copy out what libssh holds, all of it, and only when the
// previous write to the local socket has finished. Reading is what lets
// libssh re-open the window, so a slow local reader bounds what is buffered.
Task<void> Forward::relay_down(std::shared_ptr<Forward> self) {
  while (!self->done_) {
    int available = ssh_channel_poll(self->channel_, 0);
    if (available > 0) {
      // Asking for a whole window's worth lets libssh offer the server a
      // window that large (its own default is smaller); only what arrived
      // is copied, so untouched pages of the buffer cost nothing.
      if (!self->downstream_) self->downstream_.reset(new char[kDownstreamWindow]);
      available = ssh_channel_read_timeout(self->channel_, self->downstream_.get(), kDownstreamWindow, 0, 0);
    }
    self->session_->after_call();
    if (self->done_) break;  // the session ended meanwhile (the channel is gone)
    if (available > 0 && self->guard_ && self->guard_->watching()) {
      auto verdict = self->guard_->filter_server(
          std::string_view(self->downstream_.get(), static_cast<std::size_t>(available)));
      if (!verdict.pass.empty()) {
        auto [ec, written] = co_await asio::async_write(self->local_, asio::buffer(verdict.pass),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      if (verdict.refuse) break;
      continue;
    }
    if (available > 0) {
      auto [ec, written] = co_await asio::async_write(
          self->local_, asio::buffer(self->downstream_.get(), static_cast<std::size_t>(available)),
          asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      continue;
    }
    if (available == SSH_AGAIN) available = 0;
    if (available < 0) break;  // end of file from the server, or an error
    if (ssh_channel_is_eof(self->channel_) != 0 || ssh_channel_is_closed(self->channel_) != 0 ||
        !self->session_->alive()) {
      break;
    }
    co_await self->readable_.wait();
  }
  self->finish();
}

// Local to server through one 64 KiB buffer; the channel write takes what
// the remote window allows and the rest waits for a window adjustment.
Task<void> Forward::relay_up(std::shared_ptr<Forward> self) {
  char* buffer = self->upstream_.get();
  while (!self->done_) {
    auto [ec, n] = co_await self->local_.async_read_some(asio::buffer(buffer, kUpstreamBuffer),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
    if (self->done_) co_return;
    if (ec == asio::error::eof) {
      // The driver closed its side: pass the end on and keep relaying down.
      ssh_channel_send_eof(self->channel_);
      self->session_->after_call();
      co_return;
    }
    if (ec) break;
    if (self->guard_ && self->guard_->watching()) self->guard_->observe_client(std::string_view(buffer, n));
    std::size_t sent = 0;
    bool failed = false;
    while (sent < n && !failed) {
      if (self->done_ || !self->session_->alive()) {
        failed = true;
        break;
      }
      const int w = ssh_channel_write(self->channel_, buffer + sent, static_cast<uint32_t>(n - sent));
      self->session_->after_call();
      if (w < 0) {
        failed = true;
        break;
      }
      sent += static_cast<std::size_t>(w);
      if (sent < n) {
        self->waiting_for_window_ = true;
        co_await self->writable_.wait();
        self->waiting_for_window_ = false;
      }
    }
    if (failed) break;
  }
  self->finish();
}

void Forward::finish() {
  if (done_) return;
  done_ = true;
  asio::error_code ignored;
  local_.close(ignored);
  readable_.notify();
  writable_.notify();
}

Task<void> forward_tunnel_connection(std::shared_ptr<SessionLease> share, tcp::socket local, std::string host,
                                     std::uint16_t port, std::shared_ptr<void> slot, bool guard_password) {
  auto forward = std::make_shared<Forward>(std::move(share), std::move(local), std::move(slot), guard_password);
  if (!co_await forward->open(host, port)) {
    forward->finish();
    co_return;
  }
  asio::co_spawn(forward->strand(), Forward::relay_up(forward), asio::detached);
  co_await Forward::relay_down(forward);
}

bool is_transient_accept_error(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

constexpr std::chrono::milliseconds kFirstAcceptBackoff{20};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

}  // namespace

// Accepts local connections and hands each to its own forwarding task. It
// shares the session's loop, but its handler only starts that task, so an
// accept waits at most for one short forwarding step.
//
// The listening socket stays open until the tunnel is released, whatever
// happens: a port given up could be bound by another local user, and a
// driver still pointed at it would hand that user its password. Errors that
// pass (out of descriptors or buffers, an aborted connection) are retried
// after a growing pause; any other error stops accepting for good, which the
// owner sees as a finished listener and answers with a new tunnel.
class TunnelListener : public std::enable_shared_from_this<TunnelListener> {
 public:
  TunnelListener(tcp::acceptor acceptor, std::shared_ptr<SessionLease> share, std::string host, std::uint16_t port,
                 std::size_t max_channels, bool guard_password)
      : acceptor_(std::move(acceptor)),
        backoff_timer_(share->session()->strand()),
        share_(std::move(share)),
        host_(std::move(host)),
        port_(port),
        max_channels_(max_channels),
        guard_password_(guard_password) {}

  void start() {
    std::lock_guard lock(mutex_);
    if (!acceptor_.is_open() || !share_) return;
    acceptor_.async_accept(share_->session()->strand(),
                           [self = shared_from_this()](const asio::error_code& ec, tcp::socket socket) {
                             self->on_accept(ec, std::move(socket));
                           });
  }

  // Closes the listening socket now (any thread) and gives up the share.
  void stop() {
    std::shared_ptr<SessionLease> share;
    {
      std::lock_guard lock(mutex_);
      asio::error_code ignored;
      acceptor_.close(ignored);
      share = std::move(share_);
    }
    running_.store(false);
    if (share) asio::post(share->session()->strand(), [self = shared_from_this()] { self->backoff_timer_.cancel(); });
  }

  bool running() const noexcept { return running_.load(); }
  std::size_t transient_failures() const noexcept { return transient_failures_.load(); }
  std::size_t open_channels() const noexcept { return open_channels_->load(); }

 private:
  void on_accept(const asio::error_code& ec, tcp::socket socket) {
    std::shared_ptr<SessionLease> share;
    {
      std::lock_guard lock(mutex_);
      share = share_;
    }
    if (!share || ec == asio::error::operation_aborted) {
      stop();  // released
      return;
    }
    if (ec) {
      if (is_transient_accept_error(ec)) {
        ++transient_failures_;
        retry_later();
      } else {
        running_.store(false);  // the port stays held until the tunnel is released
      }
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    if (open_channels_->load() >= max_channels_) {
      asio::error_code ignored;
      socket.close(ignored);  // over the bound: refused at once, nothing opened
    } else {
      ++*open_channels_;
      std::shared_ptr<void> slot(nullptr, [count = open_channels_](void*) { --*count; });
      const auto& strand = share->session()->strand();
      asio::co_spawn(strand,
                     forward_tunnel_connection(std::move(share), std::move(socket), host_, port_, std::move(slot),
                                               guard_password_),
                     asio::detached);
    }
    start();
  }

  // The pending connection stays in the backlog meanwhile.
  void retry_later() {
    backoff_ = backoff_.count() == 0 ? kFirstAcceptBackoff : std::min(backoff_ * 2, kMaxAcceptBackoff);
    backoff_timer_.expires_after(backoff_);
    backoff_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->start();
    });
  }

  std::mutex mutex_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_timer_;  // on the strand
  std::chrono::milliseconds backoff_{0};
  std::shared_ptr<SessionLease> share_;
  std::string host_;
  std::uint16_t port_;
  std::size_t max_channels_;
  bool guard_password_;
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> transient_failures_{0};
  std::shared_ptr<std::atomic<std::size_t>> open_channels_ = std::make_shared<std::atomic<std::size_t>>(0);
};

SshTunnel::SshTunnel(tcp::endpoint local, std::shared_ptr<TunnelListener> listener,
                     std::shared_ptr<SessionLease> session)
    : local_(local), listener_(std::move(listener)), session_(std::move(session)) {}

SshTunnel::SshTunnel(SshTunnel&&) noexcept = default;

SshTunnel& SshTunnel::operator=(SshTunnel&& other) noexcept {
  if (this != &other) {
    release();
    local_ = other.local_;
    listener_ = std::move(other.listener_);
    session_ = std::move(other.session_);
  }
  return *this;
}

SshTunnel::~SshTunnel() { release(); }

bool SshTunnel::session_alive() const { return session_ && session_->session()->alive(); }

bool SshTunnel::listener_running() const { return listener_ && listener_->running(); }

std::size_t SshTunnel::transient_accept_failures() const {
  return listener_ ? listener_->transient_failures() : 0;
}

std::size_t SshTunnel::open_channels() const { return listener_ ? listener_->open_channels() : 0; }

Task<bool> SshTunnel::probe(std::chrono::milliseconds bound) const {
  if (!session_alive()) co_return false;
  auto session = session_->session();
  co_return co_await asio::co_spawn(session->strand(), session->round_trip(bound), asio::use_awaitable);
}

void TunnelOpening::abort() {
  std::shared_ptr<SshSession> session;
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    session = session_.lock();
  }
  if (session) session->abort(kTunnelOpeningCancelled);
}

bool TunnelOpening::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

void TunnelOpening::attach(const std::shared_ptr<SshSession>& session) {
  bool abort_now = false;
  {
    std::lock_guard lock(mutex_);
    session_ = session;
    abort_now = aborted_;
  }
  if (abort_now) session->abort(kTunnelOpeningCancelled);
}

void SshTunnel::release() {
  if (listener_) {
    listener_->stop();
    listener_.reset();
  }
  session_.reset();
}

namespace {

std::string timeout_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

Task<SshTunnel> open_on_strand(std::shared_ptr<SshSession> session, SshTunnelOptions options,
                               std::string target_host, std::uint16_t target_port, HostKeyTrustPrompt prompt,
                               std::shared_ptr<TunnelOpening> opening) {
  SshTunnelHandler handler{options.host, options.port, std::make_shared<HostKeyRejection>(), std::move(prompt)};
  const std::string no_answer = "no answer from the SSH server within " + timeout_text(options.connect_timeout);

  // A server that accepts and never speaks (or is stopped) must not hold
  // the connect for ever.
  session->set_deadline(options.connect_timeout, no_answer);
  auto connecting = session->connect(options.host, options.port);
  auto connect_error = co_await std::move(connecting);
  session->clear_deadline();
  if (auto error = connect_error) {
    if (auto rejected = handler.host_key_rejection->take()) throw ssh_error(*rejected);
    throw ssh_error("SSH connect to " + options.host + ":" + std::to_string(options.port) + " failed: " + *error);
  }
  ssh_key raw_key = nullptr;
  if (ssh_get_server_publickey(session->handle(), &raw_key) != SSH_OK || raw_key == nullptr) {
    throw ssh_error("SSH connect to " + options.host + ":" + std::to_string(options.port) +
                    " failed: " + ssh_get_error(session->handle()));
  }
  SshKey server_key(raw_key);
  if (!co_await verify_ssh_host_key(handler, server_key.get())) {
    auto rejected = handler.host_key_rejection->take();
    throw ssh_error(rejected.value_or("host key for " + options.host + ":" + std::to_string(options.port) +
                                      " was not trusted"));
  }
  if (opening && opening->aborted()) {
    throw ssh_error("SSH connect to " + options.host + ":" + std::to_string(options.port) +
                    " failed: " + kTunnelOpeningCancelled);
  }

  session->set_deadline(options.connect_timeout, no_answer);
  try {
    auto authenticating = authenticate_ssh(*session, options);
    co_await std::move(authenticating);
  } catch (const SessionAborted& e) {
    throw ssh_error(std::string("SSH authentication error: ") + e.what());
  }
  session->clear_deadline();
  session->start(options.keep_alive_interval.value_or(0));
  if (!session->alive()) {
    throw ssh_error("SSH connect to " + options.host + ":" + std::to_string(options.port) +
                    " failed: the session ended during setup");
  }
  auto share = std::make_shared<SessionLease>(session);

  tcp::acceptor acceptor(session->strand());
  asio::error_code ec;
  const tcp::endpoint bind_at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(bind_at.protocol(), ec);
  if (!ec) acceptor.bind(bind_at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw ssh_error("Failed to bind local SSH-tunnel port: " + os_error_text(ec.value()));
  }
  const auto local = acceptor.local_endpoint(ec);
  if (ec) throw ssh_error("Failed to read local SSH-tunnel address: " + os_error_text(ec.value()));

  auto listener = std::make_shared<TunnelListener>(std::move(acceptor), share, std::move(target_host), target_port,
                                                   options.max_channels, options.guard_postgres_password);
  listener->start();
  co_return SshTunnel(local, std::move(listener), std::move(share));
}

}  // namespace

Task<SshTunnel> open_ssh_tunnel(SshTunnelOptions options, std::string target_host, std::uint16_t target_port,
                                HostKeyTrustPrompt trust_prompt, std::shared_ptr<TunnelOpening> opening) {
  auto session = std::make_shared<SshSession>();
  if (opening) opening->attach(session);
  auto strand = session->strand();
  co_return co_await asio::co_spawn(
      strand,
      open_on_strand(std::move(session), std::move(options), std::move(target_host), target_port,
                     std::move(trust_prompt), std::move(opening)),
      asio::use_awaitable);
}

}  // namespace korvanest::ssh
