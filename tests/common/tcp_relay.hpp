// A TCP relay between the program and a real server, for the faults a
// network or a server can cause at a chosen moment: it forwards both ways
// until told to hold the server's bytes (the answer stops arriving, as from
// a stalled server or a dead link), and can let go of them again or cut
// every relayed connection at once. The server never notices the relay.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvanest::testing {

class TcpRelay {
 public:
  TcpRelay(std::string host, int port) : host_(std::move(host)), target_port_(port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 64) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(wake_) != 0) throw std::runtime_error("relay: no pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~TcpRelay() {
    stop_ = true;
    wake();
    thread_.join();
    for (auto& p : pairs_) close_pair(p);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // The server's bytes forwarded so far, over every connection.
  std::size_t server_bytes() const { return server_bytes_.load(); }
  // Forwards at most `bytes` more of the server's bytes, then holds the
  // rest (and stops reading the server) until release().
  void hold_after(std::size_t bytes) {
    budget_ = static_cast<long long>(bytes);
    wake();
  }
  // Whether the relay holds the server's bytes now (its budget spent).
  bool holding() const { return budget_.load() == 0; }
  void release() {
    budget_ = -1;
    wake();
  }
  // Closes every relayed connection, both sides, at once.
  void cut() {
    cut_ = true;
    wake();
    while (cut_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::string to_client;  // read from the server, not yet written
    std::string to_server;
    bool server_eof = false;
    bool client_eof = false;
  };

  void wake() {
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
  }
  // Small socket buffers, so that little of the server's answer sits in
  // the kernel when the relay holds it: the server blocks soon after.
  static void small_buffers(int fd) {
    int size = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  static void close_pair(Pair& p) {
    if (p.client >= 0) ::close(p.client);
    if (p.server >= 0) ::close(p.server);
    p.client = p.server = -1;
  }
  int connect_target() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    small_buffers(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Reads what the server sent, within the budget.
  void from_server(Pair& p) {
    char buf[65536];
    std::size_t want = sizeof buf;
    const long long budget = budget_.load();
    if (budget == 0) return;
    if (budget > 0) want = std::min<std::size_t>(want, static_cast<std::size_t>(budget));
    const auto n = ::recv(p.server, buf, want, 0);
    if (n <= 0) {
      p.server_eof = true;
      return;
    }
    p.to_client.append(buf, static_cast<std::size_t>(n));
    server_bytes_ += static_cast<std::size_t>(n);
    if (budget > 0) budget_ = std::max<long long>(0, budget - n);
  }
  static void from_client(Pair& p) {
    char buf[65536];
    const auto n = ::recv(p.client, buf, sizeof buf, 0);
    if (n <= 0) {
      p.client_eof = true;
      return;
    }
    p.to_server.append(buf, static_cast<std::size_t>(n));
  }
  static bool flush(int fd, std::string& out) {
    while (!out.empty()) {
      const auto n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
  }

  void run() {
    while (!stop_) {
      if (cut_) {
        for (auto& p : pairs_) close_pair(p);
        pairs_.clear();
        cut_ = false;
      }
      std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const bool reading_server = budget_.load() != 0;
      for (auto& p : pairs_) {
        short server_events = (reading_server && !p.server_eof) ? POLLIN : 0;
        if (!p.to_server.empty()) server_events |= POLLOUT;
        short client_events = p.client_eof ? 0 : POLLIN;
        if (!p.to_client.empty()) client_events |= POLLOUT;
        // A side with nothing asked of it is left out (a negative fd), so
        // that a peer that hung up while held does not wake the loop.
        fds.push_back({server_events ? p.server : -1, server_events, 0});
        fds.push_back({client_events ? p.client : -1, client_events, 0});
      }
      ::poll(fds.data(), fds.size(), 200);
      if (fds[1].revents) {
        char b[64];
        (void)!::read(wake_[0], b, sizeof b);
      }
      if (fds[0].revents & POLLIN) {
        Pair p;
        p.client = ::accept(listen_, nullptr, nullptr);
        if (p.client >= 0) small_buffers(p.client);
        p.server = p.client >= 0 ? connect_target() : -1;
        if (p.client >= 0 && p.server >= 0) {
          pairs_.push_back(std::move(p));
          continue;  // the fds below no longer match the pairs
        }
        close_pair(p);
      }
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        const pollfd& s = fds[2 + 2 * i];
        const pollfd& c = fds[3 + 2 * i];
        if (s.revents & (POLLIN | POLLHUP | POLLERR)) from_server(p);
        if (c.revents & (POLLIN | POLLHUP | POLLERR)) from_client(p);
        bool alive = flush(p.server, p.to_server) && flush(p.client, p.to_client);
        // What one side closed, the other learns once its bytes are through.
        if (p.server_eof && p.to_client.empty()) alive = false;
        if (p.client_eof && p.to_server.empty()) alive = false;
        if (!alive) close_pair(p);
      }
      std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
    }
  }

  std::string host_;
  int target_port_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2]{-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<long long> budget_{-1};  // -1: no limit
  std::atomic<std::size_t> server_bytes_{0};
  std::vector<Pair> pairs_;  // the relay thread's own
  std::thread thread_;
};

// A connection URL with its server's port replaced by the relay's.
inline std::string url_through(const std::string& url, const std::string& port, const TcpRelay& relay) {
  const std::string from = ":" + port + "/";
  const auto at = url.find(from);
  if (at == std::string::npos) throw std::runtime_error("relay: no port " + port + " in the URL");
  return url.substr(0, at) + ":" + std::to_string(relay.port()) + "/" + url.substr(at + from.size());
}

}  // namespace korvanest::testing
