/*
 * Opens SSH tunnels to a test server with passwords, private keys and agents, and checks either
 * that the tunnel opens or the exact error text. The table tests reduce an attempt to one string,
 * empty when the tunnel opened, so success and failure share one comparison. Each table attempt
 * starts from fresh base options and a fresh home folder. The server, the key files and one loaded
 * agent must be there beforehand, with the passwords and the agent socket passed in environment
 * variables. Other agents are started by the tests themselves, and the last test covers
 * connections that fail before any login.
 */
#include <gtest/gtest.h>

#include "ssh/ssh_auth.hpp"
#include "ssh_test_support.hpp"

using namespace ssh_test;
using Method = ssh::TunnelAuthMethod;

namespace {

// configure is applied to a fresh set of base options, so a row states only what it changes and
// cannot affect the next one.
struct AuthCase {
  const char* name;
  std::function<void(ssh::SshTunnelOptions&)> configure;
  std::string expected_error;  // empty: the tunnel opens
};

std::string passphrase() { return env("KORVANEST_TEST_SSH_KEY_PASSPHRASE"); }

// Sets the path and leaves the key text alone; key_text does the reverse. Without pass the
// passphrase stays unset, which is reported differently from a wrong one.
void key_file(ssh::SshTunnelOptions& o, const std::string& name, std::optional<std::string> pass = std::nullopt) {
  o.auth_method = Method::PrivateKey;
  o.private_key_path = key_path(name);
  o.passphrase = std::move(pass);
}

void key_text(ssh::SshTunnelOptions& o, const std::string& name, std::optional<std::string> pass = std::nullopt) {
  o.auth_method = Method::PrivateKey;
  o.private_key = read_text(key_path(name));
  o.passphrase = std::move(pass);
}

// Wrong password, wrong user and unknown key all end in this one text; it does not tell which of
// them was at fault.
const std::string kRejected = "SSH authentication rejected (check username and credentials)";

std::string run_case(const AuthCase& c) {
  // A new home folder for each case, so nothing kept there by one attempt is seen by the next.
  TempHome home;
  PromptRecorder trust;
  auto options = base_options();
  c.configure(options);
  // The target only has to be named: no data is sent through the tunnel, which goes away with
  // result on return.
  auto result = open_tunnel(options, "127.0.0.1", 9, trust.prompt());
  return result.tunnel ? std::string() : result.error;
}

}  // namespace

TEST(SshAuthentication, PasswordAndKeyTable) {
  const std::string enc = key_path("id_ed25519_enc");
  // An unset password fails with its own message, while an empty one is sent and rejected by the
  // server. An empty key path counts as none, so the key text is used; any other path wins over
  // the text, even when its file is missing. Errors for files name the path, those for key text do
  // not. Protected keys tell a missing passphrase from a wrong one.
  const AuthCase cases[] = {
      {"password", [](auto& o) { o.auth_method = Method::Password; o.password = env("KORVANEST_TEST_SSH_PASSWORD"); }, ""},
      {"wrong password", [](auto& o) { o.auth_method = Method::Password; o.password = "not-it"; }, kRejected},
      {"empty password is sent", [](auto& o) { o.auth_method = Method::Password; o.password = ""; }, kRejected},
      {"no password", [](auto& o) { o.auth_method = Method::Password; },
       "SSH password auth selected but no password was provided"},
      {"wrong user", [](auto& o) { o.auth_method = Method::Password; o.username = "nobody-here";
                                   o.password = env("KORVANEST_TEST_SSH_PASSWORD"); }, kRejected},
      {"ed25519 file", [](auto& o) { key_file(o, "id_ed25519"); }, ""},
      {"ed25519 text, empty path", [](auto& o) { key_text(o, "id_ed25519"); o.private_key_path = ""; }, ""},
      {"RSA PEM file", [](auto& o) { key_file(o, "id_rsa_pem"); }, ""},
      {"RSA PEM text", [](auto& o) { key_text(o, "id_rsa_pem"); }, ""},
      {"protected OpenSSH key", [](auto& o) { key_file(o, "id_ed25519_enc", passphrase()); }, ""},
      {"protected key text", [](auto& o) { key_text(o, "id_ed25519_enc", passphrase()); }, ""},
      {"protected file, no passphrase", [](auto& o) { key_file(o, "id_ed25519_enc"); },
       "Failed to load SSH private key from " + enc + ": the key is encrypted and no passphrase was given"},
      {"protected file, wrong passphrase", [](auto& o) { key_file(o, "id_ed25519_enc", "wrong"); },
       "Failed to load SSH private key from " + enc + ": the passphrase does not decrypt the key"},
      {"protected text, wrong passphrase", [](auto& o) { key_text(o, "id_ed25519_enc", "wrong"); },
       "Failed to parse SSH private key: the passphrase does not decrypt the key"},
      {"protected text, no passphrase", [](auto& o) { key_text(o, "id_ed25519_enc"); },
       "Failed to parse SSH private key: the key is encrypted and no passphrase was given"},
      {"missing file", [](auto& o) { o.auth_method = Method::PrivateKey; o.private_key_path = "/nonexistent/key"; },
       "Failed to load SSH private key from /nonexistent/key: No such file or directory (os error 2)"},
      {"the path wins over key text", [](auto& o) { key_text(o, "id_ed25519"); o.private_key_path = "/nonexistent/key"; },
       "Failed to load SSH private key from /nonexistent/key: No such file or directory (os error 2)"},
      {"not a key", [](auto& o) { o.auth_method = Method::PrivateKey; o.private_key = "hello"; },
       "Failed to parse SSH private key: the key text is not a supported private key"},
      {"no key at all", [](auto& o) { o.auth_method = Method::PrivateKey; },
       "SSH key auth selected but no private key was provided"},
      {"key the server does not know", [](auto& o) { key_file(o, "id_unauthorized"); }, kRejected},
      {"PuTTY v3 ed25519", [](auto& o) { key_file(o, "id_ed25519_v3.ppk"); }, ""},
      {"PuTTY v2 RSA", [](auto& o) { key_file(o, "id_rsa_v2.ppk"); }, ""},
      {"PuTTY v3 protected", [](auto& o) { key_file(o, "id_ed25519_v3_enc.ppk", passphrase()); }, ""},
      {"PuTTY v2 protected", [](auto& o) { key_text(o, "id_rsa_v2_enc.ppk", passphrase()); }, ""},
      {"PuTTY v3 wrong passphrase", [](auto& o) { key_text(o, "id_ed25519_v3_enc.ppk", "wrong"); },
       "Failed to parse SSH private key: the passphrase does not decrypt the key"},
  };
  // The case name labels a failure, and EXPECT lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(run_case(c), c.expected_error) << c.name;
}

TEST(SshAuthentication, KeyPathUnderTheHomeFolder) {
  TempHome home;
  fs::create_directories(home.path() / "keys");
  // The key is copied under the temporary home, so the login can succeed only if ~ is resolved to
  // that folder.
  fs::copy_file(key_path("id_ed25519"), home.path() / "keys" / "k");
  PromptRecorder trust;
  auto options = base_options();
  options.auth_method = Method::PrivateKey;
  options.private_key_path = "~/keys/k";
  EXPECT_TRUE(open_tunnel(options, "127.0.0.1", 9, trust.prompt()).tunnel.has_value());

  options.private_key_path = "~/keys/missing";
  // The message shows the path as the user wrote it, with ~ and not the expanded folder.
  EXPECT_EQ(open_tunnel(options, "127.0.0.1", 9, trust.prompt()).error,
            "Failed to load SSH private key from ~/keys/missing: No such file or directory (os error 2)");
}

TEST(SshAuthentication, HomeExpansionFallsBackToUserProfile) {
  ScopedEnv profile("USERPROFILE", "/profile");
  {
    // With both variables set, HOME wins over USERPROFILE.
    ScopedEnv home("HOME", "/home/h");
    EXPECT_EQ(ssh::expand_key_path("~/k"), "/home/h/k");
    // Only a leading "~/" is expanded. Another user's home and variables such as $HOME are
    // returned as they are.
    EXPECT_EQ(ssh::expand_key_path("~other/k"), "~other/k");
    EXPECT_EQ(ssh::expand_key_path("$HOME/k"), "$HOME/k");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(ssh::expand_key_path("~/k"), "/profile/k");
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  // With neither variable set, the path comes back unchanged instead of turning into "/k".
  EXPECT_EQ(ssh::expand_key_path("~/k"), "~/k");
}

namespace {

// An ssh-agent of the test's own holding the given keys, in that order.
class TestAgent {
 public:
  explicit TestAgent(const std::vector<std::string>& keys) {
    // The process id separates test processes running side by side, the counter the agents within
    // one process.
    socket_ = fs::temp_directory_path() / ("ssh-it-agent-" + std::to_string(::getpid()) + "-" + std::to_string(++n_));
    // A leftover file would keep the agent from binding its socket, and the wait below would take
    // it for a ready agent.
    fs::remove(socket_);
    // -D keeps ssh-agent in the foreground, so the child held here is the agent itself and not a
    // parent that exits at once.
    agent_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/ssh-agent", "-D", "-a", socket_.string()});
    // ssh-add can connect only once the socket exists, so the constructor waits for it and throws
    // after 10 seconds.
    if (!eventually([&] { return fs::exists(socket_); }, std::chrono::seconds(10))) throw std::runtime_error("agent");
    for (const auto& k : keys) {
      // The variable is set for this one command, so the test process keeps its own agent setting.
      // Keys are added one by one to keep their order.
      const std::string cmd = "SSH_AUTH_SOCK='" + socket_.string() + "' ssh-add -q '" + key_path(k) + "' 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh-add");
    }
  }
  ~TestAgent() {
    // The agent goes first, then the socket file it was using.
    agent_.reset();
    fs::remove(socket_);
  }
  std::string socket() const { return socket_.string(); }

 private:
  static inline int n_ = 0;
  fs::path socket_;
  std::unique_ptr<Child> agent_;
};

// Like run_case, but with the agent method; nullopt removes SSH_AUTH_SOCK for the attempt, and a
// text replaces it.
std::string agent_case(std::optional<std::string> socket) {
  ScopedEnv sock("SSH_AUTH_SOCK", std::move(socket));
  TempHome home;
  PromptRecorder trust;
  auto options = base_options();
  options.auth_method = Method::Agent;
  auto result = open_tunnel(options, "127.0.0.1", 9, trust.prompt());
  return result.tunnel ? std::string() : result.error;
}

}  // namespace

TEST(SshAuthentication, AgentTable) {
  // The script's agent holds agent_1, agent_2, agent_3; only the third is authorized.
  EXPECT_EQ(agent_case(env("KORVANEST_TEST_SSH_AGENT_SOCK")), "");
  {
    TestAgent first_two({"agent_1", "agent_2"});
    // Keys that were all refused and an agent without keys, checked next, give different errors.
    EXPECT_EQ(agent_case(first_two.socket()), "SSH agent authentication rejected (no identity accepted)");
  }
  {
    TestAgent empty({});
    EXPECT_EQ(agent_case(empty.socket()), "SSH agent has no identities loaded");
  }
  // An unset variable and a path that does not exist share the opening words; the part after the
  // colon tells them apart.
  EXPECT_EQ(agent_case(std::nullopt),
            "No SSH agent available (is SSH_AUTH_SOCK set?): environment variable SSH_AUTH_SOCK not found");
  EXPECT_EQ(agent_case("/nonexistent/agent.sock"),
            "No SSH agent available (is SSH_AUTH_SOCK set?): No such file or directory (os error 2)");
}

TEST(SshConnect, RefusedPortAndUnknownHost) {
  TempHome home;
  PromptRecorder trust;
  auto options = base_options();
  options.auth_method = Method::Password;
  options.password = "x";
  // Nothing listens on a free port, so the connection is refused before the password matters.
  options.port = free_port();
  EXPECT_EQ(open_tunnel(options, "127.0.0.1", 9, trust.prompt()).error,
            "SSH connect to 127.0.0.1:" + std::to_string(options.port) + " failed: Connection refused");
  // The .invalid ending is reserved and never resolves. The resolver's wording differs between
  // systems, so only the start of the message is compared; rfind with position 0 is a prefix test.
  options.host = "no-such-host.invalid";
  const auto error = open_tunnel(options, "127.0.0.1", 9, trust.prompt()).error;
  EXPECT_EQ(error.rfind("SSH connect to no-such-host.invalid:", 0), 0u) << error;
}
