#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "repositories/store/base64.hpp"
#include "repositories/store/credential_cipher.hpp"
#include "repositories/store/master_key.hpp"
#include "store_test_support.hpp"

namespace korvanest {
namespace {

using namespace testing;

void write_file(const std::filesystem::path& p, const std::string& bytes, mode_t mode = 0600) {
  { std::ofstream(p, std::ios::binary) << bytes; }
  ::chmod(p.c_str(), mode);
}

constexpr const char* kWrongKey = "ENC_002 AES-GCM decrypt failed (wrong key or corrupted data): ";

std::string enc_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST(MasterKey, AFreshFolderGetsAnOwnerOnlyKeyOf32Bytes) {
  TempDir tmp;
  const auto folder = tmp.path / "new" / "data";
  const auto key = store::load_or_create_master_key(folder);
  const auto file = folder / "credential.key";
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string bytes = read_bytes(file);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::string(key.begin(), key.end()), bytes);
  // Nothing else was left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  // A second acquisition in this process reads no file: a damaged file now goes unnoticed.
  write_file(file, std::string(31, 'x'));
  EXPECT_EQ(store::load_or_create_master_key(folder), key);
}

TEST(MasterKey, BadKeyFilesAreRefusedAndLeftAsTheyAre) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder)> make;
    const char* expected;
  };
  const Case cases[] = {
      {"31 bytes", [](auto& f) { write_file(f / "credential.key", std::string(31, 'a')); },
       "ENC_003 Master key has wrong length: 31 bytes (expected 32)"},
      {"33 bytes", [](auto& f) { write_file(f / "credential.key", std::string(33, 'a')); },
       "ENC_003 Master key has wrong length: 33 bytes (expected 32)"},
      {"a symbolic link to a good key",
       [](auto& f) {
         write_file(f / "real.key", std::string(32, 'a'));
         std::filesystem::create_symlink(f / "real.key", f / "credential.key");
       },
       "ENC_003 Master key path is a symlink; refusing to follow it"},
      {"a folder", [](auto& f) { std::filesystem::create_directory(f / "credential.key"); },
       "ENC_003 Master key path is not a regular file; refusing to use it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    c.make(tmp.path);
    const auto before = std::filesystem::is_regular_file(tmp.path / "credential.key")
                            ? read_bytes(tmp.path / "credential.key")
                            : std::string();
    EXPECT_EQ(enc_error([&] { store::load_or_create_master_key(tmp.path); }), c.expected);
    const auto status = std::filesystem::symlink_status(tmp.path / "credential.key").type();
    EXPECT_NE(status, std::filesystem::file_type::not_found);
    if (status == std::filesystem::file_type::regular) {
      EXPECT_EQ(read_bytes(tmp.path / "credential.key"), before);
    }
  }
}

TEST(MasterKey, LooseFilesAndFoldersAreNarrowed) {
  TempDir tmp;
  write_file(tmp.path / "credential.key", std::string(32, 'k'), 0644);
  ::chmod(tmp.path.c_str(), 0777);
  const auto key = store::load_or_create_master_key(tmp.path);
  EXPECT_EQ(key[0], 'k');
  EXPECT_EQ(mode_of(tmp.path / "credential.key"), 0600u);
  EXPECT_EQ(mode_of(tmp.path), 0755u);  // only group and other write are taken away
}

TEST(MasterKey, TwoProcessesStartingAtOnceEndUpWithTheSameKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    int fds[2][2];
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::pipe(fds[i]), 0);
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        int code = 1;
        try {
          const auto key = store::load_or_create_master_key(tmp.path / "data");
          code = ::write(fds[i][1], key.data(), key.size()) == 32 ? 0 : 2;
        } catch (...) {
        }
        ::_exit(code);
      }
      ::close(fds[i][1]);
    }
    std::string keys[2];
    for (int i = 0; i < 2; ++i) {
      char buf[64];
      ssize_t n;
      while ((n = ::read(fds[i][0], buf, sizeof buf)) > 0) keys[i].append(buf, static_cast<std::size_t>(n));
      ::close(fds[i][0]);
      int status = 0;
      ::waitpid(pids[i], &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ASSERT_EQ(keys[0].size(), 32u);
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[0], read_bytes(tmp.path / "data" / "credential.key"));
  }
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

TEST(Cipher, KeyDerivationMatchesTheArgon2CommandLineTool) {
  TempDir tmp;
  store::MasterKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);  // with NUL-free bytes
  write_file(tmp.path / "key", std::string(key.begin(), key.end()));
  const std::string command = "argon2 '" + std::string(store::kKeyDerivationSalt) + "' -id -t 2 -k 19456 -p 1 " +
                              "-l 32 -v 13 -r < '" + (tmp.path / "key").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  ASSERT_EQ(::pclose(pipe), 0) << "the argon2 tool must be installed";
  std::string expected(buf, n);
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
  const auto derived = store::derive_cipher_key(key);
  EXPECT_EQ(hex(derived.data(), derived.size()), expected);
  EXPECT_EQ(expected.size(), 64u);
}

TEST(Cipher, DecryptionDecidesOnThePrefix) {
  const auto c = test_cipher();
  const std::string sixteen = "enc:v2:" + store::base64_encode(std::vector<std::uint8_t>(16, 1));
  struct Case {
    std::string stored;
    std::string expected;
  };
  const Case cases[] = {
      {"", "= "},
      {"a", "= a"},
      {"abc", "= abc"},
      {"enc", "= enc"},
      {"plain password", "= plain password"},
      {"enc:", "ENC_002 credential is encrypted under an unsupported scheme (legacy or unknown version)"},
      {"enc:v2", "ENC_002 credential is encrypted under an unsupported scheme (legacy or unknown version)"},
      {"enc:v1:AAAA", "ENC_002 credential is encrypted under an unsupported scheme (legacy or unknown version)"},
      {"enc:v2:", "ENC_005 Encrypted data too short: 0 bytes (minimum 12)"},
      {"enc:v2:AAAA", "ENC_005 Encrypted data too short: 3 bytes (minimum 12)"},
      {"enc:v2:!!!!", "ENC_005 Base64 decode failed: Invalid symbol 33, offset 0"},
      {"enc:v2:AAB=", "ENC_005 Base64 decode failed: Invalid last symbol 66, offset 2"},
      {"enc:v2:AA=A", "ENC_005 Base64 decode failed: Invalid padding at offset 2"},
      {"enc:v2:AAAAA", "ENC_005 Base64 decode failed: Invalid input length 5"},
      {sixteen, "ENC_002 AES-GCM decrypt failed (wrong key or corrupted data): ciphertext is shorter than its tag"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored);
    std::string got;
    try {
      got = "= " + c->decrypt_credential(k.stored);
    } catch (const AppError& e) {
      got = e.code() + " " + e.message();
    }
    EXPECT_EQ(got, k.expected);
  }
}

TEST(Cipher, RoundTripsFreshNoncesTamperingAndForeignKeys) {
  const auto c = test_cipher();
  EXPECT_EQ(c->encrypt_credential(""), "");
  const std::string plain = "s3cr\xC3\xA9t p@ss";
  const std::string a = c->encrypt_credential(plain);
  const std::string b = c->encrypt_credential(plain);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("enc:v2:", 0), 0u);
  EXPECT_EQ(c->decrypt_credential(a), plain);
  EXPECT_EQ(c->decrypt_credential(b), plain);
  // Nonce, ciphertext of the same length as the text, tag.
  EXPECT_EQ(store::base64_decode(a.substr(7))->size(), 12 + plain.size() + 16);

  // Any flipped byte of nonce, ciphertext or tag is caught.
  auto raw = *store::base64_decode(a.substr(7));
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, raw.size() - 1}) {
    auto tampered = raw;
    tampered[i] ^= 0x01;
    const std::string text = "enc:v2:" + store::base64_encode(tampered);
    EXPECT_EQ(enc_error([&] { c->decrypt_credential(text); }).rfind(kWrongKey, 0), 0u) << i;
  }
  EXPECT_EQ(enc_error([&] { test_cipher(1)->decrypt_credential(a); }).rfind(kWrongKey, 0), 0u);
  // Bytes that are not UTF-8 went in: they do not come out as text.
  const std::string bad = c->encrypt_credential("\xFF");
  EXPECT_EQ(enc_error([&] { c->decrypt_credential(bad); }),
            "ENC_002 UTF-8 conversion failed: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(Cipher, KeyCheckToken) {
  const auto c = test_cipher();
  const std::string token = c->make_key_check_token();
  EXPECT_TRUE(c->verify_key_check_token(token));
  EXPECT_FALSE(test_cipher(1)->verify_key_check_token(token));
  EXPECT_FALSE(c->verify_key_check_token(std::string(store::kKeyCheckText)));
  EXPECT_FALSE(c->verify_key_check_token(""));
  EXPECT_FALSE(c->verify_key_check_token(c->encrypt_credential("another text")));
}

TEST(Cipher, WholeConfigurations) {
  const auto c = test_cipher();
  const json config = json::parse(R"({
    "type":"postgresql","host":"h","connectionString":"postgres://u:p@h/db",
    "auth":{"type":"password","username":"u","password":"pw","apiKey":"","credentials":{"a":1},"region":"r"},
    "sshTunnel":{"enabled":true,"host":"s","port":22,"username":"u","authMethod":"password","password":"sp",
                 "privateKeyPath":"/k"},
    "ssl":{"mode":"require","caCert":"CA","clientKey":"KEY","clientKeyPassword":"kp"}
  })");
  const json stored = c->encrypt_connection_secrets(config);
  for (const auto& f : store::kSecretFields) {
    const json* v = store::secret_value(stored, f);
    const json* before = store::secret_value(config, f);
    if (!before) {
      EXPECT_EQ(v, nullptr) << f.field;
      continue;
    }
    ASSERT_NE(v, nullptr) << f.field;
    if (before->is_string() && before->get<std::string>().empty()) {
      EXPECT_EQ(*v, "") << "an empty secret stays empty";
    } else {
      EXPECT_EQ(v->get<std::string>().rfind("enc:v2:", 0), 0u) << f.field;
    }
  }
  EXPECT_EQ(stored["auth"]["username"], "u");
  EXPECT_EQ(stored["auth"]["region"], "r");
  EXPECT_EQ(stored["sshTunnel"]["privateKeyPath"], "/k");
  EXPECT_EQ(stored["ssl"]["caCert"], "CA");
  EXPECT_EQ(c->decrypt_connection_secrets(stored), config);

  // credentials: a plain string and a plain object stored by an older version.
  json legacy = json::parse(R"({"type":"mongodb","auth":{"type":"none","credentials":"abc"}})");
  EXPECT_EQ(c->decrypt_connection_secrets(legacy)["auth"]["credentials"], "abc");
  legacy["auth"]["credentials"] = json::parse(R"({"k":"v"})");
  EXPECT_EQ(c->decrypt_connection_secrets(legacy), legacy);

  // A secret under a lost key is dropped on the lenient path, the rest decrypts.
  json mixed = stored;
  mixed["auth"]["password"] = test_cipher(1)->encrypt_credential("other");
  EXPECT_EQ(enc_error([&] { c->decrypt_connection_secrets(mixed); }).substr(0, 7), "ENC_002");
  const json lenient = c->decrypt_connection_secrets_lenient(mixed);
  EXPECT_FALSE(lenient["auth"].contains("password"));
  EXPECT_EQ(lenient["sshTunnel"]["password"], "sp");
  EXPECT_EQ(lenient["auth"]["credentials"], json::parse(R"({"a":1})"));
  EXPECT_EQ(lenient["credentialsNeedReentry"], true);
  EXPECT_FALSE(c->decrypt_connection_secrets_lenient(stored).contains("credentialsNeedReentry"));

  // A secret that is not text is refused rather than written as it is.
  EXPECT_EQ(enc_error([&] { c->encrypt_connection_secrets(json::parse(R"({"auth":{"password":5}})")); }),
            "ENC_001 AES-GCM encrypt failed: secret field auth.password is not a string");
}

}  // namespace
}  // namespace korvanest
