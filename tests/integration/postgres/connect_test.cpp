// Connecting: the pool, failures and their texts, TLS modes and client keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pg_test_support.hpp"
#include "providers/database/postgres/connect_options.hpp"

namespace korvanest::testing::pg {
namespace {

namespace fs = std::filesystem;
using domain::ProviderConfig;

std::string app_name(const std::string& tag) { return "korvanest_test_" + tag + "_" + std::to_string(::getpid()); }

int backends_named(const std::string& name, const std::string& state_filter = "") {
  std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name + "'";
  if (!state_filter.empty()) sql += " AND state = '" + state_filter + "'";
  return std::stoi(psql("postgres", sql));
}

TEST(PgConnect, NewProviderIsNotConnected) {
  PostgresProvider provider(domain::default_connection_config(), false);
  EXPECT_FALSE(run(provider.is_connected()));
  for (auto op : std::vector<std::function<Task<void>()>>{
           [&]() -> Task<void> { co_await provider.test_connection(); },
           [&]() -> Task<void> { co_await provider.ping(); },
           [&]() -> Task<void> { co_await provider.execute_read("SELECT 1", {}); },
           [&]() -> Task<void> { co_await provider.fetch_databases(); },
           [&]() -> Task<void> { co_await provider.begin_transaction(); }}) {
    auto e = error_of(op);
    EXPECT_EQ(e.code(), "CONN_008");
    EXPECT_EQ(e.message(), "Not connected to database");
  }
  EXPECT_EQ(provider.fork_with_shared_pool(), nullptr);
}

TEST(PgConnect, ConnectLeavesOneIdleBackend) {
  ProviderConfig config = domain::default_connection_config();
  config.application_name = app_name("idle");
  auto provider = connect(server().database, false, config);
  EXPECT_TRUE(run(provider->is_connected()));
  EXPECT_TRUE(run(provider->ping()));
  run(provider->test_connection());
  EXPECT_EQ(backends_named(*config.application_name), 1);
  EXPECT_EQ(backends_named(*config.application_name, "idle"), 1);
  ASSERT_TRUE(provider->pool_stats());
  EXPECT_EQ(provider->pool_stats()->idle, 1u);
  run(provider->disconnect());
  EXPECT_FALSE(run(provider->is_connected()));
  EXPECT_TRUE(wait_for([&] { return backends_named(*config.application_name) == 0; }, std::chrono::seconds(5)));
}

// A refused port and a name that does not resolve are definite answers:
// they fail the pool's wait at once with libpq's own error, however long the
// acquire timeout (a retry loop would end in "timed out after 120s").
TEST(PgConnect, RefusedOrUnknownHostFailsAtOnceWithTheDriversError) {
  ProviderConfig config = domain::default_connection_config();
  config.pool.acquire_timeout = std::chrono::seconds(120);
  struct Case {
    std::string host;
    std::string says;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:1", "Connection refused"},
                                         {"no-such-host.invalid:5432", "could not translate host name"}}) {
    PostgresProvider provider(config, false);
    auto e = error_of([&]() -> Task<void> {
      co_await provider.connect_with_config("postgresql://someone:s3cret-pw@" + c.host + "/db?sslmode=disable", config);
    });
    EXPECT_EQ(e.code(), "CONN_001") << c.host;
    EXPECT_EQ(e.message().rfind("Failed to create connection pool: ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("timed out"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("s3cret-pw"), std::string::npos);
    EXPECT_FALSE(run(provider.is_connected()));
  }
}

// A host that takes the connection and never answers is the one case that
// waits: the pool gives up at its acquire timeout and says so.
TEST(PgConnect, SilentServerFailsAtTheAcquireTimeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // never accepted: the kernel completes the handshake, nobody speaks
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  ProviderConfig config = domain::default_connection_config();
  config.pool.acquire_timeout = std::chrono::seconds(1);
  PostgresProvider provider(config, false);
  auto e = error_of([&]() -> Task<void> {
    co_await provider.connect_with_config(
        "postgresql://someone:s3cret-pw@127.0.0.1:" + std::to_string(port) + "/db?sslmode=disable", config);
  });
  ::close(listener);
  EXPECT_EQ(e.code(), "CONN_001");
  EXPECT_NE(e.message().find("timed out after 1s"), std::string::npos) << e.message();
  EXPECT_EQ(e.message().find("s3cret-pw"), std::string::npos);
}

TEST(PgConnect, WrongPasswordIsAuthenticationFailure) {
  const std::string password = "not-the-password-7731";
  PostgresProvider provider(domain::default_connection_config(), false);
  for (std::string mode : {"disable", "prefer", "require"}) {
    auto e = error_of([&]() -> Task<void> {
      co_await provider.connect(url_for(server().user, password, server().database, "sslmode=" + mode));
    });
    EXPECT_EQ(e.code(), "CONN_012") << mode << ": " << e.message();
    EXPECT_EQ(e.message().rfind("Failed to create connection pool: ", 0), 0u);
    EXPECT_NE(e.message().find("password authentication failed"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find(password), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find(password), std::string::npos);
  }
}

// libpq refuses on our side, with no SQLSTATE, when the server asks for a
// password the connection lacks; the user is asked for one as for a wrong one.
TEST(PgConnect, MissingPasswordIsAuthenticationFailureAndNotRetried) {
  ProviderConfig config = domain::default_connection_config();
  // Retrying would use this up; one refused attempt ends long before it.
  config.pool.acquire_timeout = std::chrono::seconds(120);
  const std::string at = "@" + server().host + ":" + server().port + "/" + server().database;
  const std::vector<std::string> urls = {
      "postgresql://" + server().user + at + "?sslmode=disable",
      "postgresql://" + server().user + ":" + at + "?sslmode=prefer",
      "host=" + server().host + " port=" + server().port + " user=" + server().user + " dbname=" +
          server().database + " sslmode=disable",
  };
  // A password file of the user's could supply one; point libpq at none.
  const char* passfile = std::getenv("PGPASSFILE");
  const std::optional<std::string> saved = passfile ? std::optional<std::string>(passfile) : std::nullopt;
  ::setenv("PGPASSFILE", "/nonexistent/korvanest-test-pgpass", 1);
  ::unsetenv("PGPASSWORD");
  for (const auto& u : urls) {
    PostgresProvider provider(config, false);
    const auto start = std::chrono::steady_clock::now();
    auto e = error_of([&]() -> Task<void> { co_await provider.connect_with_config(u, config); });
    EXPECT_EQ(e.code(), "CONN_012") << u << ": " << e.message();
    EXPECT_EQ(e.message().rfind("Failed to create connection pool: ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find("fe_sendauth: no password supplied"), std::string::npos) << e.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << u << " was retried";
    EXPECT_FALSE(run(provider.is_connected()));
  }
  if (saved) {
    ::setenv("PGPASSFILE", saved->c_str(), 1);
  } else {
    ::unsetenv("PGPASSFILE");
  }
}

TEST(PgConnect, NoErrorTextContainsThePassword) {
  const std::string password = "Pw-With-Secret-9052";
  PostgresProvider provider(domain::default_connection_config(), false);
  const std::vector<std::string> urls = {
      // libpq quotes the bad escape, which lies in the password.
      "postgresql://user:" + password + "%zz@127.0.0.1:" + server().port + "/db",
      "postgresql://user:" + password + "@127.0.0.1:" + server().port + "/db?sslmode=bogus",
      "postgresql://user:" + password + "@127.0.0.1:" + server().port + "/db?nosuchoption=1",
      "host=127.0.0.1 port=" + server().port + " password=" + password + " sslmode=wrong",
      url_for(server().user, password, server().database, "sslmode=disable"),
      url_for(server().user, password, "no_such_database", "sslmode=disable"),
  };
  for (const auto& u : urls) {
    auto e = error_of([&]() -> Task<void> { co_await provider.connect(u); });
    EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
    EXPECT_EQ(serialize_app_error(e).dump().find(password), std::string::npos);
  }
}

TEST(PgConnect, InvalidConnectionString) {
  PostgresProvider provider(domain::default_connection_config(), false);
  auto e = error_of([&]() -> Task<void> { co_await provider.connect("localhost"); });
  EXPECT_EQ(e.code(), "CONN_001");
  EXPECT_EQ(e.message().rfind("Invalid connection string: ", 0), 0u) << e.message();
}

TEST(PgConnect, FailedReconnectKeepsThePreviousPool) {
  auto provider = connect(server().database);
  ProviderConfig changed = domain::default_connection_config();
  changed.pool.acquire_timeout = std::chrono::seconds(1);
  auto e = error_of([&]() -> Task<void> {
    co_await provider->connect_with_config(url_for(server().user, "wrong", server().database, "sslmode=disable"),
                                           changed);
  });
  EXPECT_EQ(e.code(), "CONN_012");
  EXPECT_TRUE(run(provider->is_connected()));
  EXPECT_TRUE(run(provider->ping()));
  EXPECT_EQ(provider->config().pool.acquire_timeout, std::chrono::seconds(1));
}

TEST(PgConnect, ForkSharesThePoolButNotTheTransaction) {
  auto provider = connect(server().database);
  auto fork = provider->fork_with_shared_pool();
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->provider_name(), "PostgreSQL");
  run(provider->begin_transaction());
  EXPECT_TRUE(run(provider->transaction_state()));
  EXPECT_FALSE(run(fork->transaction_state()));
  // A fork opens a transaction of its own, on a session of its own.
  run(fork->begin_transaction());
  EXPECT_TRUE(run(fork->transaction_state()));
  run(fork->rollback_transaction());
  EXPECT_FALSE(run(fork->transaction_state()));
  EXPECT_TRUE(run(provider->transaction_state()));
  EXPECT_EQ(run(fork->execute_read("SELECT 1 AS one", {})).rows.at(0).at(0), 1);
  run(provider->rollback_transaction());
  // Closing through the fork closes the shared pool under its source.
  run(fork->disconnect());
  EXPECT_TRUE(run(provider->is_connected()));
  EXPECT_FALSE(run(provider->ping()));
}

TEST(PgConnect, CockroachIdentity) {
  PostgresProvider provider(domain::default_connection_config(), true);
  EXPECT_EQ(provider.provider_name(), "CockroachDB");
  EXPECT_FALSE(provider.supports_pinned_script_session());
  EXPECT_TRUE(provider.is_postgres_family());
  PostgresProvider pg(domain::default_connection_config(), false);
  EXPECT_EQ(pg.provider_name(), "PostgreSQL");
  EXPECT_TRUE(pg.supports_pinned_script_session());
  EXPECT_FALSE(pg.is_aggregate_query("SELECT count(*) FROM t"));
}

TEST(PgConnect, TerminatedIdleConnectionIsReplaced) {
  ProviderConfig config = domain::default_connection_config();
  config.application_name = app_name("gone");
  config.pool.acquire_timeout = std::chrono::seconds(1);
  config.pool.max_connections = 1;
  auto provider = connect(server().database, false, config);
  psql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
                       *config.application_name + "'");
  ASSERT_TRUE(wait_for([&] { return backends_named(*config.application_name) == 0; }, std::chrono::seconds(5)));
  // The pool notices the closed connection before lending it and opens a
  // new one: the server is still there.
  EXPECT_TRUE(run(provider->ping()));
}

// ------------------------------------------------------------------ TLS

class PgTls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvanest-pg-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void sh(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  // A client certificate for the cert user, signed by the test CA, with the
  // key written in the form asked for.
  void make_client_cert(const std::string& key_form) {
    const std::string d = dir_.string();
    sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "/plain.key");
    sh("openssl req -new -key " + d + "/plain.key -subj /CN=" + server().cert_user + " -out " + d + "/client.csr");
    sh("openssl x509 -req -in " + d + "/client.csr -CA " + server().ca_file + " -CAkey " + server().ca_key +
       " -CAcreateserial -CAserial " + d + "/ca.srl -days 1 -out " + d + "/client.crt");
    if (key_form == "pkcs8-encrypted") {
      sh("openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -in " + d + "/plain.key -passout pass:" +
         passphrase + " -out " + d + "/client.key");
    } else if (key_form == "traditional-encrypted") {
      sh("openssl rsa -traditional -aes256 -in " + d + "/plain.key -passout pass:" + passphrase + " -out " + d +
         "/client.key");
    } else {
      sh("openssl pkcs8 -topk8 -nocrypt -in " + d + "/plain.key -out " + d + "/client.key");
    }
    fs::remove(dir_ / "plain.key");
    fs::permissions(dir_ / "client.key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  ProviderConfig tls_config(const std::string& password) const {
    ProviderConfig config = domain::default_connection_config();
    config.pool.acquire_timeout = std::chrono::seconds(5);
    domain::TlsSettings tls;
    tls.mode = domain::TlsMode::VerifyFull;
    tls.ca_cert = server().ca_file;
    tls.client_cert = (dir_ / "client.crt").string();
    tls.client_key = (dir_ / "client.key").string();
    tls.client_key_password = password;
    config.tls = tls;
    return config;
  }
  std::string cert_url() const {
    return "postgresql://" + server().cert_user + "@localhost:" + server().port + "/" + server().database +
           "?sslmode=verify-full";
  }
  std::vector<std::string> files_in_dir() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::string passphrase = "key-pass-3141";
  fs::path dir_;
};

TEST_F(PgTls, EncryptedPkcs8ClientKeyLogsIn) {
  make_client_cert("pkcs8-encrypted");
  const std::string key_before = [&] {
    std::ifstream in(dir_ / "client.key");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const auto files_before = files_in_dir();
  auto config = tls_config(passphrase);
  PostgresProvider provider(config, false);
  run(provider.connect_with_config(cert_url(), config));
  auto r = run(provider.execute_read("SELECT current_user::text AS u, ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {}));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], server().cert_user);
  EXPECT_EQ(r.rows[0][1], true);
  // A transaction's own connection uses the same key.
  run(provider.begin_transaction());
  run(provider.rollback_transaction());
  // No decrypted key was written anywhere beside it, and it is unchanged.
  EXPECT_EQ(files_in_dir(), files_before);
  std::ifstream in(dir_ / "client.key");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), key_before);
  EXPECT_NE(key_before.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
}

TEST_F(PgTls, WrongPassphraseAndWrongKeyForms) {
  make_client_cert("pkcs8-encrypted");
  {
    auto config = tls_config("wrong-pass");
    PostgresProvider provider(config, false);
    auto e = error_of([&]() -> Task<void> { co_await provider.connect_with_config(cert_url(), config); });
    EXPECT_EQ(e.code(), "VALID_007");
    EXPECT_TRUE(e.message() == "wrong passphrase or unsupported cipher for the encrypted client key" ||
                e.message() == "failed to decrypt the client key - check the passphrase and that the key is encrypted PKCS#8")
        << e.message();
    EXPECT_EQ(std::string(e.what()).find("wrong-pass"), std::string::npos);
  }
  for (std::string form : {"traditional-encrypted", "pkcs8-plain"}) {
    make_client_cert(form);
    auto config = tls_config(passphrase);
    PostgresProvider provider(config, false);
    auto e = error_of([&]() -> Task<void> { co_await provider.connect_with_config(cert_url(), config); });
    EXPECT_EQ(e.code(), "VALID_007") << form;
    EXPECT_EQ(e.message(),
              "unsupported encrypted-key format; convert the client key to PKCS#8 (BEGIN ENCRYPTED PRIVATE KEY)")
        << form;
  }
  {
    auto config = tls_config(passphrase);
    config.tls->client_key = (dir_ / "missing.key").string();
    PostgresProvider provider(config, false);
    auto e = error_of([&]() -> Task<void> { co_await provider.connect_with_config(cert_url(), config); });
    EXPECT_EQ(e.code(), "SYS_001");
    EXPECT_EQ(e.message().rfind("Failed to read TLS client key '" + (dir_ / "missing.key").string() + "': ", 0), 0u)
        << e.message();
  }
}

TEST_F(PgTls, VerificationModesKeepTheirMeaning) {
  const std::string base = "postgresql://" + server().user + ":" + server().password + "@";
  const std::string tail = ":" + server().port + "/" + server().database;
  auto attempt = [&](const std::string& host, const std::string& query) -> std::optional<AppError> {
    ProviderConfig config = domain::default_connection_config();
    config.pool.acquire_timeout = std::chrono::seconds(3);
    PostgresProvider provider(config, false);
    try {
      run(provider.connect_with_config(base + host + tail + "?" + query, config));
      return std::nullopt;
    } catch (const AppError& e) {
      return e;
    }
  };
  const std::string ca = "sslrootcert=" + server().ca_file;
  EXPECT_FALSE(attempt("localhost", "sslmode=verify-full&" + ca));
  EXPECT_FALSE(attempt("127.0.0.1", "sslmode=verify-ca&" + ca));
  EXPECT_FALSE(attempt("127.0.0.1", "sslmode=require"));
  // A CA that did not sign the server's certificate fails verification.
  sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=Other -keyout " + (dir_ / "other.key").string() +
     " -out " + (dir_ / "other.crt").string());
  auto e = attempt("localhost", "sslmode=verify-ca&sslrootcert=" + (dir_ / "other.crt").string());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), "CONN_001");
  EXPECT_NE(e->message().find("TLS could not be established"), std::string::npos) << e->message();
  // The configuration asks for verification while the URL only asks for
  // TLS: the stricter mode wins, and the wrong CA is refused.
  ProviderConfig config = domain::default_connection_config();
  config.pool.acquire_timeout = std::chrono::seconds(3);
  domain::TlsSettings tls;
  tls.mode = domain::TlsMode::VerifyCa;
  tls.ca_cert = (dir_ / "other.crt").string();
  config.tls = tls;
  PostgresProvider provider(config, false);
  auto stricter = error_of([&]() -> Task<void> {
    co_await provider.connect_with_config(base + "localhost" + tail + "?sslmode=require", config);
  });
  EXPECT_EQ(stricter.code(), "CONN_001");
}

}  // namespace
}  // namespace korvanest::testing::pg
