// Connecting to the real Redis: passwords, ACL users, TLS with the test CA
// (file and SSL_CERT_FILE), client certificates, refused verification, and
// a listener that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "redis_test_support.hpp"

namespace korvanest::testing::redis {
namespace {

namespace fs = std::filesystem;

// The user part is empty, so the password is for Redis's default user. It goes into the URL
// unescaped and must not hold characters that have a meaning there.
std::string tls_url(const std::string& fragment = "") {
  const auto& s = server();
  return "rediss://:" + s.password + "@" + s.host + ":" + s.tls_port + "/0" + fragment;
}

// Without a CA path the file setting stays empty. The client certificate and key start empty too,
// and tests that need them assign them afterwards.
domain::ProviderConfig tls_config(domain::TlsMode mode, std::optional<std::string> ca = std::nullopt) {
  auto c = domain::default_connection_config();
  c.tls = domain::TlsSettings{mode, std::move(ca), std::nullopt, std::nullopt, std::nullopt};
  return c;
}

// Uses a new provider for each call, so no state carries over from an earlier attempt. The same
// settings go to the constructor and to the connect; by default they are the plain default config.
AppError connect_error(const std::string& u, domain::ProviderConfig c = domain::default_connection_config()) {
  RedisProvider p(c);
  return error_of([&] { return p.connect_with_config(u, c); });
}

TEST(RedisConnect, PasswordAclUserAndDatabaseFromTheUrl) {
  const auto& s = server();
  auto p = connect(5);
  EXPECT_TRUE(run(p->ping()));
  EXPECT_EQ(run(p->current_database()), "5");
  const std::string key = unique("where");
  run(p->execute_write("SET " + key + " here", {}));
  // Read back through the command line client in database 5, so the check does not depend on the
  // provider's own idea of where it is.
  EXPECT_EQ(cli(5, {"GET", key}), "here");

  RedisProvider acl(domain::default_connection_config());
  run(acl.connect("redis://" + s.acl_user + ":" + s.acl_password + "@" + s.host + ":" + s.port));
  // ACL WHOAMI makes the server name the user it authenticated, which a mere successful login
  // would not show.
  EXPECT_EQ(run(acl.execute_read("ACL WHOAMI", {})).rows[0][0], s.acl_user);

  // The read-only user logs in; the server refuses its writes.
  RedisProvider ro(domain::default_connection_config());
  run(ro.connect("redis://" + s.ro_user + ":" + s.ro_password + "@" + s.host + ":" + s.port));
  EXPECT_EQ(run(ro.execute_read("DBSIZE", {})).rows.size(), 1u);
  auto e = error_of([&]() -> Task<void> { co_await ro.execute_write("SET x 1", {}); });
  EXPECT_EQ(e.code(), "QUERY_004");
  EXPECT_NE(e.message().find("NOPERM"), std::string::npos);
  // It may not read the "databases" setting: the picker still offers every
  // database the server has, and the connection stays on its own.
  auto names = run(ro.fetch_databases());
  EXPECT_EQ(static_cast<int>(names.size()), s.databases);
  // Numbering starts at 0, so a server with 16 databases ends its list with "db15".
  EXPECT_EQ(names.back(), "db" + std::to_string(s.databases - 1));
  const std::string mark = unique("ro_mark");
  cli(0, {"SET", mark, "in db0"});
  // The URL names no database, so the connection belongs on 0. Finding a key that was set there by
  // other means shows that listing the databases did not leave it on another one.
  EXPECT_EQ(run(ro.execute_read("GET " + mark, {})).rows.at(0).at(0), "in db0");
  cli(0, {"DEL", mark});
}

TEST(RedisConnect, WrongOrMissingPasswordOpensThePromptAndIsNeverEchoed) {
  const auto& s = server();
  const std::string wrong = "wrong-pass-1234";
  // Three ways to fail: a wrong password for the default user, a wrong one for a named ACL user,
  // and none at all. They share one code.
  for (const std::string& u : {"redis://:" + wrong + "@" + s.host + ":" + s.port,
                               "redis://" + s.acl_user + ":" + wrong + "@" + s.host + ":" + s.port,
                               "redis://" + s.host + ":" + s.port}) {
    auto e = connect_error(u);
    EXPECT_EQ(e.code(), "CONN_012") << e.message();
    EXPECT_EQ(e.message().find(wrong), std::string::npos);
    // The text of what() is checked apart from message(), since either could carry the URL along.
    EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos);
  }
}

TEST(RedisConnect, TlsWithTheTestCaFromTheFileOrTheEnvironment) {
  const auto& s = server();
  for (auto mode : {domain::TlsMode::VerifyFull, domain::TlsMode::VerifyCa}) {
    auto c = tls_config(mode, s.ca_file);
    RedisProvider p(c);
    run(p.connect_with_config(tls_url(), c));
    EXPECT_TRUE(run(p.ping()));
  }
  // No CA file: the system trust store, which honours SSL_CERT_FILE.
  auto e = connect_error(tls_url(), tls_config(domain::TlsMode::VerifyFull));
  // Runs before the variable is set: the system store does not know the test CA, so verification
  // has to fail. This needs an environment without SSL_CERT_FILE.
  EXPECT_EQ(e.code(), "CONN_001");
  EXPECT_NE(e.message().find("certificate verify failed"), std::string::npos) << e.message();
  ::setenv("SSL_CERT_FILE", s.ca_file.c_str(), 1);
  {
    // The same settings as those just refused; only the environment differs, so the success comes
    // from SSL_CERT_FILE.
    auto c = tls_config(domain::TlsMode::VerifyFull);
    RedisProvider p(c);
    run(p.connect_with_config(tls_url(), c));
    EXPECT_TRUE(run(p.ping()));
  }
  ::unsetenv("SSL_CERT_FILE");
  // prefer/require encrypt without verifying (the builder's "#insecure");
  // a verify mode never falls back, whatever the fragment says.
  auto insecure = tls_config(domain::TlsMode::Require);
  RedisProvider p(insecure);
  run(p.connect_with_config(tls_url("#insecure"), insecure));
  EXPECT_TRUE(run(p.ping()));
  // The variable is unset again by now and no CA file is given, so a connection here could only
  // mean that the fragment had switched verification off.
  EXPECT_EQ(connect_error(tls_url("#insecure"), tls_config(domain::TlsMode::VerifyCa)).code(), "CONN_001");
  // A TLS port reached without TLS, and TLS settings with a plain URL.
  EXPECT_EQ(connect_error(url(0), tls_config(domain::TlsMode::Require)).code(), "CONN_001");
}

// A client key and certificate signed by `ca` (a new CA when empty).
std::pair<std::string, std::string> client_identity(const fs::path& dir, const std::string& ca_key,
                                                    const std::string& ca_cert) {
  std::string key_ca = ca_key, cert_ca = ca_cert;
  // A lambda returning void, because ASSERT_EQ returns without a value and cannot stand in a
  // function that returns a pair. A failed command therefore ends the lambda alone, and the
  // commands after it still run. Paths reach the shell unquoted, so they must not contain spaces.
  auto sh = [](const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; };
  if (key_ca.empty()) {
    key_ca = (dir / "other-ca.key").string();
    cert_ca = (dir / "other-ca.crt").string();
    // Here -x509 makes a self-signed certificate that serves as the CA, and -nodes leaves the key
    // without a passphrase, so nothing stops to prompt.
    sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=Other -keyout " + key_ca + " -out " + cert_ca);
  }
  const std::string key = (dir / "client.key").string(), csr = (dir / "client.csr").string(),
                    crt = (dir / "client.crt").string();
  sh("openssl req -newkey rsa:2048 -nodes -subj /CN=client -keyout " + key + " -out " + csr);
  sh("openssl x509 -req -in " + csr + " -CA " + cert_ca + " -CAkey " + key_ca + " -CAcreateserial -days 1 -out " + crt);
  // Certificate first, then key: the reverse of the order in which the CA's pair is passed in.
  return {crt, key};
}

TEST(RedisConnect, ClientCertificatesAreSentAndCheckedByTheServer) {
  const auto& s = server();
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/korvanest-redis-mtls-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    // Appending "" keeps the same directory, so client.key lands directly in dir, where the
    // key-only case below names it.
    const auto [crt, key] = client_identity(dir / "", s.ca_key, s.ca_file);
    auto c = tls_config(domain::TlsMode::VerifyFull, s.ca_file);
    c.tls->client_cert = crt;
    c.tls->client_key = key;
    RedisProvider p(c);
    run(p.connect_with_config(tls_url(), c));
    EXPECT_TRUE(run(p.ping()));
  }
  {
    // A directory of its own keeps the second pair from overwriting the first.
    fs::create_directory(dir / "other");
    const auto [crt, key] = client_identity(dir / "other", "", "");
    // The CA file is still the right one, so the server's certificate verifies and what gets
    // refused is the client's, signed by a CA the server does not know.
    auto c = tls_config(domain::TlsMode::VerifyFull, s.ca_file);
    c.tls->client_cert = crt;
    c.tls->client_key = key;
    EXPECT_EQ(connect_error(tls_url(), c).code(), "CONN_001");
  }
  auto only_key = tls_config(domain::TlsMode::Require);
  only_key.tls->client_key = (dir / "client.key").string();
  EXPECT_EQ(connect_error(tls_url(), only_key).message(), "Redis client key requires a client certificate");
  auto missing = tls_config(domain::TlsMode::VerifyFull, (dir / "nope.crt").string());
  // A CA file that cannot be found is reported as SYS_001, apart from the CONN_001 of a refused
  // connection.
  EXPECT_EQ(connect_error(tls_url(), missing).code(), "SYS_001");
  fs::remove_all(dir);
}

TEST(RedisConnect, AListenerThatNeverAnswersTimesOut) {
  // Accepted by the kernel, never read: the login waits until the bound.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then writes it into the
  // same struct, in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto start = std::chrono::steady_clock::now();
  auto e = connect_error("redis://:pw@127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(e.code(), "CONN_001");
  EXPECT_EQ(e.message(), "Redis connection timeout after 10 seconds");
  // Leaves 5 seconds of slack over the 10 second limit for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(RedisConnect, AReplyNestedFiftyThousandDeepIsAProtocolErrorNotACrash) {
  // Builds 50000 arrays of one element, each inside the other, around the integer 1. That is only
  // about 200 KB, so it is the depth and not the size that must be refused, at 512 levels.
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  // The login's commands get ordinary answers so that connect succeeds; the deep reply comes with
  // the first real command.
  ScriptedServer hostile([&](const std::vector<std::string>& argv) -> std::string {
    if (argv.at(0) == "PING") return "+PONG\r\n";
    if (argv.at(0) == "INFO") return "$0\r\n\r\n";
    if (argv.at(0) == "COMMAND") return "*0\r\n";
    return deep;
  });
  auto p = std::make_shared<RedisProvider>(domain::default_connection_config());
  run(p->connect(hostile.url()));
  for (int round = 0; round < 2; ++round) {  // the broken connection is replaced, and fails alike
    auto e = error_of([&]() -> Task<void> { co_await p->execute_read("GET x", {}); });
    EXPECT_EQ(e.message(), "Redis query failed: malformed reply from the server: reply nested deeper than 512 levels");
  }
  // The same reply by way of execute_command has its own code and wording, and says that the
  // connection was closed.
  auto e = error_of([&]() -> Task<void> { co_await p->execute_command("0", "LRANGE k 0 -1", {}, std::nullopt); });
  EXPECT_EQ(e.code(), "CONN_011");
  EXPECT_EQ(e.message(),
            "Malformed reply from the Redis server: reply nested deeper than 512 levels (the connection was closed)");
  // The same at the login: refused, not a crash.
  RedisProvider again(domain::default_connection_config());
  // Only PING is answered normally here, so the deep reply arrives while connect is still running
  // its checks.
  ScriptedServer at_login([&](const std::vector<std::string>& argv) -> std::string {
    return argv.at(0) == "PING" ? "+PONG\r\n" : deep;
  });
  EXPECT_EQ(error_of([&] { return again.connect(at_login.url()); }).message(),
            "Redis connection check failed: malformed reply from the server: reply nested deeper than 512 levels");
}

TEST(RedisConnect, DisconnectAndLiveness) {
  auto p = connect(0);
  EXPECT_TRUE(run(p->is_connected()));
  run(p->disconnect());
  EXPECT_FALSE(run(p->is_connected()));
  EXPECT_EQ(error_of([&] { return p->test_connection(); }).code(), "CONN_008");
  // With no connection, opening a subscription gives an empty result, where test_connection
  // reports an error.
  EXPECT_FALSE(p->open_pubsub_subscription("c", {"x"}, {}));
  // Still answered after the disconnect, so the value cannot come from the server.
  EXPECT_EQ(run(p->current_database()), "0");
}

}  // namespace
}  // namespace korvanest::testing::redis
