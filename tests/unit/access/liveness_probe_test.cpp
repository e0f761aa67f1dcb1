#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pool_fixture.hpp"
#include "providers/database/liveness_probe/liveness_probe.hpp"

namespace korvanest::testing {
namespace {

using providers::database::apply_liveness_result;
using providers::database::LivenessAnswer;
using providers::database::parse_probe_target;
using providers::database::probe_tcp;
using providers::database::ProbeTarget;

TEST(ProbeTargetParsing, FindsHostAndPortOrGivesUp) {
  struct Case {
    std::string target;
    std::optional<ProbeTarget> expected;
  };
  const std::vector<Case> cases = {
      {"postgres://user:p@ss@db.local:5432/app?sslmode=require", ProbeTarget{"db.local", 5432}},
      {"mysql://root@10.0.0.5:3306", ProbeTarget{"10.0.0.5", 3306}},
      // Through a tunnel the host names the server and hostaddr is where the socket goes.
      {"postgresql://u@db.test:41000/app?sslmode=verify-full&hostaddr=127.0.0.1", ProbeTarget{"127.0.0.1", 41000}},
      {"postgresql://u@db.test:41000/app?hostaddr=127.0.0.1,127.0.0.2", std::nullopt},
      {"  redis://:pw@cache:6379  ", ProbeTarget{"cache", 6379}},
      {"redis://[::1]:6380/0", ProbeTarget{"::1", 6380}},
      {"[::1]:+7000", ProbeTarget{"::1", 7000}},
      {"db:0", ProbeTarget{"db", 0}},
      {"db:65535", ProbeTarget{"db", 65535}},
      {"[::1]", std::nullopt},
      {"[::1]5432", std::nullopt},
      {"db.local", std::nullopt},
      {"/home/me/data/app.sqlite", std::nullopt},
      {"mongodb+srv://u:p@cluster0.example.net/app", std::nullopt},
      {"mongodb://a:27017,b:27017/app", std::nullopt},
      {"db:", std::nullopt},
      {"db:+", std::nullopt},
      {"db:-1", std::nullopt},
      {"db:port", std::nullopt},
      {"db:65536", std::nullopt},
      {"db:99999999999", std::nullopt},
      {":5432", std::nullopt},
      {"fe80::1:5432", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_probe_target(c.target), c.expected) << "'" << c.target << "'";
}

TEST(LivenessResult, UnreachableBecomesConnectionLostOtherwiseTheMarkerGoes) {
  auto marked = AppError(ErrorCode::QUERY_001, "server closed the connection").with_context("probe_liveness", "1");
  auto lost = apply_liveness_result(marked, LivenessAnswer::Unreachable);
  EXPECT_EQ(lost.code(), "CONN_011");
  EXPECT_EQ(lost.message(), "Connection lost - the database server is unreachable");
  EXPECT_FALSE(lost.context().has_value());

  for (auto answer : {LivenessAnswer::Reachable, LivenessAnswer::Undetermined}) {
    auto kept = apply_liveness_result(marked, answer);
    EXPECT_EQ(kept.code(), "QUERY_001");
    EXPECT_EQ(kept.message(), "server closed the connection");
    EXPECT_FALSE(kept.context().has_value()) << "an emptied context is dropped";
  }
  auto with_more = AppError(ErrorCode::QUERY_001, "x").with_context("probe_liveness", "1").with_context("sqlstate", "57P01");
  auto kept = apply_liveness_result(with_more, LivenessAnswer::Reachable);
  ASSERT_TRUE(kept.context().has_value());
  EXPECT_EQ(kept.context()->size(), 1u);
  EXPECT_EQ(kept.context()->at("sqlstate"), "57P01");
}

class SocketProbeTest : public ::testing::Test {
 protected:
  asio::io_context io;  // the listeners below need no running loop
};

TEST_F(SocketProbeTest, AnOpenPortIsReachable) {
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  EXPECT_EQ(run_task(probe_tcp("127.0.0.1", port)), LivenessAnswer::Reachable);
  EXPECT_EQ(run_task(probe_tcp("localhost", port)), LivenessAnswer::Reachable);
}

TEST_F(SocketProbeTest, AClosedPortIsUnreachable) {
  std::uint16_t port = 0;
  {
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = listener.local_endpoint().port();
  }
  EXPECT_EQ(run_task(probe_tcp("127.0.0.1", port)), LivenessAnswer::Unreachable);
}

TEST_F(SocketProbeTest, AnUnknownHostIsUnreachable) {
  EXPECT_EQ(run_task(probe_tcp("no-such-host.invalid", 5432, std::chrono::milliseconds(1500))),
            LivenessAnswer::Unreachable);
}

TEST_F(SocketProbeTest, AListenerThatNeverAcceptsIsUnreachableWithinTheDeadline) {
  asio::ip::tcp::acceptor listener(io);
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  listener.open(at.protocol());
  listener.bind(at);
  listener.listen(0);
  const auto port = listener.local_endpoint().port();
  // Fill the accept queue; later handshakes are not answered. Raw
  // non-blocking sockets, since a synchronous connect would wait.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{fillers};
  EXPECT_EQ(run_task(probe_tcp("127.0.0.1", port, std::chrono::milliseconds(300)), std::chrono::seconds(5)),
            LivenessAnswer::Unreachable);
}

TEST_F(SocketProbeTest, TheIpv6LoopbackIsProbed) {
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("::1"), 0});
  const auto port = listener.local_endpoint().port();
  auto target = parse_probe_target("[::1]:" + std::to_string(port));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(run_task(probe_tcp(target->host, target->port)), LivenessAnswer::Reachable);
}

class ProbeForConnectionTest : public PoolFixture {};

TEST_F(ProbeForConnectionTest, ASqlitePathIsUndeterminedAndTheErrorKeepsItsTextWithoutTheMarker) {
  connect("lite");
  pool->insert_stored_connection("lite", entry("/tmp/korvanest-probe-test.sqlite"));
  auto error = AppError(ErrorCode::QUERY_001, "disk I/O error").with_context("probe_liveness", "1");
  auto reported = run_task(providers::database::probe_liveness_for_connection(*pool, "lite", error));
  EXPECT_EQ(reported.code(), "QUERY_001");
  EXPECT_FALSE(reported.context().has_value());
  EXPECT_EQ(record("lite").state, State::Connected);
}

TEST_F(ProbeForConnectionTest, AnUnreachableServerMarksTheRecordAndAnUnmarkedErrorIsNotProbed) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = listener.local_endpoint().port();
  }
  connect("c1");
  pool->insert_stored_connection("c1", entry("postgres://u:p@127.0.0.1:" + std::to_string(port) + "/db"));

  auto plain = AppError(ErrorCode::QUERY_001, "syntax error");
  EXPECT_EQ(run_task(providers::database::probe_liveness_for_connection(*pool, "c1", plain)).code(), "QUERY_001");
  EXPECT_EQ(record("c1").state, State::Connected);

  sink->clear();
  auto marked = AppError(ErrorCode::CONN_011, "lost").with_context("probe_liveness", "1");
  auto reported = run_task(providers::database::probe_liveness_for_connection(*pool, "c1", marked));
  EXPECT_EQ(reported.code(), "CONN_011");
  EXPECT_EQ(reported.message(), "Connection lost - the database server is unreachable");
  EXPECT_EQ(record("c1").state, State::Error);
  auto events = sink->statuses();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error_message, "Connection lost - the database server is unreachable");
}

}  // namespace
}  // namespace korvanest::testing
