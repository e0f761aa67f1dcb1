// TLS against the stand-in: which certificates each setting accepts, how
// much of the session is encrypted, and a session the server drops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ms_test_support.hpp"

namespace korvanest::testing::ms {
namespace {

class MssqlTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string templ = (std::filesystem::temp_directory_path() / "korvanest-tds-pki-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(templ.data()));
    folder_ = templ;
    pki_ = tds::write_test_pki(folder_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  static tds::TlsOptions serving(bool other_host, bool require = false) {
    return other_host ? tds::TlsOptions{pki_.other_host_cert, pki_.other_host_key, require}
                      : tds::TlsOptions{pki_.server_cert, pki_.server_key, require};
  }
  static std::string ca(const std::string& path) {
    std::string out = "&trustCertCA=";
    for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }

  static std::string folder_;
  static tds::TestPki pki_;
};
std::string MssqlTls::folder_;
tds::TestPki MssqlTls::pki_;

struct Case {
  const char* name;
  bool other_host;      // the peer's certificate names another host only
  bool peer_requires;   // the peer answers ENCRYPT_REQ
  std::string query;    // "ca" and "wrong-ca" stand for the CA paths
  bool accepted;
  bool session_encrypted;
  const char* refusal_mode = "";  // the TLS settings a refusal names
};

TEST_F(MssqlTls, CertificatesAcceptedAndRefused) {
  const std::vector<Case> cases = {
      {"test CA, host name checked", false, false, "encrypt=required&trustServerCertificate=false+ca", true, true},
      {"encrypt on with the test CA", false, false, "encrypt=on+ca", true, true},
      {"wrong CA", false, false, "encrypt=required+wrong-ca", false, false,
       "[encryption: require, verify CA file]"},
      {"host name not in the certificate", true, false, "encrypt=required+ca", false, false,
       "[encryption: require, verify CA file]"},
      {"system store by default", false, false, "encrypt=required&trustServerCertificate=false", false, false,
       "[encryption: require, verify system store and host name]"},
      {"trust-all only when asked", true, false, "encrypt=required&trustServerCertificate=true", true, true},
      {"off still encrypts the login", false, false, "encrypt=off+ca", true, false},
      {"off against a server that requires it", false, true, "encrypt=off+ca", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(serving(c.other_host, c.peer_requires));
    std::string query = c.query;
    if (const auto plus = query.find('+'); plus != std::string::npos) {
      const std::string which = query.substr(plus + 1);
      query = query.substr(0, plus) + ca(which == "ca" ? pki_.ca : pki_.other_ca);
    }
    auto provider = std::make_shared<MssqlProvider>(domain::default_connection_config());
    std::optional<AppError> failure;
    try {
      run(provider->connect_with_config(peer.url(query), domain::default_connection_config()));
    } catch (const AppError& e) {
      failure = e;
    }
    EXPECT_EQ(!failure, c.accepted) << (failure ? failure->message() : std::string());
    if (failure) {
      // Refused at once (not retried until the pool's deadline), naming the
      // settings in force and never the password.
      EXPECT_EQ(failure->code(), "CONN_001");
      EXPECT_NE(failure->message().find("TLS handshake or the login exchange did not complete"), std::string::npos)
          << failure->message();
      EXPECT_NE(failure->message().find(c.refusal_mode), std::string::npos) << failure->message();
      EXPECT_EQ(failure->message().find("Stand-in"), std::string::npos) << failure->message();
      continue;
    }
    auto result = run(provider->execute_read("SELECT * FROM types", {}));
    ASSERT_FALSE(result.rows.empty());
    EXPECT_EQ(result.rows[0].at(1), "9007199254740993");
    bool saw_login = false;
    for (const auto& r : peer.standin().received()) {
      if (r.kind == tds::Request::Kind::Login) {
        saw_login = true;
        EXPECT_TRUE(r.login_encrypted);
        EXPECT_EQ(r.session_encrypted, c.session_encrypted);
      } else if (r.kind == tds::Request::Kind::Batch || r.kind == tds::Request::Kind::Rpc) {
        EXPECT_EQ(r.session_encrypted, c.session_encrypted) << r.sql;
      }
    }
    EXPECT_TRUE(saw_login);
    run(provider->disconnect());
  }
}

TEST_F(MssqlTls, EncryptionOnRefusesAServerWithoutTls) {
  Peer peer;  // no certificate: "encryption not supported"
  for (const char* query : {"encrypt=on", "encrypt=required"}) {
    SCOPED_TRACE(query);
    auto provider = std::make_shared<MssqlProvider>(domain::default_connection_config());
    auto e = error_of([&]() -> Task<void> {
      co_await provider->connect_with_config(peer.url(query), domain::default_connection_config());
    });
    EXPECT_EQ(e.code(), "CONN_001");
    EXPECT_NE(e.message().find("[encryption: require"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("timed out"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("Stand-in"), std::string::npos);
  }
  // No login went out unencrypted.
  for (const auto& r : peer.standin().received()) EXPECT_NE(r.kind, tds::Request::Kind::Login);
}

// A TCP relay in front of the stand-in that can drop every connection at
// once, as a server that goes away does (its sockets closed under the client).
class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    socklen_t n = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    cut();
  }
  std::uint16_t port() const { return port_; }
  // Closes both ends of every relayed connection: what the client writes
  // next is answered with a reset.
  void cut() {
    std::vector<std::thread> pumps;
    std::vector<int> fds;
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      pumps.swap(pumps_);
      fds.swap(fds_);
    }
    for (auto& t : pumps) t.join();
    for (int fd : fds) ::close(fd);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([client, server] { pump(client, server); });
      pumps_.emplace_back([client, server] { pump(server, client); });
    }
  }
  static void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_RDWR);
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

// The server drops the TLS session while it sits in the pool: the next
// statements fail with a connection error or get a fresh session, and no
// write into the dead socket (db-lib's, the TLS layer's goodbye) ends the
// process with SIGPIPE. SIGPIPE stays at its default here on purpose.
TEST_F(MssqlTls, ADroppedSessionFailsItsStatementAndTheProcessLivesOn) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  Peer peer(serving(false));
  Relay relay(peer.standin().port());
  auto config = domain::default_connection_config();
  config.pool.max_connections = 1;
  auto provider = std::make_shared<MssqlProvider>(config);
  const std::string url = "sqlserver://sa:Stand-in%231@127.0.0.1:" + std::to_string(relay.port()) +
                          ";database=shop?encrypt=required" + ca(pki_.ca);
  run(provider->connect_with_config(url, config));
  ASSERT_EQ(run(provider->execute_read("SELECT * FROM types", {})).rows.size(), 2u);
  relay.cut();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Long enough to need many TDS packets and TLS records after the first write fails.
  const std::string long_text = "SELECT '" + std::string(200000, 'x') + "'";
  std::optional<AppError> failure;
  try {
    run(provider->execute_read(long_text, {}));
  } catch (const AppError& e) {
    failure = e;
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message().find("Stand-in"), std::string::npos) << failure->message();
  // The dead session was dropped: the next statement runs on a new one.
  EXPECT_EQ(run(provider->execute_read("SELECT * FROM types", {})).rows.size(), 2u);
  run(provider->disconnect());
}

}  // namespace
}  // namespace korvanest::testing::ms
