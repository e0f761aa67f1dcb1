/*
 * Checks connects through an SSH tunnel, where an unknown host key makes the connect wait for an
 * answer. Tests that answer start the connect with invoke, read the request id from the prompt
 * event, send ssh_host_key_respond and only then collect the result. The TempHome in each test is
 * declared before the app, so it is in place first and outlives it; its known_hosts file decides
 * whether a question is asked at all.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "../postgres/pg_test_support.hpp"
#include "../ssh/ssh_test_support.hpp"
#include "lifecycle_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"

using namespace korvanest::testing::lifecycle;
namespace pg = korvanest::testing::pg;

namespace {

// A saved PostgreSQL connection reached through the test sshd.
json tunnelled_config() {
  // Starts from the direct configuration with TLS off, so the tunnel is the only difference until
  // a test changes more.
  json config = pg_config(pg::server().password);
  config["sshTunnel"] = {{"enabled", true},
                         {"host", ssh_test::env("KORVANEST_TEST_SSH_HOST")},
                         {"port", std::stoi(ssh_test::env("KORVANEST_TEST_SSH_PORT"))},
                         {"username", ssh_test::env("KORVANEST_TEST_SSH_USER")},
                         {"authMethod", "privateKey"},
                         {"privateKeyPath", ssh_test::key_path("id_ed25519")}};
  return config;
}

std::string host_port() {
  return ssh_test::env("KORVANEST_TEST_SSH_HOST") + ":" + ssh_test::env("KORVANEST_TEST_SSH_PORT");
}

std::string host_key_pub() { return ssh_test::env("KORVANEST_TEST_SSH_HOST_KEY") + ".pub"; }

std::string keygen_fingerprint() {
  // ssh-keygen prints the key length, the fingerprint and then a comment, as in "256 SHA256:...
  // name", so the second word is the one wanted.
  std::istringstream out(ssh_test::command_output("ssh-keygen -lf '" + host_key_pub() + "' -E sha256"));
  std::string bits, fingerprint;
  out >> bits >> fingerprint;
  return fingerprint;
}

// Starts the connect and waits for its prompt event; answers the event.
json await_prompt(LifecycleApp& app, std::size_t nth) {
  // The connect must already be running when this is called. nth counts from 1 over the app's
  // whole life, hence nth - 1 as the index below; at throws if the event never came.
  EXPECT_TRUE(app.shell.wait_event("ssh-host-key-prompt", nth, std::chrono::seconds(30)));
  return app.shell.events_named("ssh-host-key-prompt").at(nth - 1).payload;
}

}  // namespace

TEST(SshHostKeyPrompt, TrustedKeyConnectsAndIsRecordedOnce) {
  ssh_test::TempHome home;
  LifecycleApp app;
  const std::string id = app.save("tunnelled", tunnelled_config());
  // invoke returns a future at once. ok would block here, since the connect cannot finish before
  // the prompt is answered further down.
  auto connecting = app.shell.invoke("connections_connect", {{"id", id}});
  const json prompt = await_prompt(app, 1);
  std::vector<std::string> keys;
  for (const auto& item : prompt.items()) keys.push_back(item.key());
  // ordered_json keeps the order of the keys, so this checks their order as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "host", "port", "fingerprint"}));
  EXPECT_EQ(prompt["host"], ssh_test::env("KORVANEST_TEST_SSH_HOST"));
  EXPECT_EQ(prompt["port"], std::stoi(ssh_test::env("KORVANEST_TEST_SSH_PORT")));
  EXPECT_EQ(prompt["fingerprint"], keygen_fingerprint());
  app.ok("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", true}});
  const auto answer = connecting.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(app.ok("connections_runtime_state", {{"connectionId", id}}), "connected");
  EXPECT_TRUE(app.services()->pool_manager->tunnels().contains(id));

  const std::string recorded = ssh_test::read_text(home.known_hosts());
  // known_hosts writes an address with a port other than 22 as "[host]:port", followed by the key
  // type.
  EXPECT_NE(recorded.find("[" + ssh_test::env("KORVANEST_TEST_SSH_HOST") + "]:" +
                          ssh_test::env("KORVANEST_TEST_SSH_PORT") + " ssh-ed25519 "),
            std::string::npos);
  // A late or repeated answer changes nothing.
  app.ok("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", false}});

  // Closing also removes the tunnel, so the next connect must open a new one and check the host
  // key again, this time against the file.
  app.ok("connections_disconnect", {{"id", id}});
  EXPECT_FALSE(app.services()->pool_manager->tunnels().contains(id));
  app.ok("connections_connect", {{"id", id}});
  EXPECT_EQ(app.shell.events_named("ssh-host-key-prompt").size(), 1u) << "a recorded key is not asked about again";
  // The identical text shows that the key was not added twice and that the late refusal did not
  // remove it.
  EXPECT_EQ(ssh_test::read_text(home.known_hosts()), recorded);
}

TEST(SshHostKeyPrompt, DeclinedOrUnansweredRefusesWithTheHostAndPort) {
  ssh_test::TempHome home;
  // A short limit lets the unanswered prompts below run out in 1.5 seconds instead of the default
  // 90. The declined one must still be answered within that time.
  LifecycleApp app(std::chrono::milliseconds(1500));
  const std::string id = app.save("tunnelled", tunnelled_config());
  const std::string refusal = "host key for " + host_port() + " was not trusted";

  auto declined = app.shell.invoke("connections_connect", {{"id", id}});
  const json prompt = await_prompt(app, 1);
  app.ok("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", false}});
  const auto first = declined.get();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(code_of(first.value), "SSH_001");
  EXPECT_EQ(message_of(first.value), refusal);

  // Nobody answers this prompt, so it runs out, with the same text as a decline.
  const json unanswered = app.rejected("connections_connect", {{"id", id}});
  EXPECT_EQ(message_of(unanswered), refusal);
  // A decline is not remembered: the second connect asked again, which makes two prompts.
  EXPECT_EQ(app.shell.events_named("ssh-host-key-prompt").size(), 2u);
  // Neither outcome may record the key, so the file is not even created.
  EXPECT_FALSE(std::filesystem::exists(home.known_hosts()));
  EXPECT_TRUE(app.pool_forgot(id) || !app.services()->pool_manager->tunnels().contains(id));

  // A test of the same form is asked the same way, and leaves no tunnel.
  const json tested = app.rejected(
      "connections_test_config",
      {{"data", {{"name", "f"}, {"type", "postgresql"}, {"config", tunnelled_config()}}}, {"testId", "t-ssh"}});
  EXPECT_EQ(message_of(tested), refusal);
  // The test of a form uses its testId as the key in the pool, so that is where leftovers would
  // be.
  EXPECT_TRUE(app.pool_forgot("t-ssh"));
}

TEST(SshHostKeyPrompt, RevokedKeyIsRefusedWithoutAsking) {
  ssh_test::TempHome home;
  std::filesystem::create_directories(home.known_hosts().parent_path());
  // The marker, the pattern * for any host and the server's own public key form one line. The
  // temporary stream closes at the end of the statement, so the file is complete before the app
  // starts.
  std::ofstream(home.known_hosts()) << "@revoked * " << ssh_test::read_text(host_key_pub());
  LifecycleApp app;
  const std::string id = app.save("tunnelled", tunnelled_config());
  const json refused = app.rejected("connections_connect", {{"id", id}});
  EXPECT_EQ(message_of(refused), "host key for " + host_port() + " is marked as revoked in known_hosts");
  // A revoked key is settled by the file alone; a prompt would let the user override it.
  EXPECT_TRUE(app.shell.events_named("ssh-host-key-prompt").empty());
}

// The test server's certificate names "db.test", which only the SSH server
// resolves (as a database host behind a bastion). Through the tunnel libpq
// connects to the tunnel's address but checks the certificate against the
// saved host: the right name passes verify-full, another name fails it,
// although both reach the same server through 127.0.0.1.
TEST(SshTunnelTls, VerifyFullChecksTheSavedHostNameNotTheTunnelAddress) {
  ssh_test::TempHome home;
  LifecycleApp app;
  struct Case {
    const char* host;
    bool connects;
  };
  // Both rounds share one SSH server and one home, so the key accepted in the first round is
  // already recorded in the second. Waiting for another prompt there would fail after 30 seconds.
  bool prompted = false;
  for (const Case& c : {Case{"db.test", true}, Case{"wrong.test", false}}) {
    SCOPED_TRACE(c.host);
    json config = tunnelled_config();
    // Only the name changes; the port, the login and the SSH server stay the same for both cases.
    config["host"] = c.host;
    config["ssl"] = {{"mode", "verify-full"}, {"caCert", pg::server().ca_file}};
    const std::string id = app.save(std::string("tls ") + c.host, config);
    auto connecting = app.shell.invoke("connections_connect", {{"id", id}});
    if (!prompted) {
      const json prompt = await_prompt(app, 1);
      app.ok("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", true}});
      prompted = true;
    }
    const auto answer = connecting.get();
    if (!c.connects) {
      ASSERT_FALSE(answer.ok);
      // The error has to mention the saved host, which ties the refusal to the name being checked.
      EXPECT_NE(message_of(answer.value).find("wrong.test"), std::string::npos) << answer.value.dump();
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    const json ssl = app.ok("db_queries_execute",
                            {{"connectionId", id},
                             {"query", "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"},
                             {"options", {{"queryId", "tls-1"}}}});
    // The server confirms that the session inside the tunnel is encrypted by TLS too, not just by
    // SSH.
    EXPECT_NE(ssl.dump().find("true"), std::string::npos) << ssl.dump();
    app.ok("connections_disconnect", {{"id", id}});
  }
}
