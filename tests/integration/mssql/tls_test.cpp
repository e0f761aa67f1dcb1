// TLS against the stand-in: which certificates each setting accepts, and how
// much of the session is encrypted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ms_test_support.hpp"

namespace korvanest::testing::ms {
namespace {

class MssqlTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string templ = (std::filesystem::temp_directory_path() / "korvanest-tds-pki-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(templ.data()));
    folder_ = templ;
    pki_ = tds::write_test_pki(folder_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  static tds::TlsOptions serving(bool other_host, bool require = false) {
    return other_host ? tds::TlsOptions{pki_.other_host_cert, pki_.other_host_key, require}
                      : tds::TlsOptions{pki_.server_cert, pki_.server_key, require};
  }
  static std::string ca(const std::string& path) {
    std::string out = "&trustCertCA=";
    for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }

  static std::string folder_;
  static tds::TestPki pki_;
};
std::string MssqlTls::folder_;
tds::TestPki MssqlTls::pki_;

struct Case {
  const char* name;
  bool other_host;      // the peer's certificate names another host only
  bool peer_requires;   // the peer answers ENCRYPT_REQ
  std::string query;    // "ca" and "wrong-ca" stand for the CA paths
  bool accepted;
  bool session_encrypted;
  const char* refusal_mode = "";  // the TLS settings a refusal names
};

TEST_F(MssqlTls, CertificatesAcceptedAndRefused) {
  const std::vector<Case> cases = {
      {"test CA, host name checked", false, false, "encrypt=required&trustServerCertificate=false+ca", true, true},
      {"encrypt on with the test CA", false, false, "encrypt=on+ca", true, true},
      {"wrong CA", false, false, "encrypt=required+wrong-ca", false, false,
       "[encryption: require, verify CA file]"},
      {"host name not in the certificate", true, false, "encrypt=required+ca", false, false,
       "[encryption: require, verify CA file]"},
      {"system store by default", false, false, "encrypt=required&trustServerCertificate=false", false, false,
       "[encryption: require, verify system store and host name]"},
      {"trust-all only when asked", true, false, "encrypt=required&trustServerCertificate=true", true, true},
      {"off still encrypts the login", false, false, "encrypt=off+ca", true, false},
      {"off against a server that requires it", false, true, "encrypt=off+ca", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(serving(c.other_host, c.peer_requires));
    std::string query = c.query;
    if (const auto plus = query.find('+'); plus != std::string::npos) {
      const std::string which = query.substr(plus + 1);
      query = query.substr(0, plus) + ca(which == "ca" ? pki_.ca : pki_.other_ca);
    }
    auto provider = std::make_shared<MssqlProvider>(domain::default_connection_config());
    std::optional<AppError> failure;
    try {
      run(provider->connect_with_config(peer.url(query), domain::default_connection_config()));
    } catch (const AppError& e) {
      failure = e;
    }
    EXPECT_EQ(!failure, c.accepted) << (failure ? failure->message() : std::string());
    if (failure) {
      // Refused at once (not retried until the pool's deadline), naming the
      // settings in force and never the password.
      EXPECT_EQ(failure->code(), "CONN_001");
      EXPECT_NE(failure->message().find("TLS handshake or the login exchange did not complete"), std::string::npos)
          << failure->message();
      EXPECT_NE(failure->message().find(c.refusal_mode), std::string::npos) << failure->message();
      EXPECT_EQ(failure->message().find("Stand-in"), std::string::npos) << failure->message();
      continue;
    }
    auto result = run(provider->execute_read("SELECT * FROM types", {}));
    ASSERT_FALSE(result.rows.empty());
    EXPECT_EQ(result.rows[0].at(1), "9007199254740993");
    bool saw_login = false;
    for (const auto& r : peer.standin().received()) {
      if (r.kind == tds::Request::Kind::Login) {
        saw_login = true;
        EXPECT_TRUE(r.login_encrypted);
        EXPECT_EQ(r.session_encrypted, c.session_encrypted);
      } else if (r.kind == tds::Request::Kind::Batch || r.kind == tds::Request::Kind::Rpc) {
        EXPECT_EQ(r.session_encrypted, c.session_encrypted) << r.sql;
      }
    }
    EXPECT_TRUE(saw_login);
    run(provider->disconnect());
  }
}

TEST_F(MssqlTls, EncryptionOnRefusesAServerWithoutTls) {
  Peer peer;  // no certificate: "encryption not supported"
  for (const char* query : {"encrypt=on", "encrypt=required"}) {
    SCOPED_TRACE(query);
    auto provider = std::make_shared<MssqlProvider>(domain::default_connection_config());
    auto e = error_of([&]() -> Task<void> {
      co_await provider->connect_with_config(peer.url(query), domain::default_connection_config());
    });
    EXPECT_EQ(e.code(), "CONN_001");
    EXPECT_NE(e.message().find("[encryption: require"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("timed out"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("Stand-in"), std::string::npos);
  }
  // No login went out unencrypted.
  for (const auto& r : peer.standin().received()) EXPECT_NE(r.kind, tds::Request::Kind::Login);
}

}  // namespace
}  // namespace korvanest::testing::ms
