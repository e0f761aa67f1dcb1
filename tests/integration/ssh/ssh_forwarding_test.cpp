/*
 * Pushes Redis, PostgreSQL and raw TCP traffic through a tunnel's local port and checks that it
 * comes back whole under load, after release, and when the SSH server dies or stops answering. A
 * test opens its tunnel with open_or_fail, connects to local_port() and compares the replies or
 * their hashes with what it sent. The fixture has to move HOME before a tunnel opens, because the
 * trusted host key is recorded below it. Tests that kill or stop the server run a private sshd, so
 * the shared one stays up.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "ssh_test_support.hpp"

using namespace ssh_test;
using namespace std::chrono_literals;

namespace {

std::uint16_t redis_port() { return static_cast<std::uint16_t>(std::stoi(env("KORVANEST_TEST_REDIS_PORT"))); }
std::uint16_t pg_port() { return static_cast<std::uint16_t>(std::stoi(env("KORVANEST_TEST_PG_PORT"))); }

// A port of 0 keeps the shared server's port from base_options(); tests that harm their server
// pass the port of a private sshd.
ssh::SshTunnelOptions forwarding_key_options(std::uint16_t ssh_port = 0) {
  auto o = base_options();
  if (ssh_port) o.port = ssh_port;
  o.auth_method = ssh::TunnelAuthMethod::PrivateKey;
  o.private_key_path = key_path("id_ed25519");
  return o;
}

// Throws rather than asserts because gtest's fatal macros need a function returning void. The
// recorder is static since the prompt callback holds a pointer to it and may outlive this call.
ssh::SshTunnel open_or_fail(const ssh::SshTunnelOptions& options, std::uint16_t target_port) {
  static PromptRecorder trust;
  auto result = open_tunnel(options, "127.0.0.1", target_port, trust.prompt());
  if (!result.tunnel) throw std::runtime_error("tunnel did not open: " + result.error);
  return std::move(*result.tunnel);
}

bool redis_ping(std::uint16_t port) {
  const int fd = redis_connect(port);
  if (fd < 0) return false;
  send_all(fd, resp_command({"PING"}));
  const bool ok = redis_reply(fd) == "+PONG\r\n";
  ::close(fd);
  return ok;
}

class SshForwarding : public ::testing::Test {
 protected:
  // Built before the test body and destroyed after it, so a test's local tunnels are gone before
  // HOME is restored.
  TempHome home_;
};

// A peer of the test's own: per connection, the first line says what to do:
// "ECHO" echoes everything back, "STALL" never reads again.
class PeerServer {
 public:
  PeerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The bind above asked for port 0, which lets the kernel choose; the choice is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PeerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accept thread is joined first because it alone adds to workers_, so the loop below needs
    // no lock. An ECHO worker ends with its connection, so that connection must be closed before
    // this runs.
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      workers_.emplace_back([c] {
        std::string line;
        // Reads byte by byte so that payload following the newline stays in the socket for the
        // echo loop.
        char ch;
        while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
        if (line == "ECHO") {
          char buf[65536];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) send_all(c, std::string_view(buf, n));
        } else {
          char buf[1];
          ::recv(c, buf, 1, MSG_PEEK);  // blocks until the client goes away
        }
        ::close(c);
      });
    }
  }
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace

TEST_F(SshForwarding, FiftyConcurrentPostgresConnectionsThroughOneTunnel) {
  auto tunnel = open_or_fail(forwarding_key_options(), pg_port());
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(tunnel.local_port()) +
                               " user=" + env("KORVANEST_TEST_PG_USER") + " password=" +
                               env("KORVANEST_TEST_PG_PASSWORD") + " dbname=" + env("KORVANEST_TEST_PG_DB") +
                               " connect_timeout=30";
  // One slot per thread, sized up front, so the threads can write without a lock; a slot left
  // empty marks a failed connection or query.
  std::vector<std::string> pids(50);
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      PGconn* conn = PQconnectdb(conninfo.c_str());
      if (PQstatus(conn) == CONNECTION_OK) {
        // The reply joins the backend's process id with i, such as 4711:7 for i = 7, so an answer
        // delivered to the wrong connection fails the suffix check below.
        const std::string sql = "SELECT pg_backend_pid()::text || ':' || " + std::to_string(i) +
                                " FROM generate_series(1, 2000) LIMIT 1";
        PGresult* r = PQexec(conn, sql.c_str());
        if (PQresultStatus(r) == PGRES_TUPLES_OK) pids[i] = PQgetvalue(r, 0, 0);
        PQclear(r);
      }
      // PQconnectdb hands back an object for a failed attempt too, so it is released on both
      // paths.
      PQfinish(conn);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(pids[i].empty()) << "connection " << i << " failed";
    EXPECT_EQ(pids[i].substr(pids[i].find(':') + 1), std::to_string(i));
    distinct.insert(pids[i]);
  }
  EXPECT_EQ(distinct.size(), 50u);
}

TEST_F(SshForwarding, FiftyConcurrentRedisConnectionsThroughOneTunnel) {
  auto tunnel = open_or_fail(forwarding_key_options(), redis_port());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      const int fd = redis_connect(tunnel.local_port());
      if (fd < 0) return;
      // Key and seed both depend on i, so bytes that crossed between connections would not compare
      // equal.
      const std::string key = "ssh-it:" + std::to_string(i), value = pseudo_random_bytes(100000, i);
      send_all(fd, resp_command({"SET", key, value}));
      const bool set = redis_reply(fd) == "+OK\r\n";
      send_all(fd, resp_command({"GET", key}));
      if (set && redis_reply(fd) == value) ++good;
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 50);
}

TEST_F(SshForwarding, HundredMegabytesArriveWithTheirChecksum) {
  auto tunnel = open_or_fail(forwarding_key_options(), redis_port());
  const std::string value = pseudo_random_bytes(100 * 1024 * 1024, 7);
  const int fd = redis_connect(tunnel.local_port());
  ASSERT_GE(fd, 0);
  send_all(fd, resp_command({"SET", "ssh-it:big", value}));
  ASSERT_EQ(redis_reply(fd), "+OK\r\n");
  send_all(fd, resp_command({"STRLEN", "ssh-it:big"}));
  EXPECT_EQ(redis_reply(fd), ":104857600\r\n");
  send_all(fd, resp_command({"GET", "ssh-it:big"}));
  // Hashes are compared so that a mismatch prints 64 digits instead of 100 MB.
  EXPECT_EQ(sha256_hex(redis_reply(fd)), sha256_hex(value));
  ::close(fd);
}

TEST_F(SshForwarding, AfterReleaseThePortRefusesWhileARunningForwardCompletes) {
  const std::string value = pseudo_random_bytes(64 * 1024 * 1024, 11);
  auto tunnel = open_or_fail(forwarding_key_options(), redis_port());
  const std::uint16_t port = tunnel.local_port();
  const int fd = redis_connect(port);
  ASSERT_GE(fd, 0);
  send_all(fd, resp_command({"SET", "ssh-it:release", value}));
  ASSERT_EQ(redis_reply(fd), "+OK\r\n");
  send_all(fd, resp_command({"GET", "ssh-it:release"}));
  const std::string head = recv_n(fd, 1024 * 1024);  // the answer is under way
  ASSERT_EQ(head.size(), 1024u * 1024u);

  tunnel.release();
  int error = 0;
  // A refusal, unlike a timeout or a later close, shows that the listening socket itself is gone.
  EXPECT_EQ(tcp_connect(port, &error), -1);
  EXPECT_EQ(error, ECONNREFUSED);

  const std::string header = "$" + std::to_string(value.size()) + "\r\n";
  ASSERT_EQ(head.substr(0, header.size()), header);
  // The header "$67108864\r\n" is 11 bytes, so head holds 1048565 bytes of the value, and 67108866
  // - 1048565 = 66060301 bytes remain, closing CRLF included.
  std::string body = head.substr(header.size()) + recv_n(fd, value.size() + 2 - (head.size() - header.size()));
  ASSERT_EQ(body.size(), value.size() + 2);
  body.resize(value.size());
  EXPECT_EQ(sha256_hex(body), sha256_hex(value));
  // The forward still relays both ways until its connection ends.
  send_all(fd, resp_command({"PING"}));
  EXPECT_EQ(redis_reply(fd), "+PONG\r\n");
  ::close(fd);
}

TEST_F(SshForwarding, ClosingTheLocalSideSendsEndOfFileAndTheAnswerStillArrives) {
  auto tunnel = open_or_fail(forwarding_key_options(), redis_port());
  const int fd = redis_connect(tunnel.local_port());
  ASSERT_GE(fd, 0);
  // Only the sending half is shut down after the request. The descriptor can still read, so the
  // reply has to come back even though end of file is already on its way out.
  send_all(fd, resp_command({"PING"}));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(redis_reply(fd), "+PONG\r\n");
  EXPECT_TRUE(closed_by_peer(fd, 10s)) << "the server closes after end of file, and so does the forward";
  ::close(fd);
}

TEST_F(SshForwarding, AStalledConnectionDoesNotHoldUpOthers) {
  PeerServer peer;
  auto tunnel = open_or_fail(forwarding_key_options(), peer.port());
  const int stalled = tcp_connect(tunnel.local_port());
  ASSERT_GE(stalled, 0);
  send_all(stalled, "STALL\n");
  // Fill every buffer on the way until the local send would block.
  timeval tv{1, 0};
  ::setsockopt(stalled, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string chunk(1 << 20, 'x');
  std::size_t pushed = 0;
  // A send that queues nothing within the one-second timeout returns -1 and ends the loop, as does
  // any other error. The cap of 512 MiB ends it when nothing pushes back, and the assertion after
  // the loop then fails.
  while (true) {
    const ssize_t n = ::send(stalled, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    pushed += static_cast<std::size_t>(n);
    if (pushed > (512u << 20)) break;
  }
  ASSERT_LT(pushed, 512u << 20) << "the stalled peer never pushed back";

  const int echo = tcp_connect(tunnel.local_port());
  ASSERT_GE(echo, 0);
  const std::string payload = pseudo_random_bytes(4 << 20, 3);
  // The peer echoes while it reads, so sending all 4 MiB before reading could fill the buffers in
  // both directions and block both ends. A second thread writes while this one reads.
  std::thread writer([&] { send_all(echo, "ECHO\n" + payload); });
  const std::string back = recv_n(echo, payload.size());
  writer.join();
  EXPECT_EQ(sha256_hex(back), sha256_hex(payload));
  ::close(echo);
  ::close(stalled);
}

TEST_F(SshForwarding, KillingSshdClosesNewConnectionsAtOnce) {
  const fs::path key = home_.path() / "kill_host_key";
  make_host_key(key);
  PrivateSshd sshd(key, free_port());
  auto tunnel = open_or_fail(forwarding_key_options(sshd.port()), redis_port());
  ASSERT_TRUE(redis_ping(tunnel.local_port()));

  // sshd serves a session in a child process, so killing the listening process alone would leave
  // this tunnel's session running.
  sshd.process().signal_all(SIGKILL);
  EXPECT_TRUE(eventually([&] { return !tunnel.session_alive(); }, 10s));
  const int fd = tcp_connect(tunnel.local_port());
  ASSERT_GE(fd, 0) << "the listener still accepts";
  EXPECT_TRUE(closed_by_peer(fd, 5s));
  ::close(fd);
}

TEST_F(SshForwarding, KeepAliveKeepsAQuietSessionAndDetectsAStoppedServer) {
  const fs::path key = home_.path() / "keepalive_host_key";
  make_host_key(key);
  PrivateSshd sshd(key, free_port(), /*debug_log=*/true);
  auto options = forwarding_key_options(sshd.port());
  options.keep_alive_interval = 1;
  auto tunnel = open_or_fail(options, redis_port());

  // An idle session sends one request a second and survives on the answers.
  auto requests_seen = [&] {
    // Reopened on each poll, so the count starts from the top and takes in lines added since.
    std::ifstream log(sshd.log());
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("rtype keepalive@openssh.com") != std::string::npos;
    return n;
  };
  // Six requests are more than the four silent intervals named below, so a session still alive by
  // then has had its answers counted.
  ASSERT_TRUE(eventually([&] { return requests_seen() >= 6; }, 20s)) << requests_seen();
  EXPECT_TRUE(tunnel.session_alive());
  EXPECT_TRUE(redis_ping(tunnel.local_port()));

  // A server that stops answering is given up after four silent intervals.
  sshd.process().signal_all(SIGSTOP);
  const auto stopped_at = std::chrono::steady_clock::now();
  // A stopped process keeps its sockets open, so unlike after SIGKILL no close reaches the client
  // and only the missing answers can end the session.
  EXPECT_TRUE(eventually([&] { return !tunnel.session_alive(); }, 15s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at);
  std::cout << "keep-alive gave up after " << took.count() << " ms\n";
  const int fd = tcp_connect(tunnel.local_port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closed_by_peer(fd, 5s));
  ::close(fd);
  tunnel.release();
  sshd.process().signal_all(SIGCONT);
}
