// The tunnel's local listener under pressure and against hostile peers:
// descriptors running out, too many local connections, a PostgreSQL peer
// that asks for the password in clear, and SSH servers that never answer.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "ssh/pg_password_guard.hpp"
#include "ssh_test_support.hpp"

using namespace ssh_test;
using namespace std::chrono_literals;

namespace {

std::uint16_t listener_redis_port() { return static_cast<std::uint16_t>(std::stoi(env("KORVANEST_TEST_REDIS_PORT"))); }
std::uint16_t listener_pg_port() { return static_cast<std::uint16_t>(std::stoi(env("KORVANEST_TEST_PG_PORT"))); }

ssh::SshTunnelOptions listener_key_options() {
  auto o = base_options();
  o.auth_method = ssh::TunnelAuthMethod::PrivateKey;
  o.private_key_path = key_path("id_ed25519");
  return o;
}

// Throws so that a failed opening ends the test with its reason. The static recorder outlives the
// callbacks that point to it.
ssh::SshTunnel listener_open_or_fail(const ssh::SshTunnelOptions& options, std::uint16_t target_port) {
  static PromptRecorder trust;
  auto result = open_tunnel(options, "127.0.0.1", target_port, trust.prompt());
  if (!result.tunnel) throw std::runtime_error("tunnel did not open: " + result.error);
  return std::move(*result.tunnel);
}

// Authenticates on a socket that is already connected, which redis_connect cannot do because it
// opens its own.
bool redis_ping_on(int fd) {
  send_all(fd, resp_command({"AUTH", env("KORVANEST_TEST_REDIS_PASSWORD")}));
  if (redis_reply(fd) != "+OK\r\n") return false;
  send_all(fd, resp_command({"PING"}));
  return redis_reply(fd) == "+PONG\r\n";
}

class SshListener : public ::testing::Test {
 protected:
  TempHome home_;
};

}  // namespace

// Another local user can make accept() fail by exhausting descriptors; the
// listener must not give up its port for that.
TEST_F(SshListener, AcceptFailingForLackOfDescriptorsIsRetriedOnceTheyFree) {
  auto tunnel = listener_open_or_fail(listener_key_options(), listener_redis_port());
  // Created before the limit drops, because connecting later needs no further descriptor while
  // creating a socket would.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = old;
  // With 20 descriptors open the limit becomes 36, which leaves a small gap for the loop below to
  // fill.
  low.rlim_cur = open_now + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // dup fails once the table is full, which ends the loop. The copies share the client's socket,
  // so they must all be closed before closing client can end the connection.
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tunnel.local_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket by itself, so this succeeds although
  // accept cannot yet return a descriptor.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // queued in the backlog
  // The result is kept instead of asserted here, so that the descriptors and the limit are
  // restored before a failure can leave the test.
  const bool failed_meanwhile = eventually([&] { return tunnel.transient_accept_failures() > 0; }, 10s);

  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(failed_meanwhile) << "accept never met the exhausted descriptor table";

  EXPECT_TRUE(tunnel.listener_running());
  // This socket did not come from tcp_connect, so it needs its own receive timeout to keep a lost
  // reply from hanging the test.
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_TRUE(redis_ping_on(client)) << "the queued connection is served once descriptors are free";
  ::close(client);
  const int later = redis_connect(tunnel.local_port());
  ASSERT_GE(later, 0);
  ::close(later);
}

TEST_F(SshListener, OpenChannelsAreBoundedAndFreedSlotsServeAgain) {
  auto options = listener_key_options();
  options.max_channels = 2;
  auto tunnel = listener_open_or_fail(options, listener_redis_port());
  // redis_connect returns only after a reply to AUTH, so both channels have carried data before
  // they are counted.
  const int a = redis_connect(tunnel.local_port());
  const int b = redis_connect(tunnel.local_port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(tunnel.open_channels(), 2u);

  // The plain connect succeeds because the kernel accepts it; the limit shows only in the close
  // that follows.
  const int over = tcp_connect(tunnel.local_port());
  ASSERT_GE(over, 0);
  EXPECT_TRUE(closed_by_peer(over, 5s)) << "a third connection is closed at once";
  ::close(over);

  ::close(a);
  // The tunnel notices the closed socket on its own time, so the count is polled before the slot
  // is used again.
  ASSERT_TRUE(eventually([&] { return tunnel.open_channels() < 2; }, 10s));
  const int again = redis_connect(tunnel.local_port());
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
  ::close(b);
}

// The peer behind the tunnel may not be the server: without TLS a request
// for the password in clear or as MD5 is refused before libpq answers it.
TEST_F(SshListener, PostgresPasswordRequestsWithoutTlsAreRefused) {
  // The request is the authentication code that the fake server sends: 3 asks for the password in
  // clear, 5 for MD5, and 0 says that no password is needed.
  struct Case {
    std::uint32_t request;
    bool refused;
  };
  for (const Case c : {Case{3, true}, Case{5, true}, Case{0, false}}) {
    SCOPED_TRACE("authentication request " + std::to_string(c.request));
    // Declared before the tunnel, so the tunnel is torn down first and the fake's workers can then
    // finish.
    FakePostgres fake(c.request);
    auto options = listener_key_options();
    options.guard_postgres_password = true;
    auto tunnel = listener_open_or_fail(options, fake.port());
    // With prefer, libpq asks for TLS first, gets N from the fake and goes on without it, so the
    // guard has to follow that extra exchange too.
    for (const char* sslmode : {"disable", "prefer"}) {
      SCOPED_TRACE(sslmode);
      const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(tunnel.local_port()) +
                                   " user=app dbname=app password=S3cret-never-sent gssencmode=disable sslmode=" +
                                   sslmode + " connect_timeout=10";
      PGconn* conn = PQconnectdb(conninfo.c_str());
      // Copied because PQfinish frees the message.
      const std::string error = PQerrorMessage(conn);
      EXPECT_EQ(PQstatus(conn) == CONNECTION_OK, !c.refused) << error;
      PQfinish(conn);
      if (c.refused) {
        EXPECT_NE(error.find(std::string(ssh::kPgPasswordRefused)), std::string::npos) << error;
      }
    }
    // Called after both connections have ended, as it stops the fake server and returns the bytes
    // of both together.
    const std::string after = fake.received_after_request();
    EXPECT_EQ(after.find("S3cret-never-sent"), std::string::npos);
    if (c.refused) {
      EXPECT_EQ(after, "") << "nothing at all follows a refused request";
    }
  }
}

TEST_F(SshListener, GuardedTunnelStillCarriesScramWithAndWithoutTls) {
  auto options = listener_key_options();
  options.guard_postgres_password = true;
  auto tunnel = listener_open_or_fail(options, listener_pg_port());
  // disable lets the guard see the whole exchange in plain form; with require, TLS has to be
  // negotiated through it.
  for (const char* sslmode : {"disable", "require"}) {
    SCOPED_TRACE(sslmode);
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(tunnel.local_port()) +
                                 " user=" + env("KORVANEST_TEST_PG_USER") + " password=" +
                                 env("KORVANEST_TEST_PG_PASSWORD") + " dbname=" + env("KORVANEST_TEST_PG_DB") +
                                 " sslmode=" + sslmode + " connect_timeout=10";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    // A query after the login shows that the guard keeps relaying once authentication is over.
    PGresult* r = PQexec(conn, "SELECT 41 + 1");
    EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), "42");
    PQclear(r);
    PQfinish(conn);
  }
}

// An SSH server that accepts and never sends its banner.
TEST_F(SshListener, SilentServerFailsWithinTheConnectTimeoutAndLeavesNothing) {
  // Declared before the peer, whose destructor joins the worker that increments it.
  std::atomic<int> closed{0};
  TestPeer silent([&](int fd) {
    char byte;
    // Discards what the client sends; the loop ends when the client closes, so the counter records
    // closed connections.
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ++closed;
  });
  // Taken before the opening. The later check uses <= because threads left from earlier tunnels
  // may also end in the meantime.
  const std::size_t threads_before = tunnel_threads();
  auto options = listener_key_options();
  options.port = silent.port();
  options.connect_timeout = 1500ms;
  PromptRecorder trust;
  auto result = open_tunnel(options, "127.0.0.1", listener_redis_port(), trust.prompt());
  EXPECT_FALSE(result.tunnel);
  EXPECT_EQ(result.error, "SSH connect to 127.0.0.1:" + std::to_string(silent.port()) +
                              " failed: no answer from the SSH server within 1500 ms");
  EXPECT_TRUE(eventually([&] { return closed.load() == 1; }, 5s)) << "the socket to the server is closed";
  EXPECT_TRUE(eventually([&] { return tunnel_threads() <= threads_before; }, 5s)) << "its thread has ended";
  // The server sent no host key, so there was nothing to ask about.
  EXPECT_EQ(trust.calls, 0);
}

TEST_F(SshListener, AbortEndsAnOpeningThatWaitsForTheServer) {
  std::atomic<int> closed{0};
  TestPeer silent([&](int fd) {
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ++closed;
  });
  auto options = listener_key_options();
  options.port = silent.port();
  // Far longer than the five-second wait below, so only the abort can explain an early end.
  options.connect_timeout = 60s;
  // Shared between this thread, which aborts, and the async one, which is still inside
  // open_tunnel.
  auto opening = std::make_shared<ssh::TunnelOpening>();
  PromptRecorder trust;
  auto pending = std::async(std::launch::async, [&] {
    return open_tunnel(options, "127.0.0.1", listener_redis_port(), trust.prompt(), opening);
  });
  // Waits until the server has accepted, so the abort arrives after the TCP connection is made.
  ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }, 10s));
  opening->abort();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  const OpenResult result = pending.get();
  EXPECT_FALSE(result.tunnel);
  EXPECT_EQ(result.error, "SSH connect to 127.0.0.1:" + std::to_string(silent.port()) + " failed: " +
                              ssh::kTunnelOpeningCancelled);
  EXPECT_TRUE(eventually([&] { return closed.load() == 1; }, 5s));
}
