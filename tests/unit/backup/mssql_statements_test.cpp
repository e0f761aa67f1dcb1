// The SQL Server engine's texts: identifiers, the BACKUP statement with its
// encryption clause, the data folder and the MOVE clauses of a restore under
// another name, and the connection strings the engine reads.
#include <gtest/gtest.h>

#include "providers/backup_restore/clients/mssql.hpp"
#include "providers/database/mssql/ms_client_config.hpp"
#include "providers/database/mssql/ms_url.hpp"

namespace korvanest::providers::backup_restore {
namespace {

namespace br = domain::backup_restore;
using database::mssql::EncryptionMode;
using database::mssql::parse_sqlserver_url;

// Runs fn and flattens a thrown AppError into "code message", so one comparison checks both parts.
// A call that returns normally yields "no error", which makes a missing throw show up as a
// mismatch. Exceptions of other types are not caught here and fail the test by escaping it.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST(MssqlStatements, IdentifiersAndLiteralsAreQuoted) {
  // Only the closing bracket is doubled, since it alone could end a bracketed identifier early;
  // the opening one needs no escape. The path below is a string literal instead, so there the
  // single quote is doubled.
  EXPECT_EQ(bracket_quote_identifier("a]b"), "[a]]b]");
  EXPECT_EQ(bracket_quote_identifier("Shop Archive"), "[Shop Archive]");
  EXPECT_EQ(mssql_backup_statement("a]b", "/tmp/o'neil.bak", std::nullopt),
            "BACKUP DATABASE [a]]b] TO DISK = N'/tmp/o''neil.bak'");
}

TEST(MssqlStatements, EncryptionClause) {
  // One options object is changed step by step through this test, so each expectation depends on
  // the assignments above it and the steps can't be reordered freely.
  br::MssqlBackupOptions o;
  o.encryption = true;
  o.encryption_certificate = "backup]cert";
  // Both names are set, but the encryptor type is still at its default, which picks the
  // certificate. This key name must stay out of the first statement and appears only once the type
  // becomes Key.
  o.encryption_key = "ignored";
  EXPECT_EQ(mssql_backup_statement("shop", "/b.bak", o),
            "BACKUP DATABASE [shop] TO DISK = N'/b.bak' WITH ENCRYPTION (ALGORITHM = AES_256, SERVER CERTIFICATE = "
            "[backup]]cert])");
  o.encryptor_type = br::MssqlEncryptorType::Key;
  o.encryption_algorithm = br::MssqlEncryptionAlgorithm::Aes128;
  EXPECT_EQ(mssql_backup_statement("shop", "/b.bak", o),
            "BACKUP DATABASE [shop] TO DISK = N'/b.bak' WITH ENCRYPTION (ALGORITHM = AES_128, SERVER ASYMMETRIC KEY = "
            "[ignored])");
  o.encryption_key.reset();  // the certificate name does not stand in for a key
  EXPECT_EQ(message_of([&] { mssql_backup_statement("shop", "/b.bak", o); }),
            "BACKUP_001 MSSQL backup encryption is enabled but no encryptor certificate/key name was provided");
  o.encryptor_type = br::MssqlEncryptorType::Cert;
  // An empty name counts as missing, just like an unset one. This check only requires that some
  // AppError is thrown, not which one.
  o.encryption_certificate = "";
  EXPECT_NE(message_of([&] { mssql_backup_statement("shop", "/b.bak", o); }), "no error");
  // The certificate name is still empty here, yet nothing throws: names are checked only when
  // encryption is on, and the WITH clause disappears entirely.
  o.encryption = false;
  EXPECT_EQ(mssql_backup_statement("shop", "/b.bak", o), "BACKUP DATABASE [shop] TO DISK = N'/b.bak'");
}

TEST(MssqlStatements, DataFolder) {
  // An unset and an empty folder both fall back to the Linux default.
  EXPECT_EQ(mssql_data_folder(std::nullopt), "/var/opt/mssql/data/");
  EXPECT_EQ(mssql_data_folder(std::string()), "/var/opt/mssql/data/");
  EXPECT_EQ(mssql_data_folder(std::string("/data")), "/data/");
  // A path written with backslashes gets a backslash as its closing separator, and one that
  // already ends in a separator is left alone. The MOVE clauses append the file name directly, so
  // the separator has to be there.
  EXPECT_EQ(mssql_data_folder(std::string("C:\\SQL\\DATA")), "C:\\SQL\\DATA\\");
  EXPECT_EQ(mssql_data_folder(std::string("C:\\SQL\\DATA\\")), "C:\\SQL\\DATA\\");
}

TEST(MssqlStatements, MovePlanUnderAnotherName) {
  using F = MssqlBackupFile;
  // Types are padded on purpose: "L " and " D" must match after trimming. The two entries with a
  // null or empty logical name produce no clause and use up no number, so Shop_2 becomes
  // shop_copy_2.ndf. Data and log files are counted separately: the first of each has no number,
  // and the second data file switches from .mdf to .ndf.
  const std::vector<F> files = {{"Shop", "D"},   {"Shop_log", "L "}, {std::nullopt, "D"}, {"", "D"},
                                {"Shop_2", " D"}, {"Shop_3", "D"},    {"Shop_log2", "L"}};
  EXPECT_EQ(mssql_move_clauses("shop_copy", "/var/opt/mssql/data/", files),
            ", MOVE N'Shop' TO N'/var/opt/mssql/data/shop_copy.mdf'"
            ", MOVE N'Shop_log' TO N'/var/opt/mssql/data/shop_copy_log.ldf'"
            ", MOVE N'Shop_2' TO N'/var/opt/mssql/data/shop_copy_2.ndf'"
            ", MOVE N'Shop_3' TO N'/var/opt/mssql/data/shop_copy_3.ndf'"
            ", MOVE N'Shop_log2' TO N'/var/opt/mssql/data/shop_copy_log_2.ldf'");
  // Names become file names: anything but letters, digits and "-" is "_".
  EXPECT_EQ(mssql_move_clauses("Shop Ärchive'1", "/d/", {{"O'Neil", "D"}}),
            ", MOVE N'O''Neil' TO N'/d/Shop__rchive_1.mdf'");
  EXPECT_EQ(mssql_move_clauses("", "/d/", {{"x", "D"}}), ", MOVE N'x' TO N'/d/restore.mdf'");

  // One file of type S rejects the whole restore, even though the data file before it could be
  // moved.
  EXPECT_EQ(message_of([] { mssql_move_clauses("copy", "/d/", {{"Shop", "D"}, {"Docs", "S"}}); }),
            "BACKUP_002 Restoring this backup under a different database name isn't supported: it contains "
            "full-text/FILESTREAM files (type 'S') that require directory relocation. Restore it in-place (same "
            "database name) instead.");
  // A null type and one that is blank after trimming are both refused instead of being taken as
  // data.
  for (const auto& type : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    EXPECT_EQ(message_of([&] { mssql_move_clauses("copy", "/d/", {{"Shop", type}}); }),
              "BACKUP_002 Cannot determine the file type of 'Shop' from the backup; refusing to restore it under a "
              "different database name.");
  }
}

// The backup engine's reading of a string verifies the server's certificate
// unless the string says to trust it; the connection form's reading keeps
// its own default.
TEST(MssqlConnectionStrings, BackupReaderVerifiesCertificatesByDefault) {
  using database::mssql::CertificateDefault;
  // The second case shows that asking for encryption does not imply trust. In the last one the
  // parameter is repeated and the first value should win, so a case with yes before no would be
  // trusted if it weren't for the expected false here.
  const struct {
    const char* url;
    bool trusted;
  } cases[] = {
      {"sqlserver://localhost;database=shop", false},
      {"sqlserver://localhost?encrypt=required", false},
      {"sqlserver://localhost?trustServerCertificate=true", true},
      {"sqlserver://localhost?trustServerCertificate=yes&trustServerCertificate=no", false},
  };
  for (const auto& c : cases) {
    const auto p = parse_sqlserver_url(c.url, CertificateDefault::Verify);
    EXPECT_EQ(p.trust_server_certificate, c.trusted) << c.url;
    const std::string section = database::mssql::client_config_section(p);
    EXPECT_EQ(section.find("check certificate hostname = no") != std::string::npos, c.trusted) << section;
  }
  EXPECT_FALSE(parse_sqlserver_url("sqlserver://localhost").trust_server_certificate);
}

TEST(MssqlConnectionStrings, EdgeCases) {
  // The password runs from the first ":" to the last "@", and %40 is decoded to "@". Of the two
  // database properties the first wins, the unknown x is ignored, and parameters after "?" are
  // read along with those after ";".
  auto p = parse_sqlserver_url("sqlserver://app:p%40ss@w@rd:x@localhost:1433;x=1;database=shop;database=no"
                               "?trustServerCertificate=true");
  EXPECT_EQ(p.user, "app");
  EXPECT_EQ(p.password, "p@ss@w@rd:x");  // only the last "@" ends the user information
  EXPECT_EQ(p.host, "localhost");
  EXPECT_EQ(p.port, 1433);
  EXPECT_EQ(p.database, "shop");
  EXPECT_TRUE(p.trust_server_certificate);
  EXPECT_EQ(p.encryption, EncryptionMode::Required);

  p = parse_sqlserver_url("sqlserver://localhost");
  EXPECT_EQ(p.port, 1433);
  EXPECT_FALSE(p.user);
  EXPECT_FALSE(p.password);
  EXPECT_EQ(p.encryption, EncryptionMode::Required);
  // A leading plus sign is accepted in a port, but the sign alone is not, as the table below
  // shows.
  EXPECT_EQ(parse_sqlserver_url("sqlserver://h:+1434").port, 1434);
  // A bracketed address keeps its brackets: not one of the local host texts.
  p = parse_sqlserver_url("sqlserver://[::1]:1433");
  EXPECT_EQ(p.host, "[::1]");
  EXPECT_FALSE(is_this_machine(p.host));

  struct Bad {
    const char* url;
    const char* message;
  } bad[] = {
      {"sqlserver://:1433", "MSSQL connection string is missing a host"},
      {"sqlserver://h:70000", "MSSQL connection string has an invalid port"},
      {"sqlserver://h:", "MSSQL connection string has an invalid port"},
      {"sqlserver://h:+", "MSSQL connection string has an invalid port"},
      {"mssql://h", "MSSQL connection string must start with sqlserver://"},
      {"SQLSERVER://h", "MSSQL connection string must start with sqlserver://"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(message_of([&] { parse_sqlserver_url(b.url); }), std::string("CONN_001 ") + b.message) << b.url;
  }
  // Values match without regard to case. An empty encrypt value means On, while leaving the
  // parameter out gives Required.
  struct Mode {
    const char* value;
    EncryptionMode mode;
  } modes[] = {{"OFF", EncryptionMode::Off},   {"no", EncryptionMode::Off}, {"Required", EncryptionMode::Required},
               {"true", EncryptionMode::On},   {"", EncryptionMode::On}};
  for (const auto& m : modes) {
    EXPECT_EQ(parse_sqlserver_url(std::string("sqlserver://h?encrypt=") + m.value).encryption, m.mode) << m.value;
  }
}

TEST(MssqlConnectionStrings, LocalHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "::1", "0.0.0.0", ""}) EXPECT_TRUE(is_this_machine(h)) << h;
  for (const char* h : {"LOCALHOST", "[::1]", "127.0.0.2", "db.example.com"}) EXPECT_FALSE(is_this_machine(h)) << h;
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
