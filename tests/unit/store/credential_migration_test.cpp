/*
 * Exercises the pass that rewrites plain secrets inside stored connection configs as "enc:v2:"
 * values, against a real SQLite file in a temporary directory. The tests put rows in with raw SQL,
 * call migrate_credentials, then read the config text and the encryption_meta rows back directly,
 * so they judge what is stored and not a decoded view of it. Two meta rows carry the state between
 * runs: credentials_migrated decides whether a later call does any work, and verification_token
 * lets check_key_token tell whether the cipher in use is the one that wrote the store.
 */
#include <gtest/gtest.h>

#include "repositories/store/credential_migration.hpp"
#include "store_test_support.hpp"

namespace korvanest {
namespace {

using namespace testing;

// tmp must stay declared before s: members are destroyed in reverse order, so the store is closed
// before its directory goes away.
struct MigrationStore : ::testing::Test {
  TempDir tmp;
  store::Storage s = open_migrated(tmp.file("korvanest.db"), test_cipher());

  // The id is bound to the name column as well, and names are unique in this schema, so each call
  // in a test needs its own id.
  void add(const std::string& id, const std::string& config) {
    s.with_connection([&](store::Database& db) {
      auto st = db.prepare("INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
                           "VALUES (?1, ?1, 'postgresql', ?2, 'x', 'x')");
      st.bind_all(id, config);
      st.run();
    });
  }
  std::string config_of(const std::string& id) {
    return s.with_connection([&](store::Database& db) {
      return db.query_row("SELECT config FROM connections WHERE id = ?1",
                          [](const store::Statement& r) { return r.text(0); }, id);
    });
  }
  // An absent key comes back as nullopt, which keeps "never marked" apart from a row holding some
  // other value.
  std::optional<std::string> meta(const std::string& key) {
    return s.with_connection([&](store::Database& db) -> std::optional<std::string> {
      auto st = db.prepare("SELECT value FROM encryption_meta WHERE key = ?1");
      st.bind_all(key);
      if (!st.step()) return std::nullopt;
      return st.text(0);
    });
  }
};

TEST_F(MigrationStore, AnEmptyStoreIsMarkedAndSkippedNextTime) {
  auto report = store::migrate_credentials(s);
  EXPECT_TRUE(report.ran);
  EXPECT_EQ(meta("credentials_migrated"), "true");
  ASSERT_TRUE(meta("verification_token"));
  EXPECT_TRUE(test_cipher()->verify_key_check_token(*meta("verification_token")));
  EXPECT_EQ(store::check_key_token(s), true);
  EXPECT_FALSE(store::migrate_credentials(s).ran);
  // A store that a different key wrote is recognised as such.
  auto other = store::Storage::open(tmp.file("korvanest.db"), test_cipher(1));
  EXPECT_EQ(store::check_key_token(other), false);
}

TEST_F(MigrationStore, PlainSecretsAreEncryptedOnceAndNothingElseChanges) {
  add("plain", R"({"type":"postgresql", "host":"h", "connectionString":"postgres://u:pw@h/db",
                   "auth":{"type":"password","username":"u","password":"pw","token":""},
                   "sshTunnel":{"enabled":true,"host":"s","port":22,"username":"u","authMethod":"password",
                                "passphrase":"pp"},
                   "ssl":{"mode":"require","clientKey":"KEY"}})");
  add("no-secrets", R"({"type":"sqlite",  "filePath":"/x.db"})");
  const auto report = store::migrate_credentials(s);
  // Both rows count although only one holds secrets. The second config has two spaces after a
  // comma, and writing it back as compact JSON changes its text.
  EXPECT_EQ(report.rewritten, 2u);
  EXPECT_TRUE(report.skipped.empty());

  const json stored = json::parse(config_of("plain"));
  for (const auto& f : store::kSecretFields) {
    const json* v = store::secret_value(stored, f);
    // The sample config fills only some of the known secret fields; those it lacks are passed
    // over.
    if (!v) continue;
    if (f.field == std::string_view("token")) {
      // An empty secret stays an empty string, so "not set" can still be told from a stored value.
      EXPECT_EQ(*v, "");
    } else {
      EXPECT_EQ(v->get<std::string>().rfind("enc:v2:", 0), 0u) << f.field;
    }
  }
  EXPECT_EQ(stored["host"], "h");
  EXPECT_EQ(stored["auth"]["username"], "u");
  EXPECT_EQ(test_cipher()->decrypt_connection_secrets(stored)["auth"]["password"], "pw");
  EXPECT_EQ(config_of("no-secrets"), R"({"type":"sqlite","filePath":"/x.db"})");
}

// The done flag counts only when it is exactly "true". With any of these other values the pass
// runs again, and it then has to recognise values that already carry the prefix, or the password
// would need decrypting twice.
TEST_F(MigrationStore, AMissingOrInexactFlagNeverWrapsAValueTwice) {
  add("c", R"({"type":"postgresql","auth":{"type":"password","password":"pw"}})");
  store::migrate_credentials(s);
  const std::string once = config_of("c");
  for (const char* flag : {"TRUE", "true ", "false"}) {
    exec(s, std::string("UPDATE encryption_meta SET value = '") + flag + "' WHERE key = 'credentials_migrated'");
    EXPECT_TRUE(store::migrate_credentials(s).ran) << flag;
    EXPECT_EQ(config_of("c"), once) << flag;
  }
  // This removes the verification token together with the flag, as if the store had never been
  // through the pass.
  exec(s, "DELETE FROM encryption_meta");
  EXPECT_TRUE(store::migrate_credentials(s).ran);
  EXPECT_EQ(config_of("c"), once);
  EXPECT_EQ(test_cipher()->decrypt_connection_secrets(json::parse(once))["auth"]["password"], "pw");
}

TEST_F(MigrationStore, AValueUnderAnUnknownSchemeIsLeftAsItIs) {
  add("c", R"({"type":"postgresql","auth":{"type":"password","password":"enc:v1:old","apiKey":"k"}})");
  store::migrate_credentials(s);
  const json stored = json::parse(config_of("c"));
  EXPECT_EQ(stored["auth"]["password"], "enc:v1:old");
  EXPECT_EQ(stored["auth"]["apiKey"].get<std::string>().rfind("enc:v2:", 0), 0u);
}

// One bad row must not stop the pass, so a good row sits on either side of it, both in insert
// order and by id.
TEST_F(MigrationStore, AnUnreadableConfigIsLeftAloneAndTheOthersAreMigrated) {
  add("a", R"({"type":"postgresql","auth":{"type":"password","password":"one"}})");
  add("broken", "{not json");
  add("z", R"({"type":"postgresql","auth":{"type":"password","password":"two"}})");
  const auto report = store::migrate_credentials(s);
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].id, "broken");
  EXPECT_EQ(report.skipped[0].message.rfind("Failed to parse config for connection broken: ", 0), 0u)
      << report.skipped[0].message;
  EXPECT_EQ(config_of("broken"), "{not json");
  for (const char* id : {"a", "z"}) {
    EXPECT_EQ(json::parse(config_of(id))["auth"]["password"].get<std::string>().rfind("enc:v2:", 0), 0u) << id;
  }
  // Not marked done, so a later start looks again (and changes nothing twice).
  EXPECT_EQ(meta("credentials_migrated"), std::nullopt);
  const std::string a = config_of("a");
  EXPECT_TRUE(store::migrate_credentials(s).ran);
  EXPECT_EQ(config_of("a"), a);
}

TEST_F(MigrationStore, ThePlainPasswordIsGoneFromTheFile) {
  const std::string secret = "Hunter2-plain-in-an-old-store";
  add("c", R"({"type":"postgresql","auth":{"type":"password","password":")" + secret + R"("}})");
  // Shows that the search can find the secret in the raw bytes to begin with; without this, the
  // check after the pass could succeed for the wrong reason.
  ASSERT_NE(read_bytes(tmp.path / "korvanest.db").find(secret), std::string::npos);
  store::migrate_credentials(s);
  EXPECT_EQ(read_bytes(tmp.path / "korvanest.db").find(secret), std::string::npos);
  // A rollback journal holds earlier page contents, so one left behind could still contain the
  // password.
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "korvanest.db-journal"));
}

TEST(CredentialMigration, WithoutACipherNothingIsReadOrWritten) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"));
  exec(s, "DROP TABLE encryption_meta");  // would fail if touched
  const auto report = store::migrate_credentials(s);
  EXPECT_FALSE(report.ran);
  // Without a cipher there is no verdict on the key: nullopt, as opposed to false for a key that
  // does not match.
  EXPECT_EQ(store::check_key_token(s), std::nullopt);
}

}  // namespace
}  // namespace korvanest
