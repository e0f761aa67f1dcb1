// Connecting: failures and their texts, TLS modes, the pool's limits, lost
// connections, forks and the database switch.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "my_test_support.hpp"
#include "providers/database/mysql/my_connection.hpp"
#include "providers/database/mysql/my_url.hpp"

namespace korvanest::testing::my {
namespace {

namespace fs = std::filesystem;
using domain::ProviderConfig;
using providers::database::mysql::MyError;
using providers::database::mysql::nothing_listens;

TEST(MyConnect, FailuresNameTheCauseAndNeverTheSecret) {
  MysqlProvider provider(domain::default_connection_config(), false);
  EXPECT_FALSE(run(provider.is_connected()));
  EXPECT_FALSE(run(provider.ping()));
  EXPECT_EQ(provider.provider_name(), "MySQL");

  const std::string secret = "s3cr3t-Pa55";
  auto wrong = error_of([&]() -> Task<void> {
    co_await provider.connect(url_for(server().user, secret, server().database, "ssl-mode=DISABLED"));
  });
  EXPECT_EQ(wrong.code(), "CONN_012");
  EXPECT_NE(wrong.message().find("Failed to create connection pool: "), std::string::npos) << wrong.message();
  EXPECT_EQ(wrong.message().find(secret), std::string::npos);
  EXPECT_FALSE(run(provider.is_connected()));

  // The URL reader never echoes what it was given.
  for (const std::string& bad : std::vector<std::string>{"postgres://u:" + secret + "@h/db", "mysql://u:" + secret + "@h:99999/db",
                                "mysql://u:" + secret + "@h/db?ssl-mode=" + secret, "mysql://u:%zz" + secret + "@h/d"}) {
    auto e = error_of([&]() -> Task<void> { co_await provider.connect(bad); });
    EXPECT_EQ(e.code(), "CONN_001") << bad;
    EXPECT_EQ(e.message().rfind("Invalid connection string: ", 0), 0u) << e.message();
    EXPECT_EQ(e.message().find(secret), std::string::npos) << e.message();
  }

  // Nobody listens on this port, or the name does not resolve: CONN_001 at
  // once with the client's own error, not the pool's time-out after retrying
  // (which would say "timed out after 120s").
  ProviderConfig patient = domain::default_connection_config();
  patient.pool.acquire_timeout = std::chrono::seconds(120);
  for (const std::string host : {"127.0.0.1:1", "no-such-host.invalid:3306"}) {
    auto refused = error_of([&]() -> Task<void> {
      co_await provider.connect_with_config("mysql://u:" + secret + "@" + host + "/db?ssl-mode=DISABLED", patient);
    });
    EXPECT_EQ(refused.code(), "CONN_001") << host;
    EXPECT_EQ(refused.message().find("timed out"), std::string::npos) << refused.message();
    EXPECT_EQ(refused.message().find(secret), std::string::npos);
  }
}

TEST(MyConnectRefusal, OnlyDefiniteNetworkAnswersCount) {
  using K = MyError::Kind;
  struct Case {
    MyError error;
    bool definite;
  };
  for (const auto& c : std::vector<Case>{
           {MyError(K::Io, "Can't connect to server on '127.0.0.1' (111)", 2003), true},
           {MyError(K::Io, "Can't connect to server on '10.1.2.3' (113)", 2003), true},
           {MyError(K::Io, "Unknown server host 'x.invalid' (-2)", 2005), true},
           {MyError(K::Io, "Can't connect to server on '10.1.2.3' (110)", 2003), false},
           {MyError(K::Io, "Lost connection to server at 'handshake: reading initial communication packet'", 2013), false},
           {MyError(K::Io, "timed out while connecting to the server"), false},
           {MyError(K::Server, "Access denied (111)", 1045), false}}) {
    EXPECT_EQ(nothing_listens(c.error), c.definite) << c.error.text();
  }
}

std::string make_other_ca() {
  const fs::path dir = fs::temp_directory_path() / ("korvanest_my_ca_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=Other -keyout '" +
                          (dir / "k.pem").string() + "' -out '" + (dir / "ca.pem").string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return (dir / "ca.pem").string();
}

TEST(MyConnect, TlsModesKeepTheirMeaning) {
  const auto& s = server();
  auto connects = [](const std::string& url) {
    MysqlProvider p(domain::default_connection_config(), true);
    std::optional<AppError> failure;
    try {
      run(p.connect(url));
      run(p.disconnect());
    } catch (const AppError& e) {
      failure = e;
    }
    return failure;
  };
  const std::string ca = "ssl-ca=" + s.ca_file;
  EXPECT_FALSE(connects(url(s.database, "ssl-mode=VERIFY_CA&" + ca)));
  EXPECT_FALSE(connects(url(s.database, "ssl-mode=VERIFY_IDENTITY&" + ca)));
  EXPECT_FALSE(connects(url(s.database, "ssl-mode=REQUIRED")));

  auto wrong_ca = connects(url(s.database, "ssl-mode=VERIFY_CA&ssl-ca=" + make_other_ca()));
  ASSERT_TRUE(wrong_ca);
  EXPECT_EQ(wrong_ca->code(), "CONN_001");
  EXPECT_NE(wrong_ca->message().find("TLS could not be established"), std::string::npos) << wrong_ca->message();

  // The TLS-only account: PREFERRED takes TLS when the server offers it,
  // DISABLED does not and is refused.
  EXPECT_FALSE(connects(url_for(s.tls_user, s.tls_password, s.database, "ssl-mode=PREFERRED")));
  EXPECT_FALSE(connects(url_for(s.tls_user, s.tls_password, s.database, "")));
  auto plain = connects(url_for(s.tls_user, s.tls_password, s.database, "ssl-mode=DISABLED"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->code(), "CONN_012");

  MysqlProvider p(domain::default_connection_config(), true);
  run(p.connect(url(s.database, "ssl-mode=REQUIRED")));
  EXPECT_EQ(p.tls_summary(), "REQUIRED");
  auto cipher = run(p.execute_read("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {}));
  ASSERT_EQ(cipher.rows.size(), 1u);
  EXPECT_NE(cipher.rows[0][1].get<std::string>(), "");
  run(p.disconnect());
}

TEST(MyConnect, TlsStateTellsWhatWasNegotiatedUnderEachMode) {
  const auto& s = server();
  struct Case {
    std::string url;
    std::string mode;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {url(s.database, "ssl-mode=VERIFY_IDENTITY&ssl-ca=" + s.ca_file), "VERIFY_IDENTITY", true},
      {url(s.database, "ssl-mode=REQUIRED"), "REQUIRED", true},
      // The server offers TLS, so preferring takes it; disabled stays plain.
      {url(s.database, "ssl-mode=PREFERRED"), "PREFERRED", true},
      {url(s.database, "ssl-mode=DISABLED"), "DISABLED", false},
  };
  for (const auto& c : cases) {
    MysqlProvider p(domain::default_connection_config(), true);
    run(p.connect(c.url));
    const auto state = run(p.tls_state());
    ASSERT_TRUE(state) << c.mode;
    EXPECT_EQ(state->mode, c.mode);
    EXPECT_EQ(state->encrypted, c.encrypted) << c.mode;
    // The server's own view of a session of the same pool.
    auto cipher = run(p.execute_read("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {}));
    EXPECT_EQ(state->cipher, cipher.rows.at(0).at(1).get<std::string>()) << c.mode;
    if (c.encrypted) {
      EXPECT_EQ(state->protocol.rfind("TLSv1.", 0), 0u) << state->protocol;
    } else {
      EXPECT_EQ(state->protocol, "");
    }
    run(p.disconnect());
  }
  MysqlProvider idle(domain::default_connection_config(), true);
  EXPECT_THROW(run(idle.tls_state()), AppError);
}

// Starts a task on the runtime and answers its future.
template <class T>
std::future<T> start(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future);
}

TEST(MyConnect, ExhaustedPoolIsMarkedForTheLivenessProbe) {
  ProviderConfig one = domain::default_connection_config();
  one.pool.max_connections = 1;
  one.pool.acquire_timeout = std::chrono::seconds(1);
  auto p = connect(server().database, one);
  auto busy = start(p->execute_read("SELECT SLEEP(3)", {}));
  ASSERT_TRUE(wait_for([&] { return p->pool_stats()->idle == 0; }, std::chrono::seconds(5)));
  auto e = error_of([&]() -> Task<void> { co_await p->execute_read("SELECT 1", {}); });
  EXPECT_EQ(e.code(), "QUERY_001");
  ASSERT_TRUE(e.context());
  EXPECT_EQ(e.context()->at("probe_liveness"), "1");
  busy.get();
  run(p->disconnect());
}

TEST(MyConnect, KilledConnectionIsLostOnReadsAndAFailedUpdateOnWrites) {
  ProviderConfig one = domain::default_connection_config();
  one.pool.max_connections = 1;
  auto p = connect(server().database, one);
  auto id_of = [&] { return run(p->execute_read("SELECT CONNECTION_ID()", {})).rows[0][0].get<std::uint64_t>(); };
  auto kill_during = [&](auto statement) {
    const auto id = id_of();
    auto pending = start(std::move(statement));
    EXPECT_TRUE(wait_for([&] {
      return mariadb(server().database, "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " +
                                            std::to_string(id) + " AND info LIKE '%SLEEP(20)%'") == "1";
    }, std::chrono::seconds(5)));
    mariadb(server().database, "KILL CONNECTION " + std::to_string(id));
    try {
      pending.get();
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "the statement survived the kill";
    return AppError(ErrorCode::SYS_010, "");
  };
  auto read = kill_during(p->execute_read("SELECT SLEEP(20)", {}));
  EXPECT_EQ(read.code(), "CONN_011") << read.message();
  EXPECT_EQ(read.message(), "Connection lost - the database server is unreachable");
  auto write = kill_during(p->execute_write("DO SLEEP(20)", {}));
  EXPECT_EQ(write.code(), "QUERY_004") << write.message();
  // The pool dropped the dead connection and serves a new one.
  EXPECT_EQ(run(p->execute_read("SELECT 1 AS one", {})).rows[0][0], 1);
  run(p->disconnect());
}

TEST(MyConnect, DisconnectIsBoundedForABusyConnection) {
  auto p = connect(server().database);
  auto busy = start(p->execute_read("SELECT SLEEP(30)", {}));
  ASSERT_TRUE(wait_for([&] { return p->pool_stats()->idle == 0; }, std::chrono::seconds(5)));
  const auto begin = std::chrono::steady_clock::now();
  run(p->disconnect());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_THROW(busy.get(), AppError);
  EXPECT_FALSE(run(p->is_connected()));
}

// OpenSSL keeps its errors per thread and reads a TLS read's outcome from
// that queue. Whatever else ran on a runtime thread before (here: an error put
// there on purpose, as a refused handshake of another connection leaves one)
// must not make a statement that only waits for the server's answer fail as a
// lost connection.
// Leaves an OpenSSL error in the queue of every runtime worker: each worker
// takes one of the posted tasks and holds it until all have one.
void leave_a_tls_error_on_every_worker() {
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  auto all = std::make_shared<std::latch>(workers);
  for (unsigned i = 0; i < workers; ++i) {
    asio::post(Runtime::global().executor(), [all] {
      ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
      all->arrive_and_wait();
    });
  }
  all->wait();
}

// A fresh TLS 1.3 connection's first reads also take the server's session
// tickets, which is where a stale error used to be taken for the read's own.
TEST(MyConnect, AnErrorLeftInTheThreadsTlsQueueLosesNoConnection) {
  for (int i = 0; i < 40; ++i) {
    MysqlProvider p(domain::default_connection_config(), true);
    leave_a_tls_error_on_every_worker();
    run(p.connect(url(server().database, "ssl-mode=REQUIRED")));
    for (int j = 0; j < 2; ++j) {
      leave_a_tls_error_on_every_worker();
      auto r = run(p.execute_read("SELECT " + std::to_string(i) + " AS i", {}));
      EXPECT_EQ(r.rows.at(0).at(0), i);
    }
    run(p.disconnect());
  }
}

TEST(MyConnect, ForkSharesThePoolAndSwitchKeepsTheOptions) {
  TempDatabase odd("my_sw");
  const std::string name = odd.name() + "?a/b";
  mariadb(server().database, "CREATE DATABASE `" + name + "`");
  ProviderConfig config = domain::default_connection_config();
  config.pool.max_connections = 3;
  auto p = std::make_shared<MysqlProvider>(config, true);
  run(p->connect_with_config(url(server().database, "ssl-mode=REQUIRED"), config));
  EXPECT_EQ(p->provider_name(), "MariaDB");

  auto fork = p->fork_with_shared_pool();
  ASSERT_TRUE(fork);
  auto refused = error_of([&]() -> Task<void> { co_await fork->switch_database("x"); });
  EXPECT_EQ(refused.code(), "CONN_008");

  run(p->begin_transaction());
  auto open = error_of([&]() -> Task<void> { co_await p->switch_database(name); });
  EXPECT_EQ(open.code(), "SCHEMA_004");
  EXPECT_TRUE(run(p->transaction_state()));
  run(p->rollback_transaction());

  run(p->switch_database(name));
  EXPECT_EQ(run(p->current_database()), name);
  EXPECT_EQ(p->tls_summary(), "REQUIRED");
  EXPECT_EQ(p->config().pool.max_connections, 3u);
  mariadb(server().database, "DROP DATABASE `" + name + "`");
  run(p->disconnect());
}

TEST(MyConnect, ReadOnlySessionsAndAccountsWithoutGrants) {
  TempDatabase db("my_ro");
  mariadb(db.name(), "CREATE TABLE t (id INT PRIMARY KEY)");
  ProviderConfig ro = domain::default_connection_config();
  ro.read_only = true;
  ro.pool.max_connections = 2;
  auto p = std::make_shared<MysqlProvider>(ro, true);
  run(p->connect_with_config(db.url(), ro));
  // Every connection of the pool refuses writes, the second one too.
  for (int i = 0; i < 2; ++i) {
    auto e = error_of([&]() -> Task<void> { co_await p->execute_write("INSERT INTO t VALUES (1)", {}); });
    EXPECT_EQ(e.code(), "QUERY_004");
    EXPECT_NE(e.message().find("READ ONLY"), std::string::npos) << e.message();
  }
  EXPECT_EQ(run(p->execute_read("SELECT COUNT(*) AS n FROM t", {})).rows[0][0], 0);
  run(p->disconnect());

  // An account without grants sees no database of ours and gets empty
  // catalogue answers, not failures.
  const auto& s = server();
  MysqlProvider limited(domain::default_connection_config(), true);
  run(limited.connect(url_for(s.limited_user, s.limited_password, "", "ssl-mode=DISABLED")));
  auto names = run(limited.fetch_databases());
  EXPECT_EQ(std::count(names.begin(), names.end(), db.name()), 0);
  EXPECT_TRUE(run(limited.get_columns(db.name(), "t")).empty());
  EXPECT_EQ(run(limited.current_database()), "");
  auto denied = error_of([&]() -> Task<void> { co_await limited.get_table_ddl(db.name(), "t"); });
  EXPECT_EQ(denied.code(), "QUERY_001");
  run(limited.disconnect());
}

TEST(MyUrl, DatabaseSwitchRewrite) {
  using providers::database::mysql::url_with_database;
  EXPECT_EQ(url_with_database("mysql://u:p@h:1/a?ssl-mode=REQUIRED", "b"), "mysql://u:p@h:1/b?ssl-mode=REQUIRED");
  EXPECT_EQ(url_with_database("mysql://u@h:1", "b"), "mysql://u@h:1/b");
  EXPECT_EQ(url_with_database("mysql://u@h:1?x=1", "b/c?d"), "mysql://u@h:1/b%2Fc%3Fd?x=1");
  EXPECT_THROW(url_with_database("mysql://h:1/a", "b"), AppError);
  auto params = providers::database::mysql::parse_mysql_url("mysql://h");
  EXPECT_EQ(params.user, "root");
  EXPECT_EQ(params.port, 3306u);
  EXPECT_FALSE(params.database);
  EXPECT_EQ(params.tls_mode, domain::TlsMode::Prefer);
  auto decoded = providers::database::mysql::parse_mysql_url("mysql://a%40b:p%3Aw@[::1]:3307/d%2Fb?ssl-ca=%2Ftmp%2Fca");
  EXPECT_EQ(decoded.user, "a@b");
  EXPECT_EQ(decoded.password, "p:w");
  EXPECT_EQ(decoded.host, "::1");
  EXPECT_EQ(decoded.port, 3307u);
  EXPECT_EQ(decoded.database, "d/b");
  EXPECT_EQ(decoded.ssl_ca, "/tmp/ca");
}

}  // namespace
}  // namespace korvanest::testing::my
