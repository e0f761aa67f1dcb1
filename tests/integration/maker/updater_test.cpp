// The updater plug-in against the stand-in service: the check's request, and
// signed, tampered and foreign-signed packages installed into a temporary
// copy of a program. The packages are signed with the fixture's throw-away
// key, handed to the plug-in here; no build carries it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "../../unit/app/test_app.hpp"
#include "fake_maker.hpp"
#include "shell/context.hpp"
#include "shell/plugins/plugin_host.hpp"
#include "support/base64.hpp"
#include "support/install_location.hpp"

namespace korvanest {
namespace {

using namespace testing;
namespace plugins = shell::plugins;
namespace updater = shell::plugins::updater;
namespace fs = std::filesystem;

// When ok is false, value holds the error the plug-in rejected with, not a result.
struct Answer {
  bool ok = false;
  json value;
};

// Turns the plug-in's callback into a future the test can wait on. A promise takes one value, so a
// second resolve or reject would throw, and future() can likewise be called once per responder.
class PromiseResponder final : public shell::Responder {
 public:
  void resolve(json value) override { promise_.set_value({true, std::move(value)}); }
  void reject(json value) override { promise_.set_value({false, std::move(value)}); }
  std::future<Answer> future() { return promise_.get_future(); }

 private:
  std::promise<Answer> promise_;
};

// The plug-in is given the whole minisign key file, comment line included, wrapped in Base64.
std::string test_pubkey() { return base64_encode(read_file(fake_dir() + "/key.pub")); }

// Truncating matters where a test writes the same path twice. The stream closes on return, so the
// bytes are on file before minisign or the plug-in reads them.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The Base64 text of the minisign signature of `file` by the key `secret`.
std::string sign(const fs::path& file, const std::string& secret, bool legacy = false) {
  const std::string sig = file.string() + ".minisig";
  // Input comes from /dev/null so that minisign cannot sit waiting for a password. With -l it
  // signs the file's own bytes; without it, their BLAKE2b digest.
  const std::string cmd = "minisign -S -s '" + secret + "' -m '" + file.string() + "' -x '" + sig + "'" +
                          (legacy ? " -l" : "") + " -t 'korvanest test' </dev/null >/dev/null 2>&1";
  // Stopping here keeps a failed signing from looking like a package the updater refused.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign failed: " + cmd);
  return base64_encode(read_file(sig));
}

// GoogleTest builds a new fixture for each test, so each gets its own directory and program copy.
// dir must stay declared before program, which is built from it.
struct Updater : ::testing::Test {
  fs::path dir = make_temp_dir("korvanest-updater");
  fs::path program = dir / "app" / "korvanest";
  const std::string old_program = "#!/bin/sh\necho old\n";

  void SetUp() override {
    fake_reset();
    fs::create_directories(program.parent_path());
    write_file(program, old_program);
    ::chmod(program.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir); }

  updater::UpdaterSettings settings(std::string pubkey) const {
    updater::UpdaterSettings s;
    s.endpoint = fake_url() + std::string(shell::kUpdaterEndpointPath);
    s.pubkey = std::move(pubkey);
    s.current_version = "0.10.0";
    s.executable = program;
    s.package_hosts = {fake_url()};
    return s;
  }

  Answer call(plugins::PluginHost& host, const std::string& op, json args = json::object()) {
    // The answer may come after handle has returned, so the responder is shared with the plug-in
    // and the result is awaited through the future, with a minute as the limit that counts as a
    // pass.
    auto responder = std::make_shared<PromiseResponder>();
    auto future = responder->future();
    EXPECT_TRUE(host.handle("plugin:updater|" + op, std::move(args), responder, "main", true));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  // Offers 9.9.9 with this package and signature.
  void offer(const std::string& package, const std::string& signature, const std::string& url_path = "/pkg/korvanest") {
    // The scripted path must match what the plug-in asks for, so it uses the same architecture and
    // the current_version from settings. url_path changes just the announced address; the package
    // itself stays at /pkg/korvanest.
    const std::string arch = updater::machine_arch();
    fake_script("/v1/updates/linux/" + arch + "/0.10.0",
                {{"status", 200},
                 {"body", json{{"version", "9.9.9"}, {"date", "2030-01-01T00:00:00Z"}, {"body", "Notes"},
                               {"package_url", fake_url() + url_path}, {"signature", signature}}
                              .dump()}});
    // Base64 carries packages with zero bytes or invalid UTF-8, which a JSON string could not hold
    // as they are.
    fake_script("/pkg/korvanest", {{"status", 200}, {"body_b64", base64_encode(package)}});
  }

  // The rid from the check ties the install to that offer. A failed check or a null one (no
  // update) is returned as it is, so ok alone does not prove an install; callers also look at the
  // program file.
  Answer check_and_install(plugins::PluginHost& host) {
    const Answer offered = call(host, "check");
    if (!offered.ok || offered.value.is_null()) return offered;
    return call(host, "download_and_install", {{"rid", offered.value["rid"]}});
  }

  plugins::PluginServices services(std::string pubkey) const {
    plugins::PluginServices s;
    s.updater = settings(std::move(pubkey));
    return s;
  }
};

TEST_F(Updater, CheckAsksTheEndpointAndNeedsNoKey) {
  // The empty key shows that checking does not depend on one; the install at the end does.
  plugins::PluginHost host(services(""));
  const std::string path = "/v1/updates/linux/" + updater::machine_arch() + "/0.10.0";
  fake_script(path, {{"status", 204}});
  Answer a = call(host, "check");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  json log = fake_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["raw_path"], path);
  // The request may carry no header beyond these two, so a version, system or identifier added
  // there would fail the test.
  for (const auto& name : logged_header_names(log[0])) EXPECT_TRUE(name == "host" || name == "accept") << name;

  // "sig" is no real signature, yet the check succeeds: signatures are not judged until the
  // install.
  offer("new", "sig");
  a = call(host, "check");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["version"], "9.9.9");
  EXPECT_EQ(a.value["currentVersion"], "0.10.0");
  EXPECT_EQ(a.value["body"], "Notes");
  EXPECT_TRUE(a.value["rid"].is_number_unsigned());

  // Without a key nothing is installed, and nothing is downloaded.
  fake_reset();
  // This rid came from a successful check on the same host, so the refusal is due to the empty key
  // and not to an unknown offer.
  const Answer refused = call(host, "download_and_install", {{"rid", a.value["rid"]}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Updates are not available in this build");
  EXPECT_EQ(fake_log().size(), 0u);
}

TEST_F(Updater, OlderOrEqualOffersAndBadAnswers) {
  plugins::PluginHost host(services(test_pubkey()));
  const std::string path = "/v1/updates/linux/" + updater::machine_arch() + "/0.10.0";
  // A string body is sent exactly as written, which allows text that is not valid JSON or that
  // repeats a member; other values are serialised first.
  const auto answer = [&](json body, int status = 200) {
    fake_script(path, {{"status", status}, {"body", body.is_string() ? body.get<std::string>() : body.dump()}});
    return call(host, "check");
  };
  const json base = {{"date", "d"}, {"body", ""}, {"package_url", fake_url() + "/pkg/korvanest"}, {"signature", "s"}};
  json same = base;
  // An offer equal to current_version counts as no update and gives null.
  same["version"] = "0.10.0";
  Answer a = answer(same);
  EXPECT_TRUE(a.ok && a.value.is_null()) << a.value.dump();
  json newer = base;
  // 0.10.1-beta has a higher patch number than 0.10.0, so its pre-release suffix does not stop it
  // from being offered.
  newer["version"] = "0.10.1-beta";
  a = answer(newer);
  EXPECT_TRUE(a.ok && a.value["version"] == "0.10.1-beta") << a.value.dump();
  // A json object cannot hold "version" twice, hence the raw text. The answer is refused instead
  // of one of the two values being picked.
  a = answer(json("{\"version\":\"1.0.0\",\"version\":\"2.0.0\"}"));
  EXPECT_FALSE(a.ok);
  a = answer(json("oops"), 503);
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("503"), std::string::npos);
}

TEST_F(Updater, SignedPackageReplacesTheProgram) {
  const std::string secret = fake_dir() + "/key.sec";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed25519 over the package" : "over its BLAKE2b digest");
    // The first pass has replaced the program, so the second needs the old bytes back to prove its
    // own install.
    write_file(program, old_program);
    // The zero byte is added as a counted string because a plain literal would end there. Together
    // with 0xff it shows that the package is handled as bytes, not text.
    const std::string package = std::string("#!/bin/sh\necho new\n") + std::string(1, '\0') + "\xff binary tail";
    write_file(dir / "package", package);
    offer(package, sign(dir / "package", secret, legacy));
    plugins::PluginHost host(services(test_pubkey()));
    const Answer a = check_and_install(host);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(read_file(program.string()), package);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // The mask drops the file-type bits. The installed file must have the 0755 that SetUp gave the
    // old program, or it could not be run.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Nothing is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(program.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

TEST_F(Updater, TamperedForeignOrMisplacedPackagesChangeNothing) {
  const std::string secret = fake_dir() + "/key.sec";
  const std::string package = "#!/bin/sh\necho new\n";
  write_file(dir / "package", package);
  // This signature is valid for the untouched package, so in the cases below a refusal comes from
  // the one thing that was changed.
  const std::string good_sig = sign(dir / "package", secret);

  // Another key, made for this test.
  const fs::path other = dir / "other";
  fs::create_directories(other);
  // With -W the new secret key has no password, so neither this command nor the later signing
  // needs input.
  ASSERT_EQ(std::system(("minisign -G -W -p '" + (other / "k.pub").string() + "' -s '" + (other / "k.sec").string() +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string foreign_sig = sign(dir / "package", (other / "k.sec").string());

  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string url_path;
  };
  // The first case serves altered bytes under a good signature, the second serves good bytes
  // signed by a key the plug-in was not given, and the third has a signature that cannot be
  // decoded.
  const std::vector<Case> cases = {
      {"tampered package", package + "# extra\n", good_sig, "/pkg/korvanest"},
      {"signed with another key", package, foreign_sig, "/pkg/korvanest"},
      {"signature not Base64", package, "!!", "/pkg/korvanest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.served, c.signature, c.url_path);
    plugins::PluginHost host(services(test_pubkey()));
    const Answer a = check_and_install(host);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(read_file(program.string()), old_program);
  }

  // A package address off the maker's hosts is not even downloaded.
  fake_reset();
  const std::string arch = updater::machine_arch();
  // The signature is genuine, so the address alone is at fault. The refusal may come from the
  // check or from the install, as check_and_install returns whichever fails.
  fake_script("/v1/updates/linux/" + arch + "/0.10.0",
              {{"status", 200},
               {"body", json{{"version", "9.9.9"}, {"package_url", "https://downloads.example.net/korvanest"},
                             {"signature", good_sig}}
                            .dump()}});
  plugins::PluginHost host(services(test_pubkey()));
  const Answer a = check_and_install(host);
  EXPECT_FALSE(a.ok);
  // The single logged request is the check itself.
  EXPECT_EQ(fake_log().size(), 1u);
  EXPECT_EQ(read_file(program.string()), old_program);
}

TEST(UpdaterRules, PackageAddressesAndManagedInstalls) {
  updater::UpdaterSettings s;
  s.package_hosts = {"api.korvanest.app", "korvanest.app"};
  // The host must match a listed name exactly, over https and on the default port. User
  // information before "@" is refused even when the real host is listed, and so is a backslash,
  // which some parsers read as a slash.
  for (const auto& [url, ok] : std::vector<std::pair<const char*, bool>>{
           {"https://korvanest.app/download/korvanest-9.9.9", true},
           {"https://api.korvanest.app/pkg", true},
           {"http://korvanest.app/pkg", false},
           {"https://korvanest.app.evil.example/pkg", false},
           {"https://korvanest.app:444/pkg", false},
           {"https://evil.example@korvanest.app/pkg", false},
           {"https://korvanest.app\\@evil.example/", false},
       }) {
    EXPECT_EQ(updater::package_url_allowed(url, s), ok) << url;
  }
  // The location decides: /usr/bin counts as managed by the system's packages, a bin directory
  // under a home does not.
  EXPECT_TRUE(installed_by_package_manager("/usr/bin/korvanest"));
  EXPECT_FALSE(installed_by_package_manager("/home/u/bin/korvanest"));
}

}  // namespace
}  // namespace korvanest
