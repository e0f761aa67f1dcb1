// Connections through SSH tunnels that go wrong, and passwords that must not
// show, through the commands the front end sends: a killed SSH session, an
// SSH server that never answers, a peer that asks for the password in clear,
// and connection strings whose passwords hold blanks, quotes and line breaks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <future>
#include <sstream>

#include "../postgres/pg_test_support.hpp"
#include "../ssh/ssh_test_support.hpp"
#include "lifecycle_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "ssh/pg_password_guard.hpp"
#include "services/lifecycle/transport.hpp"

using namespace korvanest::testing::lifecycle;
using namespace std::chrono_literals;
namespace pg = korvanest::testing::pg;
namespace fs = std::filesystem;

namespace {

// The config comes in by value, so the caller's copy keeps its direct form. The database host and
// port stay as they were and are then reached from the SSH server's side.
json through_ssh(json config, std::uint16_t ssh_port) {
  config["sshTunnel"] = {{"enabled", true},
                         {"host", "127.0.0.1"},
                         {"port", ssh_port},
                         {"username", ssh_test::env("KORVANEST_TEST_SSH_USER")},
                         {"authMethod", "privateKey"},
                         {"privateKeyPath", ssh_test::key_path("id_ed25519")}};
  return config;
}

std::uint16_t shared_ssh_port() { return static_cast<std::uint16_t>(std::stoi(ssh_test::env("KORVANEST_TEST_SSH_PORT"))); }

// Records the host key of an sshd on `port` as known, as an earlier trust would.
void know_host(const ssh_test::TempHome& home, const fs::path& host_key, std::uint16_t port) {
  // A public key file holds the type, the key and a comment. The first two words are what a
  // known_hosts line needs.
  std::istringstream pub(ssh_test::read_text(host_key.string() + ".pub"));
  std::string type, key;
  pub >> type >> key;
  fs::create_directories(home.known_hosts().parent_path());
  // The bracketed form with a port is how known_hosts names a server on a port other than 22.
  // Appending keeps entries that are already there.
  std::ofstream(home.known_hosts(), std::ios::app) << "[127.0.0.1]:" << port << " " << type << " " << key << "\n";
}

// Gives 0 when the connection has no tunnel or the handle is not an SSH one. Callers must rule out
// 0 before they use the result as a port to compare with.
std::uint16_t tunnel_port(LifecycleApp& app, const std::string& id) {
  auto tunnel = app.services()->pool_manager->tunnels().get(id);
  if (!tunnel || !*tunnel) return 0;
  const auto* ssh = dynamic_cast<const korvanest::services::lifecycle::SshTunnelHandle*>(tunnel->get());
  return ssh ? ssh->tunnel().local_port() : 0;
}

std::string state_of(LifecycleApp& app, const std::string& id) {
  return app.ok("connections_runtime_state", {{"connectionId", id}}).get<std::string>();
}

// Runs one heartbeat pass and waits for its end, so a test can tell what a single pass notices
// without waiting for a timer.
void heartbeat_pass(LifecycleApp& app) { pg::run(app.services()->pool_manager->heartbeat_pass()); }

}  // namespace

// The killed session is noticed by the first ping, the connection recovers
// once the SSH server is back, and nothing ever connects to the old port.
TEST(TunnelRecovery, KilledSessionIsLostAtTheFirstPingAndRecoversOnANewPortOnly) {
  ssh_test::TempHome home;
  const fs::path host_key = home.path() / "recovery_host_key";
  ssh_test::make_host_key(host_key);
  // Port and host key are fixed before the server starts, because the restarted server has to
  // match the same known_hosts entry. With a new key or port, recovery would stop at the host key
  // check.
  const std::uint16_t ssh_port = ssh_test::free_port();
  know_host(home, host_key, ssh_port);
  auto sshd = std::make_unique<ssh_test::PrivateSshd>(host_key, ssh_port);

  LifecycleApp app;
  const std::string id = app.save("tunnelled", through_ssh(pg_config(pg::server().password), ssh_port));
  app.ok("connections_connect", {{"id", id}});
  ASSERT_EQ(state_of(app, id), "connected");
  const std::uint16_t old_port = tunnel_port(app, id);
  ASSERT_NE(old_port, 0);

  // SIGKILL cannot be handled, so the SSH processes end without closing their sessions in an
  // orderly way. The reset then drops the dead server's object, so that the port can be used again
  // below.
  sshd->process().signal_all(SIGKILL);
  sshd.reset();
  heartbeat_pass(app);
  EXPECT_NE(state_of(app, id), "connected") << "one pass notices the lost session";

  sshd = std::make_unique<ssh_test::PrivateSshd>(host_key, ssh_port);
  // The state alone is not enough: the local port must differ from the old one too. A poll that
  // does not find both runs another heartbeat pass, so recovery is driven from here and not by a
  // timer.
  const bool recovered = ssh_test::eventually(
      [&] {
        if (state_of(app, id) == "connected" && tunnel_port(app, id) != old_port) return true;
        heartbeat_pass(app);
        return false;
      },
      60s);
  ASSERT_TRUE(recovered) << state_of(app, id);

  // The old port is free again; whoever binds it hears nothing from us.
  std::unique_ptr<ssh_test::TestPeer> squatter;
  // The bind can fail while the system still holds the port, so a new peer is made until one is
  // bound. From then on, anything that still dials the old port is counted.
  ASSERT_TRUE(ssh_test::eventually(
      [&] {
        squatter = std::make_unique<ssh_test::TestPeer>([](int) {}, old_port);
        return squatter->bound();
      },
      20s));
  // The four queries sleep 0.2 s and are sent without waiting for one another, so they overlap. If
  // the pool opens more connections for them, those have to go through the new port, which is
  // where a remembered old port would show.
  std::vector<std::future<korvanest::shell::InvokeResult>> queries;
  for (int i = 0; i < 4; ++i) {
    queries.push_back(
        app.shell.invoke("db_queries_execute", {{"connectionId", id}, {"query", "SELECT pg_sleep(0.2), " + std::to_string(i)}}));
  }
  for (auto& q : queries) {
    const auto answer = q.get();
    EXPECT_TRUE(answer.ok) << answer.value.dump();
  }
  EXPECT_EQ(squatter->accepted(), 0) << "a connection reached the port the program gave up";
  // The stored target must have moved along with the tunnel. With a new port of 40123, for
  // example, it has to contain ":40123/".
  EXPECT_NE(app.services()->pool_manager->stored_connection(id)->target.find(":" + std::to_string(tunnel_port(app, id)) + "/"),
            std::string::npos);
}

// An SSH server that accepts and never sends its banner.
TEST(SilentSshServer, ConnectAndTestEndAtTheTimeoutAndDisconnectOrCancelEndThemAtOnce) {
  ssh_test::TempHome home;
  std::atomic<int> closed{0};
  // Reads and drops whatever the client sends and answers nothing. recv returns 0 or less once the
  // client has closed its end, so the counter tells how many sockets were given up.
  ssh_test::TestPeer silent([&](int fd) {
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ++closed;
  });
  // Counted before the app exists, as the base for the check at the end that no session thread is
  // left.
  const std::size_t threads_before = ssh_test::tunnel_threads();
  LifecycleApp app;
  json quick = through_ssh(pg_config(pg::server().password), silent.port());
  quick["connectionTimeout"] = 1500;
  const std::string id = app.save("silent", quick);
  // The limit in the text is the connectionTimeout set just above, so this also shows that the
  // setting reaches the SSH step.
  const std::string timed_out = "SSH connect to 127.0.0.1:" + std::to_string(silent.port()) +
                                " failed: no answer from the SSH server within 1500 ms";

  const json refused = app.rejected("connections_connect", {{"id", id}});
  EXPECT_EQ(code_of(refused), "SSH_001");
  EXPECT_EQ(message_of(refused), timed_out);
  const json tested = app.rejected(
      "connections_test_config", {{"data", {{"name", "f"}, {"type", "postgresql"}, {"config", quick}}}, {"testId", "t1"}});
  EXPECT_EQ(message_of(tested), timed_out);

  // Two minutes is far beyond the 5 s waits below, so an attempt that ends within them was ended
  // by the command and not by its own timeout.
  json slow = quick;
  slow["connectionTimeout"] = 120000;
  const std::string slow_id = app.save("slow", slow);
  const std::string cancelled = "SSH connect to 127.0.0.1:" + std::to_string(silent.port()) + " failed: " +
                                korvanest::ssh::kTunnelOpeningCancelled;

  auto connecting = app.shell.invoke("connections_connect", {{"id", slow_id}});
  // The timed-out connect and the timed-out test were sockets 1 and 2, so a count of 3 means that
  // this attempt has reached the server. Disconnecting earlier could hit an attempt that had not
  // started yet.
  ASSERT_TRUE(ssh_test::eventually([&] { return silent.accepted() == 3; }, 10s));
  app.ok("connections_disconnect", {{"id", slow_id}});
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready) << "disconnect ends the attempt";
  EXPECT_EQ(message_of(connecting.get().value), cancelled);

  auto testing = app.shell.invoke(
      "connections_test_config", {{"data", {{"name", "f"}, {"type", "postgresql"}, {"config", slow}}}, {"testId", "t2"}});
  // Socket 4 belongs to this test run; waiting for it makes sure that the cancel meets an attempt
  // under way.
  ASSERT_TRUE(ssh_test::eventually([&] { return silent.accepted() == 4; }, 10s));
  app.ok("connections_cancel_test", {{"testId", "t2"}});
  ASSERT_EQ(testing.wait_for(5s), std::future_status::ready) << "cancel ends the test";
  EXPECT_EQ(message_of(testing.get().value), cancelled);

  // Four sockets were accepted: two that timed out, one ended by disconnect and one by cancel. A
  // lower count here would mean that one of these paths keeps its socket open.
  EXPECT_TRUE(ssh_test::eventually([&] { return closed.load() == 4; }, 5s)) << "every socket to the server is closed";
  EXPECT_TRUE(ssh_test::eventually([&] { return ssh_test::tunnel_threads() <= threads_before; }, 5s))
      << "every session thread has ended";
  EXPECT_TRUE(app.pool_forgot("t1"));
  EXPECT_TRUE(app.pool_forgot("t2"));
}

// Whoever answers on the tunnel's far end and asks for the password in
// clear gets no password when the connection is not encrypted.
TEST(TunnelledPostgres, AClearTextPasswordRequestIsRefusedAndThePasswordNeverLeaves) {
  ssh_test::TempHome home;
  ssh_test::FakePostgres fake(3);
  LifecycleApp app;
  json config = through_ssh(pg_config(std::string("S3cret-for-the-real-server")), shared_ssh_port());
  // The tunnel goes through the real SSH server, but its far end is the fake PostgreSQL server,
  // which sees what a real one would be sent.
  config["host"] = "127.0.0.1";
  config["port"] = fake.port();
  const std::string id = app.save("fake", config);
  // Started without waiting, because the attempt may stop at a host key prompt that this same
  // thread has to answer. Waiting for the result here would block both sides.
  auto connecting = app.shell.invoke("connections_connect", {{"id", id}});
  // The prompt is optional: if the key is already known, no event comes and the test goes on after
  // the wait.
  if (app.shell.wait_event("ssh-host-key-prompt", 1, 30s)) {
    const json prompt = app.shell.events_named("ssh-host-key-prompt").at(0).payload;
    app.ok("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", true}});
  }
  const auto answer = connecting.get();
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(message_of(answer.value).find(std::string(korvanest::ssh::kPgPasswordRefused)),
            std::string::npos)
      << answer.value.dump();
  // Without this check the test could pass because the connection never got as far as the server.
  EXPECT_GE(fake.accepted(), 1);
  // The search for the password gives a clear failure if it was sent. The comparison with the
  // empty text is stricter and also catches an encoded or partial answer to the request.
  const std::string after = fake.received_after_request();
  EXPECT_EQ(after.find("S3cret-for-the-real-server"), std::string::npos);
  EXPECT_EQ(after, "");
}

// Passwords with blanks, quotes, tabs, no-break spaces and line breaks, in
// every form a connection string takes: masked in every answer and event,
// yet the saved connection connects with them.
TEST(PasswordMasking, EveryFormIsMaskedEverywhereAndStillConnects) {
  const auto& s = pg::server();
  // The process id keeps runs that share one server from creating the same role.
  const std::string role = "masked_role_" + std::to_string(::getpid());
  const std::string password = "it's S3cret\tp w\u00a0\nz";
  // Inside E'...' a doubled quote stands for one quote, and the \t and \n that psql receives
  // become a tab and a line break. The role's password thus equals the C++ string above byte for
  // byte.
  pg::psql(s.database, "CREATE ROLE " + role + " LOGIN PASSWORD E'it''s S3cret\\tp w\u00a0\\nz'");

  // Encodes each byte that is not a letter or digit. The apostrophe is 0x27, so c >> 4 gives 2 and
  // c & 15 gives 7: "%27". The no-break space is two bytes in UTF-8 and becomes "%C2%A0". The
  // unsigned loop variable keeps bytes above 127 from giving a negative index.
  auto percent = [](const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  // In the keyword form a value in single quotes needs a backslash before a quote or a backslash,
  // so "it's" becomes "it\'s".
  std::string quoted;
  for (char c : password) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  const std::string where = "127.0.0.1:" + s.port + "/" + s.database;
  // The first form holds the password raw, blanks and line break included. The last spells the key
  // as passw%6Frd, where %6F is the letter o, so masking that looks for the plain word "password"
  // would miss it.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"url", "postgresql://" + role + ":" + password + "@" + where + "?sslmode=disable"},
      {"keywords", "host=127.0.0.1 port=" + s.port + " dbname=" + s.database + " user=" + role + " password='" +
                       quoted + "' sslmode=disable"},
      {"encoded keyword", "postgresql://" + role + "@" + where + "?sslmode=disable&passw%6Frd=" + percent(password)},
  };

  LifecycleApp app;
  std::vector<std::string> answers;
  // Stores the answer's text for the search at the end and hands the answer back, so a call can be
  // wrapped without changing how its result is used.
  const auto keep = [&](const json& answer) {
    answers.push_back(answer.dump());
    return answer;
  };
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    const json created = keep(app.ok("connections_create", {{"data", {{"name", name}, {"type", "postgresql"},
                                                                      {"config", {{"type", "postgresql"}, {"host", "127.0.0.1"}, {"connectionString", text}}}}}}));
    const std::string id = created.at("id").get<std::string>();
    keep(app.ok("connections_get", {{"id", id}}));
    keep(app.ok("connections_url", {{"id", id}}));
    keep(app.ok("connections_connect", {{"id", id}}));
    EXPECT_EQ(state_of(app, id), "connected");
    // The role's name in the rows proves that the login used this form's user and password, so the
    // masked display did not alter what is stored.
    const json rows = keep(app.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT current_user"}}));
    EXPECT_NE(rows.dump().find(role), std::string::npos) << rows.dump();
    app.ok("connections_disconnect", {{"id", id}});
  }
  // The URL built from fields, and the other engines' forms as they are shown.
  json fields = pg_config(password);
  fields["auth"]["username"] = role;
  const std::string built = app.save("fields", fields);
  keep(app.ok("connections_url", {{"id", built}}));
  // This answer holds the password on purpose. It must not go through keep, or the search at the
  // end would fail on it.
  EXPECT_EQ(app.ok("connections_url", {{"id", built}, {"includePassword", true}}).dump().find("S3cret") == std::string::npos,
            false)
      << "asked for, the password is given";
  // These are created and listed but not connected: the check is on how their connection strings
  // are shown.
  for (const auto& [type, text] :
       std::vector<std::pair<std::string, std::string>>{{"mysql", "mysql://root:it's S3cret\tpw@127.0.0.1:1/db"},
                                                        {"mongodb", "mongodb://app:it's S3cret\npw@h1:1,h2:2/db?replicaSet=r"},
                                                        {"redis", "redis://:it's S3cret\u00a0pw@127.0.0.1:1/0"}}) {
    keep(app.ok("connections_create", {{"data", {{"name", type}, {"type", type},
                                                 {"config", {{"type", type}, {"host", "127.0.0.1"}, {"connectionString", text}}}}}}));
  }
  // A connection that fails: its error text and status events carry no password.
  const std::string failing = app.save(
      "closed port", {{"type", "postgresql"},
                      {"host", "127.0.0.1"},
                      {"connectionString", "postgresql://" + role + ":" + password + "@127.0.0.1:1/" + s.database}});
  answers.push_back(app.rejected("connections_connect", {{"id", failing}}).dump());
  keep(app.ok("connections_list"));
  answers.push_back(app.call("connections_get_tree", json::object()).value.dump());
  // Collected after the last command, so the status events of the successful and the failed
  // connections are searched too.
  for (const auto& e : app.shell.events()) answers.push_back(e.payload.dump());

  // "S3cret" is a good marker because letters and digits pass through JSON and percent encoding
  // unchanged. The whole password would not be found in a dump, where its tab and line break are
  // written as \t and \n.
  for (const auto& text : answers) {
    EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find(percent(password)), std::string::npos) << text;
  }
  pg::psql(s.database, "DROP ROLE " + role);
}
