#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backup_test_support.hpp"
#include "providers/backup_restore/utils/mongo_credentials.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using testing::read_file;
using testing::ScratchDir;
using O = std::optional<std::string>;

TEST(MongoUri, SecretsLeaveTheUriAndArriveDecoded) {
  struct Case {
    const char* in;
    const char* uri;
    O password;
    O tls;
  } cases[] = {
      {"mongodb://alice:p%40ss@h1:27017,h2:27018/shop?tls=true&tlsCertificateKeyFilePassword=k%27ey",
       "mongodb://alice@h1:27017,h2:27018/shop?tls=true", "p@ss", "k'ey"},
      {"mongodb://alice:pw@h/shop?tlsCertificateKeyFilePassword=x", "mongodb://alice@h/shop", "pw", "x"},
      // Key matched in any case, the last one counts, empty pieces go.
      {"mongodb://h/?TLSCERTIFICATEKEYFILEPASSWORD=a&&x=1&tlscertificatekeyfilepassword=b", "mongodb://h/?x=1",
       std::nullopt, "b"},
      {"mongodb://h/?tlsCertificateKeyFilePassword", "mongodb://h/", std::nullopt, ""},
      // An empty user loses the "@" as well.
      {"mongodb://:secret@h/db", "mongodb://h/db", "secret", std::nullopt},
      {"mongodb://alice:@h/db", "mongodb://alice@h/db", "", std::nullopt},
      {"mongodb://alice@h/db", "mongodb://alice@h/db", std::nullopt, std::nullopt},
      // The last "@" ends the user information; the user stays as written.
      {"mongodb://a%20b:x@y@h", "mongodb://a%20b@h", "x@y", std::nullopt},
      {"mongodb+srv://bob:pw@cluster0.example.net/?retryWrites=true&w=majority",
       "mongodb+srv://bob@cluster0.example.net/?retryWrites=true&w=majority", "pw", std::nullopt},
      {"mongodb://h", "mongodb://h", std::nullopt, std::nullopt},
      // Undecodable or non-UTF-8 escapes stay as written.
      {"mongodb://u:%ZZ%4@h", "mongodb://u@h", "%ZZ%4", std::nullopt},
      {"mongodb://u:%C3%28@h", "mongodb://u@h", "%C3%28", std::nullopt},
      {"mongodb://u:%C3%A9t%C3%A9@h", "mongodb://u@h", "\xC3\xA9t\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parse_mongo_uri(c.in);
    EXPECT_EQ(p.uri, c.uri) << c.in;
    EXPECT_EQ(p.password, c.password) << c.in;
    EXPECT_EQ(p.tls_key_password, c.tls) << c.in;
  }
}

TEST(MongoUri, OtherSchemesAreBackup008) {
  for (const char* in : {"postgresql://u:p@h/db", "MONGODB://h", "mongodb:/h", "", "mongo://h"}) {
    try {
      parse_mongo_uri(in);
      FAIL() << in;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_008");
      EXPECT_EQ(e.message(), "Unsupported MongoDB connection URI scheme; expected mongodb:// or mongodb+srv://");
    }
  }
}

TEST(MongoCredentials, YamlDoublesQuotesAndSkipsEmptySecrets) {
  EXPECT_EQ(mongo_credentials_yaml({"u", "it's", "k''"}), "password: 'it''s'\nsslPEMKeyPassword: 'k'''''\n");
  EXPECT_EQ(mongo_credentials_yaml({"u", std::nullopt, "k"}), "sslPEMKeyPassword: 'k'\n");
  EXPECT_EQ(mongo_credentials_yaml({"u", "", ""}), "");
}

TEST(MongoCredentials, FileIsPrivateFromTheStartAndGoneWithItsOwner) {
  ScratchDir tmp;
  const mode_t old = ::umask(0);  // a permissive umask must not widen it
  std::string path;
  {
    MongoCredentialsFile file({"u", "it's", std::nullopt}, tmp.path());
    ::umask(old);
    ASSERT_TRUE(file.path());
    path = *file.path();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp.path());
    auto name = std::filesystem::path(path).filename().string();
    EXPECT_EQ(name.rfind("korvanest-mongo-", 0), 0u);
    EXPECT_EQ(name.size(), std::string("korvanest-mongo-").size() + 12 + 5);
    EXPECT_EQ(name.substr(name.size() - 5), ".yaml");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(path), "password: 'it''s'\n");
    MongoCredentialsFile other({"u", "it's", std::nullopt}, tmp.path());
    EXPECT_NE(*other.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  MongoCredentialsFile none({"u", std::nullopt, std::nullopt}, tmp.path());
  EXPECT_FALSE(none.path());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(MongoCredentials, LineBreakInASecretIsRefusedBeforeAnyFile) {
  ScratchDir tmp;
  for (auto parts : {MongoUriParts{"u", "a\nb", std::nullopt}, MongoUriParts{"u", "ok", "k\r"}}) {
    try {
      MongoCredentialsFile file(parts, tmp.path());
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_008");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(MongoCredentials, CreationFailureIsBackup008) {
  try {
    MongoCredentialsFile file({"u", "pw", std::nullopt}, "/nonexistent/korvanest");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_008");
    EXPECT_EQ(e.message(), "Failed to create MongoDB credentials file: No such file or directory");
  }
}

}  // namespace
}  // namespace korvanest::providers::backup_restore

namespace korvanest::providers::backup_restore {
namespace {

// Never an existing entry: neither a file of someone else's nor a link
// planted at the name (its target stays untouched).
TEST(MongoCredentials, WritesOnlyANewFile) {
  ScratchDir tmp;
  testing::write_file(tmp / "taken.yaml", "theirs");
  testing::write_file(tmp / "victim", "keep");
  std::filesystem::create_symlink(tmp / "victim", tmp / "link.yaml");
  EXPECT_FALSE(write_new_private_file(tmp / "taken.yaml", "password: 'x'\n"));
  EXPECT_FALSE(write_new_private_file(tmp / "link.yaml", "password: 'x'\n"));
  EXPECT_EQ(testing::read_file(tmp / "taken.yaml"), "theirs");
  EXPECT_EQ(testing::read_file(tmp / "victim"), "keep");
  EXPECT_TRUE(write_new_private_file(tmp / "new.yaml", "password: 'x'\n"));
  EXPECT_EQ(testing::read_file(tmp / "new.yaml"), "password: 'x'\n");
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
