/*
 * Checks how opening a tunnel decides on the server's host key: ask about an unknown key, accept a
 * recorded one silently, and refuse a changed key or an unreadable known_hosts without asking.
 * Each test first moves HOME to an empty directory, then prepares known_hosts there or lets a
 * first opening write it. PromptRecorder counts the questions, and the ssh-keygen and ssh-keyscan
 * tools supply the expected values independently.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ssh_test_support.hpp"

using namespace ssh_test;

namespace {

ssh::SshTunnelOptions key_options() {
  auto o = base_options();
  o.auth_method = ssh::TunnelAuthMethod::PrivateKey;
  o.private_key_path = key_path("id_ed25519");
  return o;
}

// Second field of `ssh-keygen -lf <pub> -E sha256`.
std::string keygen_fingerprint(const std::string& pub) {
  // The output begins with the key size and then the fingerprint, for example "256 SHA256:...", so
  // two word reads reach it.
  std::istringstream out(command_output("ssh-keygen -lf '" + pub + "' -E sha256"));
  std::string bits, fingerprint;
  out >> bits >> fingerprint;
  return fingerprint;
}

// "type base64" of a .pub file (its comment dropped).
std::string pub_key_fields(const std::string& pub) {
  std::istringstream in(read_text(pub));
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

}  // namespace

TEST(SshHostKey, UnknownKeyIsShownWithTheOpenSshFingerprintAndRecordedWhenTrusted) {
  TempHome home;
  const mode_t old_umask = ::umask(0);  // what is created is private whatever the umask
  PromptRecorder prompt;
  const auto options = key_options();
  // This test makes no connection to the local port, so nothing is sent on to target port 9.
  auto first = open_tunnel(options, "127.0.0.1", 9, prompt.prompt());
  ::umask(old_umask);
  ASSERT_TRUE(first.tunnel) << first.error;
  const std::string pub = env("KORVANEST_TEST_SSH_HOST_KEY") + ".pub";
  EXPECT_EQ(prompt.calls, 1);
  EXPECT_EQ(prompt.host, "127.0.0.1");
  EXPECT_EQ(prompt.port, options.port);
  EXPECT_EQ(prompt.fingerprint, keygen_fingerprint(pub));

  const std::string label = "[127.0.0.1]:" + std::to_string(options.port);
  EXPECT_EQ(read_text(home.known_hosts()), label + " " + pub_key_fields(pub) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(home.known_hosts().parent_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home.known_hosts().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = open_tunnel(options, "127.0.0.1", 9, prompt.prompt());
  EXPECT_TRUE(second.tunnel) << second.error;
  EXPECT_EQ(prompt.calls, 1) << "a recorded key is accepted silently";
  // OpenSSH itself accepts what we wrote.
  const std::string keygen_find =
      "ssh-keygen -F '" + label + "' -f '" + home.known_hosts().string() + "' | grep -c ssh-ed25519";
  EXPECT_EQ(command_output(keygen_find), "1\n");
}

TEST(SshHostKey, DeclinedOrNoPromptRefusesAndRecordsNothing) {
  TempHome home;
  const auto options = key_options();
  const std::string hp = "127.0.0.1:" + std::to_string(options.port);
  PromptRecorder no;
  no.answer = false;
  EXPECT_EQ(open_tunnel(options, "127.0.0.1", 9, no.prompt()).error, "host key for " + hp + " was not trusted");
  EXPECT_EQ(no.calls, 1);
  // An empty prompt takes a different path from a declined one and has its own message.
  EXPECT_EQ(open_tunnel(options, "127.0.0.1", 9, {}).error,
            "host key for " + hp + " is not in known_hosts and no trust prompt is available");
  // Checked after both refusals, so neither may have created the file.
  EXPECT_FALSE(fs::exists(home.known_hosts()));
}

TEST(SshHostKey, HashedKeyscanEntriesMatch) {
  TempHome home;
  const auto options = key_options();
  // Opening an ofstream does not create missing directories.
  fs::create_directories(home.known_hosts().parent_path());
  const std::string scan = command_output("ssh-keyscan -H -t ed25519 -p " + std::to_string(options.port) +
                                          " 127.0.0.1 2>/dev/null");
  // rfind with position 0 is a prefix test. The |1| marker starts a hashed host name, and an empty
  // scan fails here too.
  ASSERT_EQ(scan.rfind("|1|", 0), 0u) << scan;
  // The stream is a temporary, so the file is flushed and closed before the tunnel opens. The
  // leading remark line checks that such lines are skipped.
  std::ofstream(home.known_hosts()) << "# scanned\n" << scan;
  PromptRecorder prompt;
  auto result = open_tunnel(options, "127.0.0.1", 9, prompt.prompt());
  EXPECT_TRUE(result.tunnel) << result.error;
  EXPECT_EQ(prompt.calls, 0);
}

TEST(SshHostKey, UnreadableKnownHostsIsRefusedNotPrompted) {
  TempHome home;
  const auto options = key_options();
  fs::create_directories(home.known_hosts().parent_path());
  const std::string scan = command_output("ssh-keyscan -H -t ed25519 -p " + std::to_string(options.port) +
                                          " 127.0.0.1 2>/dev/null");
  std::ofstream(home.known_hosts()) << scan << "old-host ssh-ed25519 AAAA \xe9t\xe9\n";
  PromptRecorder prompt;
  EXPECT_EQ(open_tunnel(options, "127.0.0.1", 9, prompt.prompt()).error,
            "host key for 127.0.0.1:" + std::to_string(options.port) +
                " could not be checked against known_hosts: line 2 is not valid UTF-8");
  EXPECT_EQ(prompt.calls, 0);
}

TEST(SshHostKey, RegeneratedServerKeyIsRefusedWithoutPrompt) {
  TempHome home;
  const fs::path key = home.path() / "server_key";
  // Both servers use this one port because the recorded entry includes it; on another port the new
  // key would count as unknown, not as changed.
  const std::uint16_t port = free_port();
  auto options = key_options();
  options.port = port;
  PromptRecorder prompt;
  {
    make_host_key(key);
    PrivateSshd sshd(key, port);
    ASSERT_TRUE(open_tunnel(options, "127.0.0.1", 9, prompt.prompt()).tunnel);
    ASSERT_EQ(prompt.calls, 1);
  }
  make_host_key(key);  // the server's key is regenerated
  // The first server ended with the block above, which freed the port.
  PrivateSshd sshd(key, port);
  EXPECT_EQ(open_tunnel(options, "127.0.0.1", 9, prompt.prompt()).error,
            "host key for 127.0.0.1:" + std::to_string(port) +
                " does not match the one recorded in known_hosts (possible man-in-the-middle or key rotation)");
  EXPECT_EQ(prompt.calls, 1) << "the user is not asked about a changed key";
}
