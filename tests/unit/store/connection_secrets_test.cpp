#include <gtest/gtest.h>

#include "repositories/store/connection_secrets.hpp"
#include "store_test_support.hpp"
#include "support/redact.hpp"

namespace korvanest {
namespace {

using namespace testing;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

const json kStoredPlain = json::parse(R"({
  "type":"postgresql","host":"h","connectionString":"postgres://admin:s3cret@db.example:5432/app?sslmode=require",
  "auth":{"type":"password","username":"admin","password":"pw","token":"tk","credentials":{"a":1}},
  "sshTunnel":{"enabled":true,"host":"jump","port":22,"username":"u","authMethod":"password","password":"sp"},
  "ssl":{"mode":"require","clientKey":"-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n","clientKeyPassword":"kp"}
})");

struct Merge : ::testing::Test {
  std::shared_ptr<const store::CredentialCipher> c = test_cipher();
  json stored = c->encrypt_connection_secrets(kStoredPlain);
  json plain(const json& config) { return c->decrypt_connection_secrets(config); }
  // The edit form of the stored configuration, as the front end sends it back.
  json edit_form() {
    json f = store::redact_connection_config_for_front_end(kStoredPlain);
    return f;
  }
};

TEST_F(Merge, UntouchedSecretsAreKeptByteForByteAndFlagsCleared) {
  json in = edit_form();
  EXPECT_EQ(in["auth"]["hasPassword"], true);
  in["auth"]["credentials"] = nullptr;  // null reads as absent
  const json out = store::merge_stored_secrets(c, in, stored);
  EXPECT_EQ(out["auth"]["password"], stored["auth"]["password"]);
  EXPECT_EQ(out["auth"]["credentials"], stored["auth"]["credentials"]);
  EXPECT_EQ(out["sshTunnel"]["password"], stored["sshTunnel"]["password"]);
  EXPECT_EQ(out["ssl"]["clientKey"], stored["ssl"]["clientKey"]);
  EXPECT_EQ(out["connectionString"], stored["connectionString"]) << "sent back as shown: unchanged";
  for (const char* flag : {"hasPassword", "hasToken", "hasCredentials"}) EXPECT_FALSE(out["auth"].contains(flag));
  EXPECT_FALSE(out["sshTunnel"].contains("hasPassword"));
  EXPECT_FALSE(out["ssl"].contains("hasClientKey"));
  EXPECT_FALSE(out["ssl"].contains("hasClientKeyPassword"));
  EXPECT_FALSE(out.contains("credentialsNeedReentry"));
}

TEST_F(Merge, EmptyRemovesNewTextIsEncryptedBlocksFollowTheirRules) {
  json in = edit_form();
  in["auth"]["password"] = "";
  in["auth"]["token"] = "new-token";
  in["auth"]["credentials"] = json::parse(R"({"b":2})");
  in["ssl"]["clientKey"] = "NEW KEY";
  json out = store::merge_stored_secrets(c, in, stored);
  EXPECT_FALSE(out["auth"].contains("password"));
  EXPECT_EQ(plain(out)["auth"]["token"], "new-token");
  EXPECT_NE(out["auth"]["token"], "new-token");
  EXPECT_EQ(plain(out)["auth"]["credentials"], json::parse(R"({"b":2})"));
  EXPECT_EQ(plain(out)["ssl"]["clientKey"], "NEW KEY");

  // Without ssl the stored ssl block is gone; without auth or sshTunnel they are kept.
  in = edit_form();
  in.erase("ssl");
  in.erase("auth");
  in["sshTunnel"] = nullptr;
  out = store::merge_stored_secrets(c, in, stored);
  EXPECT_FALSE(out.contains("ssl"));
  EXPECT_EQ(out["auth"], stored["auth"]);
  EXPECT_EQ(out["sshTunnel"], stored["sshTunnel"]);
}

TEST_F(Merge, ValuesUnderAnUnknownSchemeAreDroppedWhenCarriedOver) {
  json old = stored;
  old["auth"]["password"] = "enc:v1:abc";
  old["sshTunnel"]["password"] = "enc:zz";
  json in = edit_form();
  in.erase("sshTunnel");
  const json out = store::merge_stored_secrets(c, in, old);
  EXPECT_FALSE(out["auth"].contains("password"));
  EXPECT_FALSE(out["sshTunnel"].contains("password"));
  EXPECT_EQ(out["sshTunnel"]["host"], "jump");
}

TEST_F(Merge, ConnectionStrings) {
  struct Case {
    const char* what;
    std::string stored;    // plain
    std::string incoming;  // as edited
    std::string expected;  // plain result, or the error
  };
  const Case cases[] = {
      {"a new string", "postgres://a:b@h/db", "postgres://x:y@h2/db", "postgres://x:y@h2/db"},
      {"a changed password is a new string", "postgres://a:b@h/db", "postgres://a:***x@h/db",
       "postgres://a:***x@h/db"},
      {"path and query edited, target kept", "postgres://a:b@h:5432/db", "postgres://a:***@h:5432/other?x=1",
       "postgres://a:b@h:5432/other?x=1"},
      {"host changed: the password is not sent elsewhere", "postgres://a:b@h:5432/db",
       "postgres://a:***@evil:5432/db",
       "VALID_007 connection string host, port or user changed; enter the password again"},
      {"port changed", "postgres://a:b@h:5432/db", "postgres://a:***@h:5433/db",
       "VALID_007 connection string host, port or user changed; enter the password again"},
      {"user changed", "postgres://a:b@h/db", "postgres://root:***@h/db",
       "VALID_007 connection string host, port or user changed; enter the password again"},
      {"scheme changed", "postgres://a:b@h/db", "mysql://a:***@h/db",
       "VALID_007 connection string host, port or user changed; enter the password again"},
      {"empty user kept", "postgres://:pw@h/db", "postgres://***@h/db?x", "postgres://:pw@h/db?x"},
      {"redis password only", "redis://secret@cache:6379/0", "redis://***@cache:6379/1", "redis://secret@cache:6379/1"},
      {"rediss colon form", "rediss://:secret@cache:6380", "rediss://***@cache:6380/2", "rediss://:secret@cache:6380/2"},
      {"redis user and password", "redis://app:secret@cache", "redis://app:***@cache/3", "redis://app:secret@cache/3"},
      {"stored user without password", "postgres://a@h/db", "postgres://a:***@h/db",
       "VALID_007 stored connection string has no password to restore into the redacted URI"},
      {"key=value masked", "host=h port=5432 user=u password=p&q#1 dbname=x",
       "host=h port=5432 user=u password=*** dbname=y", "host=h port=5432 user=u password=p&q#1 dbname=y"},
      {"semicolon form with spaces", "Server=db;User Id=sa;Password = a;b c",
       "Server=db;User Id=sa;Password = *** c", "Server=db;User Id=sa;Password = a;b c"},
      {"key=value host changed", "host=h user=u password=p", "host=other user=u password=***",
       "VALID_007 connection string host, port or user changed; enter the password again"},
      {"URL with a masked query password", "mongodb://u:a@h/db?tlsCertificateKeyFilePassword=k",
       "mongodb://u:***@h/db?tlsCertificateKeyFilePassword=***&x=1",
       "mongodb://u:a@h/db?tlsCertificateKeyFilePassword=k&x=1"},
      {"a masked key the stored string lacks", "host=h user=u", "host=h user=u password=***",
       "VALID_007 stored connection string has no password to restore into the redacted URI"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    json st = kStoredPlain;
    st["connectionString"] = k.stored;
    st = c->encrypt_connection_secrets(st);
    json in = store::redact_connection_config_for_front_end(kStoredPlain);
    in["connectionString"] = k.incoming;
    std::string got;
    try {
      const json out = store::merge_stored_secrets(c, in, st);
      EXPECT_EQ(out["connectionString"].get<std::string>().rfind("enc:v2:", 0), 0u);
      got = plain(out)["connectionString"];
    } catch (const AppError& e) {
      got = e.code() + " " + e.message();
    }
    EXPECT_EQ(got, k.expected);
  }
}

TEST_F(Merge, AnUnchangedMaskedKeyValueStringKeepsTheStoredValue) {
  // Shown as "password=***": sent back unchanged it must not store "***".
  json st = kStoredPlain;
  st["connectionString"] = "host=h user=u password=topsecret sslmode=require";
  st = c->encrypt_connection_secrets(st);
  json in = store::redact_connection_config_for_front_end(kStoredPlain);
  in["connectionString"] = redact_secrets("host=h user=u password=topsecret sslmode=require");
  EXPECT_EQ(in["connectionString"], "host=h user=u password=*** sslmode=require");
  const json out = store::merge_stored_secrets(c, in, st);
  EXPECT_EQ(out["connectionString"], st["connectionString"]);
  EXPECT_EQ(plain(out)["connectionString"], "host=h user=u password=topsecret sslmode=require");
}

TEST(ConnectionStrings, RestoreRedactedDirectly) {
  EXPECT_EQ(store::restore_redacted_connection_string("mysql://***@h/db", "mysql://:pw@h/db"), "mysql://:pw@h/db");
  EXPECT_EQ(error_of([] { store::restore_redacted_connection_string("mysql://***@h/db", "mysql://u@h/db"); }),
            "VALID_007 stored connection string has no password to restore into the redacted URI");
  EXPECT_EQ(error_of([] { store::restore_redacted_connection_string("no url here", "mysql://u:p@h"); }),
            "VALID_007 redacted connection string could not be parsed to restore the password");
  EXPECT_EQ(error_of([] { store::restore_redacted_connection_string("mysql://u:x@h", "mysql://u:p@h"); }),
            "VALID_007 redacted connection string userinfo did not match the redaction sentinel");
}

TEST(ConnectionSecrets, WithoutACipherNoSecretIsAccepted) {
  const char* refused[] = {
      R"({"type":"postgresql","connectionString":""})",
      R"({"type":"postgresql","sshTunnel":{"passphrase":""}})",
      R"({"type":"postgresql","auth":{"type":"password","credentials":{}}})",
      R"({"type":"postgresql","ssl":{"mode":"require","clientKey":"k"}})",
  };
  for (const char* text : refused) {
    EXPECT_EQ(error_of([&] { store::check_plaintext_credentials_allowed(json::parse(text)); }),
              "ENC_003 credential encryption unavailable; refusing to persist secrets in plaintext")
        << text;
  }
  const json fine = json::parse(R"({"type":"postgresql","auth":{"type":"password","username":"u","password":null},
                                    "ssl":{"mode":"require","caCert":"CA"}})");
  EXPECT_EQ(store::protect_new_connection_config(nullptr, fine), fine);
  EXPECT_EQ(error_of([&] {
              store::protect_edited_connection_config(
                  nullptr, json::parse(R"({"type":"postgresql","auth":{"type":"password"}})"),
                  json::parse(R"({"type":"postgresql","auth":{"type":"password","password":"pw"}})"));
            }),
            "ENC_003 credential encryption unavailable; refusing to persist secrets in plaintext");
}

TEST(ConnectionSecrets, TheFrontEndSeesFlagsOnly) {
  const json out = store::redact_connection_config_for_front_end(json::parse(R"({
    "type":"postgresql","connectionString":"postgres://u:pw@h/db",
    "auth":{"type":"password","username":"u","password":"pw","token":"","hasApiKey":true,"credentials":{}},
    "sshTunnel":{"enabled":true,"privateKey":"K","privateKeyPath":"/k","hasPassword":true},
    "ssl":{"mode":"require","clientKey":"-----BEGIN PRIVATE KEY-----\nK\n","clientCert":"CERT","clientKeyPassword":""}})"));
  EXPECT_EQ(out.dump(),
            R"({"type":"postgresql","connectionString":"postgres://u:***@h/db",)"
            R"("auth":{"type":"password","username":"u","hasPassword":true,"hasCredentials":true},)"
            R"("sshTunnel":{"enabled":true,"privateKeyPath":"/k","hasPrivateKey":true},)"
            R"("ssl":{"mode":"require","clientCert":"CERT","hasClientKey":true}})");
  // A key given as a file path is shown as it is.
  const json path = store::redact_connection_config_for_front_end(
      json::parse(R"({"type":"postgresql","ssl":{"mode":"require","clientKey":"/certs/client.key"}})"));
  EXPECT_EQ(path.dump(), R"({"type":"postgresql","ssl":{"mode":"require","clientKey":"/certs/client.key"}})");
}

TEST(ConnectionSecrets, ReadingByIdDecryptsAndDropsWhatALostKeyWrote) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"), test_cipher());
  json config = test_cipher()->encrypt_connection_secrets(
      json::parse(R"({"type":"postgresql","auth":{"type":"password","password":"pw"}})"));
  config["auth"]["token"] = test_cipher(1)->encrypt_credential("lost");
  s.with_connection([&](store::Database& db) {
    auto st = db.prepare("INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
                         "VALUES ('c1', 'one', 'postgresql', ?1, '2024-05-01 10:00:00', '2024-05-01 10:00:00')");
    st.bind_all(config.dump());
    st.run();
  });
  auto read = store::get_connection_by_id(s, "c1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->config["auth"]["password"], "pw");
  EXPECT_FALSE(read->config["auth"].contains("token"));
  EXPECT_EQ(read->config["credentialsNeedReentry"], true);
  EXPECT_FALSE(store::get_connection_by_id(s, "nope"));

  // Without a cipher a record holding secrets is refused.
  auto no_cipher = store::Storage::open(tmp.file("korvanest.db"));
  EXPECT_EQ(error_of([&] { store::get_connection_by_id(no_cipher, "c1"); }),
            "ENC_003 credential encryption unavailable; refusing to persist secrets in plaintext");
}

TEST(ConnectionSecrets, ASavedPasswordNeverReachesTheFileOrItsJournal) {
  TempDir tmp;
  const auto db = tmp.path / "korvanest.db";
  const auto journal = tmp.path / "korvanest.db-journal";
  auto s = open_migrated(db.string(), test_cipher());
  const std::string first = "first-Pa55word-in-clear";
  const std::string second = "second-Pa55word-in-clear";
  const auto write = [&](const std::string& sql, const json& config) {
    s.with_connection([&](store::Database& d) {
      auto st = d.prepare(sql);
      st.bind_all(config.dump());
      st.run();
    });
  };
  const json typed = json::parse(R"({"type":"postgresql","connectionString":"postgres://u:)" + first +
                                 R"(@h/db","auth":{"type":"password","password":")" + first + R"("}})");
  write("INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
        "VALUES ('c1', 'one', 'postgresql', ?1, 'x', 'x')",
        store::protect_new_connection_config(s.cipher(), typed));

  // An edit with a new password, looked at while its transaction is open.
  json edit = store::redact_connection_config_for_front_end(typed);
  edit["auth"]["password"] = second;
  const json stored = json::parse(s.with_connection([](store::Database& d) {
    return d.query_row("SELECT config FROM connections", [](const store::Statement& r) { return r.text(0); });
  }));
  const json merged = store::protect_edited_connection_config(s.cipher(), edit, stored);
  std::string journal_bytes;
  s.with_transaction([&](store::Database& d) {
    auto st = d.prepare("UPDATE connections SET config = ?1 WHERE id = 'c1'");
    st.bind_all(merged.dump());
    st.run();
    d.execute("UPDATE user_settings SET value = value");  // more pages through the journal
    journal_bytes = read_bytes(journal);
  });
  EXPECT_FALSE(journal_bytes.empty());
  const std::string file_bytes = read_bytes(db);
  for (const std::string& secret : {first, second}) {
    EXPECT_EQ(file_bytes.find(secret), std::string::npos) << secret;
    EXPECT_EQ(journal_bytes.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(test_cipher()->decrypt_connection_secrets(merged)["auth"]["password"], second);
}

}  // namespace
}  // namespace korvanest
