/*
 * Checks how host keys are looked up in, judged against and added to a known_hosts file, and how
 * the verifier combines these steps. Each fixture test points HOME at its own temporary directory,
 * writes a file there and calls the real functions, which find the file through HOME. The verifier
 * tests also pass in a prompt that records its calls, so they can tell a silent decision from a
 * question. Keys are generated once per suite and shared, so tests must not free them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ssh/host_key_verifier.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/ssh_codec.hpp"
#include "runtime_quiesce.hpp"

namespace ssh = korvanest::ssh;
namespace fs = std::filesystem;

namespace {

// The returned wrapper takes over the raw key and frees it unless release() is called.
ssh::SshKey generate(ssh_keytypes_e type, int bits = 0) {
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_generate(type, bits, &key), SSH_OK);
  return ssh::SshKey(key);
}

std::string blob_of(ssh_key key) { return ssh::public_key_blob(key).value(); }

// "type base64" as a known_hosts key field pair.
std::string key_text(ssh_key key) {
  const auto blob = blob_of(key);
  return *ssh::key_blob_type(blob) + " " + ssh::base64_encode(blob);
}

// Builds a hashed host field: the marker, the salt and the HMAC-SHA1 of the label keyed with that
// salt, the last two in Base64. The default salt has 20 bytes, the size of a SHA-1 digest.
std::string hashed(std::string_view label, std::string salt = "0123456789abcdefghij") {
  return "|1|" + ssh::base64_encode(salt) + "|" + ssh::base64_encode(ssh::hmac_sha1(salt, label));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test an empty home directory and the suite three keys: two of the same type and one
// of another, which is what telling a changed key from an unknown one requires.
class KnownHostsTest : public ::testing::Test {
 protected:
  // Key generation, above all for RSA, is slow, so it happens once. The keys are released from
  // their wrappers to outlive this function and are freed in the matching teardown.
  static void SetUpTestSuite() {
    ed_ = generate(SSH_KEYTYPE_ED25519).release();
    ed_other_ = generate(SSH_KEYTYPE_ED25519).release();
    rsa_ = generate(SSH_KEYTYPE_RSA, 2048).release();
  }
  static void TearDownTestSuite() {
    for (auto* k : {ed_, ed_other_, rsa_}) ssh_key_free(k);
  }
  void SetUp() override {
    // The process id and the test name keep runs that go on side by side out of each other's
    // directory.
    home_ = fs::temp_directory_path() / ("kh-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path file() const { return home_ / ".ssh" / "known_hosts"; }
  // Replaces the whole file, so a loop over cases can call it repeatedly without old lines staying
  // behind.
  void write(const std::string& text) {
    fs::create_directories(home_ / ".ssh");
    std::ofstream(file(), std::ios::binary) << text;
  }
  ssh::KnownHostsLookup lookup(std::string_view host, std::uint16_t port) {
    return ssh::lookup_known_host_keys(host, port);
  }

  static ssh_key ed_, ed_other_, rsa_;
  fs::path home_;
  std::optional<std::string> old_home_;
};

ssh_key KnownHostsTest::ed_ = nullptr;
ssh_key KnownHostsTest::ed_other_ = nullptr;
ssh_key KnownHostsTest::rsa_ = nullptr;

// A trust prompt that records its calls and answers as told.
struct PromptRecorder {
  bool answer = true;
  int calls = 0;
  std::string host, fingerprint;
  std::uint16_t port = 0;
  // The returned function refers to this object, so the recorder must outlive any handler that
  // holds the prompt.
  ssh::HostKeyTrustPrompt prompt() {
    return [this](std::string h, std::uint16_t p, std::string fp) -> korvanest::Task<bool> {
      ++calls;
      host = h;
      port = p;
      fingerprint = fp;
      co_return answer;
    };
  }
};

// Runs the verifying coroutine on the global runtime and blocks until it ends. The wait also keeps
// the referenced handler alive for as long as the coroutine uses it.
bool verify(ssh::SshTunnelHandler& handler, ssh_key key) {
  return asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()), ssh::verify_ssh_host_key(handler, key),
                        asio::use_future)
      .get();
}

}  // namespace

TEST(KnownHostLabel, BracketsEveryPortButTwentyTwo) {
  EXPECT_EQ(ssh::known_host_label("Bastion.example", 22), "Bastion.example");
  EXPECT_EQ(ssh::known_host_label("10.0.0.1", 2222), "[10.0.0.1]:2222");
}

// Matching is exact and case sensitive, and wildcards and negation get no special meaning. A
// hashed field matches only the very label that was hashed, so the bracketed form with its port
// does not match the bare host.
TEST(KnownHostPattern, PlainMatchesExactlyHashedByHmac) {
  EXPECT_TRUE(ssh::host_pattern_matches("db.example", "db.example"));
  EXPECT_FALSE(ssh::host_pattern_matches("DB.example", "db.example"));
  EXPECT_FALSE(ssh::host_pattern_matches("*.example", "db.example"));
  EXPECT_FALSE(ssh::host_pattern_matches("!db.example", "db.example"));
  EXPECT_TRUE(ssh::host_pattern_matches(hashed("[h]:2222"), "[h]:2222"));
  EXPECT_FALSE(ssh::host_pattern_matches(hashed("[h]:2222"), "h"));
  EXPECT_FALSE(ssh::host_pattern_matches("|1|not base64|x", "h"));
  EXPECT_FALSE(ssh::host_pattern_matches("|1|" + ssh::base64_encode("salt"), "h"));
  EXPECT_FALSE(ssh::host_pattern_matches("", ""));
}

// A line counts only if the host field starts in its first column and one blank separates it from
// the key type. Marked lines and tab-separated lines are passed over without an error, while a
// trailing comment or carriage return does no harm.
TEST_F(KnownHostsTest, WhichLinesCountForAHost) {
  const std::string k = key_text(ed_);
  struct Case {
    std::string line;
    bool matches;
  };
  const Case cases[] = {
      {"h " + k, true},
      {"a,b,h " + k, true},
      {"a,b,H " + k, false},
      {hashed("h") + " " + k, true},
      {"#h " + k, false},
      {" h " + k, false},
      {"@revoked h " + k, false},
      {"@cert-authority h " + k, false},
      {"h\t" + k, false},
      {"h " + k + " comment with spaces", true},
      {"h " + k + "\r", true},
      {"h ssh-ed25519", false},
      {"[h]:22 " + k, false},
  };
  for (const auto& c : cases) {
    write(c.line + "\n");
    const auto result = lookup("h", 22);
    EXPECT_FALSE(result.error) << c.line << ": " << result.error.value_or("");
    EXPECT_EQ(result.keys.size(), c.matches ? 1u : 0u) << c.line;
  }
}

TEST_F(KnownHostsTest, PortOtherThanTwentyTwoNeedsTheBracketedLabel) {
  const std::string k = key_text(ed_);
  write("h " + k + "\n[h]:2222 " + k + "\n" + hashed("[h]:2222") + " " + k + "\n[h]:2223 " + k + "\n");
  const auto result = lookup("h", 2222);
  ASSERT_FALSE(result.error);
  ASSERT_EQ(result.keys.size(), 2u);
  EXPECT_EQ(result.keys[0].line, 2u);
  EXPECT_EQ(result.keys[1].line, 3u);
}

TEST_F(KnownHostsTest, LookupErrors) {
  const std::string k = key_text(ed_);
  const std::pair<std::string, std::string> cases[] = {
      {"other " + k + "\nh " + k + "\nx \xff\xfe y z\n", "line 3 is not valid UTF-8"},
      {"h  " + k + "\n", "the key on line 1 does not decode"},  // two blanks: the type is taken as the key
      {"h ssh-ed25519 AAAA\n", "the key on line 1 does not decode"},
  };
  for (const auto& [text, error] : cases) {
    write(text);
    const auto result = lookup("h", 22);
    EXPECT_EQ(result.error.value_or("<none>"), error);
    EXPECT_TRUE(result.keys.empty());
  }
  // An undecodable key on a line for another host is not looked at.
  write("other ssh-ed25519 AAAA\nh " + k + "\n");
  EXPECT_FALSE(lookup("h", 22).error);
  // A missing file is simply empty.
  fs::remove(file());
  const auto none = lookup("h", 22);
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.keys.empty());
}

TEST_F(KnownHostsTest, LongLinesAcrossReadBuffers) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "host" + std::to_string(i) + " " + key_text(ed_other_) + "\n";
  text += "h " + key_text(ed_);  // last line without a line feed
  write(text);
  const auto result = lookup("h", 22);
  ASSERT_FALSE(result.error);
  ASSERT_EQ(result.keys.size(), 1u);
  EXPECT_EQ(result.keys[0].line, 401u);
}

TEST_F(KnownHostsTest, Classification) {
  auto recorded = [&](std::initializer_list<ssh_key> keys) {
    std::vector<ssh::RecordedHostKey> out;
    std::size_t line = 0;
    // The list owns its keys, so it gets duplicates; handing over the shared ones would free them
    // with the list.
    for (auto* key : keys) out.push_back({++line, ssh::SshKey(ssh_key_dup(key))});
    return out;
  };
  EXPECT_EQ(ssh::classify_host_key(recorded({}), ed_), ssh::HostKeyStatus::Unknown);
  EXPECT_EQ(ssh::classify_host_key(recorded({ed_}), ed_), ssh::HostKeyStatus::Known);
  // A recorded key of another type says nothing about this one, so the host is unknown rather than
  // changed.
  EXPECT_EQ(ssh::classify_host_key(recorded({rsa_}), ed_), ssh::HostKeyStatus::Unknown);
  EXPECT_EQ(ssh::classify_host_key(recorded({rsa_, ed_}), ed_), ssh::HostKeyStatus::Known);
  // A different key of the same type wins over an exact match, whichever of the two is recorded
  // first.
  EXPECT_EQ(ssh::classify_host_key(recorded({ed_, ed_other_}), ed_), ssh::HostKeyStatus::Changed);
  EXPECT_EQ(ssh::classify_host_key(recorded({ed_other_, ed_}), ed_), ssh::HostKeyStatus::Changed);
}

TEST_F(KnownHostsTest, AppendCreatesPrivateFilesWhateverTheUmask) {
  // With a mask of 0 nothing is filtered out, so the modes checked below come from the code
  // itself. The mask applies to the whole process and is put back right after the call.
  const mode_t old = ::umask(0);
  ssh::append_known_host("h", 2222, blob_of(ed_));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file()), "[h]:2222 " + key_text(ed_) + "\n");

  ssh::append_known_host("h", 22, blob_of(rsa_));
  EXPECT_EQ(read_file(file()), "[h]:2222 " + key_text(ed_) + "\nh " + key_text(rsa_) + "\n");
}

// Without the added line feed the new entry would run on as part of the last existing line.
TEST_F(KnownHostsTest, AppendAddsTheMissingLineFeedFirst) {
  write("other " + key_text(rsa_));
  ssh::append_known_host("h", 22, blob_of(ed_));
  EXPECT_EQ(read_file(file()), "other " + key_text(rsa_) + "\nh " + key_text(ed_) + "\n");
}

TEST_F(KnownHostsTest, VerifyUnknownAsksAndRecordsTrustedKeys) {
  // The RSA entry does not settle the question for an Ed25519 key, so the prompt must be asked.
  write("h " + key_text(rsa_) + "\n");  // only another key type is recorded
  PromptRecorder recorder;
  ssh::SshTunnelHandler handler{"h", 22, std::make_shared<ssh::HostKeyRejection>(), recorder.prompt()};
  EXPECT_TRUE(verify(handler, ed_));
  EXPECT_EQ(recorder.calls, 1);
  EXPECT_EQ(recorder.host, "h");
  EXPECT_EQ(recorder.port, 22);
  EXPECT_EQ(recorder.fingerprint, ssh::sha256_fingerprint(blob_of(ed_)));
  EXPECT_EQ(read_file(file()), "h " + key_text(rsa_) + "\nh " + key_text(ed_) + "\n");
  // The same handler now finds the line that the first call appended.
  EXPECT_TRUE(verify(handler, ed_));
  EXPECT_EQ(recorder.calls, 1) << "a recorded key is accepted silently";
}

// Each case pairs a file and a prompt setting with the reason the handler must report. Only the
// first gets as far as a question; a mismatch or an unreadable file is refused without asking,
// even though the prompt would say yes.
TEST_F(KnownHostsTest, VerifyRefusals) {
  struct Case {
    std::string file;
    bool with_prompt;
    bool answer;
    std::string message;
    int prompts;
  };
  const std::string k = key_text(ed_other_);
  const Case cases[] = {
      {"", true, false, "host key for h:2222 was not trusted", 1},
      {"", false, true, "host key for h:2222 is not in known_hosts and no trust prompt is available", 0},
      {"[h]:2222 " + k + "\n", true, true,
       "host key for h:2222 does not match the one recorded in known_hosts (possible man-in-the-middle or key "
       "rotation)",
       0},
      // A file that cannot be read as written never turns into a prompt.
      {"[h]:2222 " + key_text(ed_) + "\n\xff\n", true, true,
       "host key for h:2222 could not be checked against known_hosts: line 2 is not valid UTF-8", 0},
      {"[h]:2222 ssh-ed25519 AAAA\n", true, true,
       "host key for h:2222 could not be checked against known_hosts: the key on line 1 does not decode", 0},
  };
  for (const auto& c : cases) {
    // Removing the directory lets the last check of the loop show whether the refusal itself
    // created a file.
    fs::remove_all(home_ / ".ssh");
    if (!c.file.empty()) write(c.file);
    PromptRecorder recorder;
    recorder.answer = c.answer;
    ssh::SshTunnelHandler handler{"h", 2222, std::make_shared<ssh::HostKeyRejection>(),
                                  c.with_prompt ? recorder.prompt() : ssh::HostKeyTrustPrompt{}};
    EXPECT_FALSE(verify(handler, ed_)) << c.message;
    // The verifier only returns false, so the reason is fetched from the rejection object shared
    // through the handler.
    EXPECT_EQ(handler.host_key_rejection->take().value_or("<none>"), c.message);
    EXPECT_EQ(recorder.calls, c.prompts) << c.message;
    EXPECT_EQ(fs::exists(file()), !c.file.empty()) << "nothing is recorded on refusal";
  }
}
