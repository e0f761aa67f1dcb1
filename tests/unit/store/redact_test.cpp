#include <gtest/gtest.h>

#include "support/redact.hpp"
#include "support/statement_secrets.hpp"

namespace korvanest {
namespace {

TEST(Redact, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"nothing to hide here", "nothing to hide here"},
      {"", ""},
      // URLs of every scheme keep user, host, port, path and query.
      {"postgres://alice:pw@db:5432/app?sslmode=require", "postgres://alice:***@db:5432/app?sslmode=require"},
      {"PostgreSQL://alice:pw@db/app", "PostgreSQL://alice:***@db/app"},
      {"mysql://u:p@h", "mysql://u:***@h"},
      {"mariadb://u:p@h", "mariadb://u:***@h"},
      {"mongodb+srv://u:p@cluster/db", "mongodb+srv://u:***@cluster/db"},
      {"MONGODB://u:p@h", "MONGODB://u:***@h"},
      {"sqlserver://sa:p@h:1433", "sqlserver://sa:***@h:1433"},
      {"https://user:token123@git.example/repo", "https://user:***@git.example/repo"},
      {"amqp+ssl://u:p@broker", "amqp+ssl://u:***@broker"},
      // A user without a password stays; for Redis the lone part is the password.
      {"postgres://alice@db/app", "postgres://alice@db/app"},
      {"redis://secret@cache:6379", "redis://***@cache:6379"},
      {"rediss://:secret@cache", "rediss://***@cache"},
      {"mysql://:secret@h", "mysql://***@h"},
      // The user-info ends at the last "@" before the host.
      {"postgres://u:p@ss@w0rd@db/app", "postgres://u:***@db/app"},
      {"postgres://u:pa/ss@db/app", "postgres://u:pa/ss@db/app"},
      {"postgres://db/app", "postgres://db/app"},
      // Several URLs, one at the very start, none glued to a longer word.
      {"mysql://a:b@h1 and redis://c@h2", "mysql://a:***@h1 and redis://***@h2"},
      {"from (postgres://a:b@h)", "from (postgres://a:***@h)"},
      {"1postgres://a:b@h", "1postgres://a:b@h"},
      // key=value: keys ending in password, passwd, pwd, secret or token.
      {"password=abc", "password=***"},
      {"PGPASSWORD=abc other", "PGPASSWORD=*** other"},
      {"tlsCertificateKeyFilePassword=abc", "tlsCertificateKeyFilePassword=***"},
      {"sslpassword=abc user_password=def", "sslpassword=*** user_password=***"},
      {"db.password=abc", "db.password=***"},
      {"Pwd=abc;Server=x", "Pwd=***"},
      {"client_secret=abc&grant=x", "client_secret=***"},
      {"grant=x&client_secret=abc&scope=y", "grant=x&client_secret=***&scope=y"},
      {"access_token = abc def", "access_token = *** def"},
      {"password =abc", "password =***"},
      {"password=", "password=***"},
      {"password='a b c' next", "password='***' next"},
      {"password=\"q\\\"x\"", "password=\"***\""},
      // In a query string only that parameter goes; elsewhere "&" and "#" are kept in the value.
      {"postgres://h/db?user=u&password=abc&sslmode=require", "postgres://h/db?user=u&password=***&sslmode=require"},
      {"host=h password=a&b#c port=1", "host=h password=*** port=1"},
      {"Server=x;Password=a;b c", "Server=x;Password=*** c"},
      {"passwordless=true tokens=5", "passwordless=true tokens=5"},
      // Unicode white space ends a plain value, but not a user-info.
      {"password=abc\u00a0next", "password=***\u00a0next"},
      {"postgres://u:p\u3000@h", "postgres://u:***@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = redact_secrets(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(redact_secrets(once), once) << "redacting twice changes nothing";
  }
}

// Passwords end where the drivers' own grammar ends them: a URL's user-info
// at the last "@" of its authority, a quoted value at its unescaped closing
// quote, a query keyword after percent-decoding.
TEST(Redact, PasswordsEndWhereTheDriversEndThem) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"postgresql://postgres:it's S3cret pw@host/db", "postgresql://postgres:***@host/db"},
      {"mysql://root:tab\there@h:3306/db", "mysql://root:***@h:3306/db"},
      {"mongodb://app:line1\nline2@h1:27017,h2:27018/db?replicaSet=rs0", "mongodb://app:***@h1:27017,h2:27018/db?replicaSet=rs0"},
      {"redis://:no\u00a0break@cache:6379/0", "redis://***@cache:6379/0"},
      {"rediss://default:a b@cache:6380", "rediss://default:***@cache:6380"},
      {"postgresql://u:p@ss w@h?sslmode=disable", "postgresql://u:***@h?sslmode=disable"},
      // "?" and "#" end the authority: an "@" after them is no user-info.
      {"postgresql://h:5432?application_name=a@b", "postgresql://h:5432?application_name=a@b"},
      {"postgresql://h#frag@x", "postgresql://h#frag@x"},
      // Quoted values run to the closing quote a backslash does not escape.
      {"host=h password='it\\'s S3cret pw' user=u", "host=h password='***' user=u"},
      {"password='a\\\\' user=u", "password='***' user=u"},
      {"password=\"x \\\" y\"", "password=\"***\""},
      // Unquoted: a backslash keeps the next character, a blank included.
      {"password=a\\ b port=1", "password=*** port=1"},
      // Query keywords are read percent-decoded; their values run to "&" or "#".
      {"postgresql://u@h/db?passw%6Frd=S3cret&sslmode=disable", "postgresql://u@h/db?passw%6Frd=***&sslmode=disable"},
      {"postgresql://u@h/db?%70assword=S3cret", "postgresql://u@h/db?%70assword=***"},
      {"postgresql://u@h/db?password=it's S3cret pw&sslmode=disable", "postgresql://u@h/db?password=***&sslmode=disable"},
      {"mongodb://h/db?tlsCertificateKeyFilePassword=a b#x", "mongodb://h/db?tlsCertificateKeyFilePassword=***#x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = redact_secrets(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(redact_secrets(once), once);
  }
}

// The secret literal of a statement that sets a password, masked where
// the statement is about a password, left everywhere else.
TEST(Redact, SqlSecretLiterals) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"CREATE USER 'bob'@'%' IDENTIFIED BY 's3cret'", "CREATE USER 'bob'@'%' IDENTIFIED BY '***'"},
      {"create user bob identified with mysql_native_password by \"s3cret\";",
       "create user bob identified with mysql_native_password by \"***\";"},
      {"ALTER USER bob IDENTIFIED BY 'new' REPLACE 'old'", "ALTER USER bob IDENTIFIED BY '***' REPLACE '***'"},
      {"CREATE USER bob IDENTIFIED VIA ed25519 USING PASSWORD('s3cret')",
       "CREATE USER bob IDENTIFIED VIA ed25519 USING PASSWORD('***')"},
      {"GRANT ALL ON *.* TO bob IDENTIFIED BY 'it\\'s'", "GRANT ALL ON *.* TO bob IDENTIFIED BY '***'"},
      {"SET PASSWORD = 'pw'", "SET PASSWORD = '***'"},
      {"SET PASSWORD FOR 'bob'@'localhost' = PASSWORD('pw')", "SET PASSWORD FOR 'bob'@'localhost' = PASSWORD('***')"},
      {"SET PASSWORD FOR bob = 'pw'", "SET PASSWORD FOR bob = '***'"},
      {"ALTER ROLE \"my role\" WITH LOGIN ENCRYPTED PASSWORD 'pw' VALID UNTIL '2030-01-01'",
       "ALTER ROLE \"my role\" WITH LOGIN ENCRYPTED PASSWORD '***' VALID UNTIL '2030-01-01'"},
      {"CREATE ROLE r PASSWORD $$pw; still$$", "CREATE ROLE r PASSWORD $$***$$"},
      {"create or replace user u password 'pw'", "create or replace user u password '***'"},
      {"CREATE USER MAPPING FOR bob SERVER s OPTIONS (user 'remote', password 'pw')",
       "CREATE USER MAPPING FOR bob SERVER s OPTIONS (user 'remote', password '***')"},
      {"CREATE LOGIN app WITH PASSWORD = N'pw', CHECK_POLICY = OFF",
       "CREATE LOGIN app WITH PASSWORD = N'***', CHECK_POLICY = OFF"},
      {"CREATE MASTER KEY ENCRYPTION BY PASSWORD = 'pw'", "CREATE MASTER KEY ENCRYPTION BY PASSWORD = '***'"},
      {"SELECT 1; ALTER USER u PASSWORD 'a'; SELECT 'PASSWORD ''x''';",
       "SELECT 1; ALTER USER u PASSWORD '***'; SELECT 'PASSWORD ''x''';"},
      {"-- ALTER USER u PASSWORD 'c'\nSELECT 1", "-- ALTER USER u PASSWORD 'c'\nSELECT 1"},
      {"ALTER USER u /* note */ PASSWORD /* here */ 'pw'", "ALTER USER u /* note */ PASSWORD /* here */ '***'"},
      // Not about a password: kept as written.
      {"UPDATE users SET password = 'tmp' WHERE id = 1", "UPDATE users SET password = 'tmp' WHERE id = 1"},
      {"CREATE TABLE t (password text DEFAULT 'x')", "CREATE TABLE t (password text DEFAULT 'x')"},
      {"SELECT 'IDENTIFIED BY' AS a, 'b'", "SELECT 'IDENTIFIED BY' AS a, 'b'"},
      {"ALTER TABLE users ALTER COLUMN password SET DEFAULT 'x'",
       "ALTER TABLE users ALTER COLUMN password SET DEFAULT 'x'"},
      {"CREATE ROLE r PASSWORD NULL", "CREATE ROLE r PASSWORD NULL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_sql_secret_literals(c.in), c.out) << c.in;
    // The error texts' masking does the same (besides its own passes).
    EXPECT_EQ(redact_secrets(c.in), redact_secrets(c.out)) << c.in;
  }
}

TEST(Redact, ConnectErrors) {
  ConnectFailure auth{ConnectFailure::Kind::Server, "password authentication failed for user \"u\"", "28P01"};
  AppError e = connect_error_to_app_error("Failed to establish connection", auth);
  EXPECT_EQ(e.code(), "CONN_012");
  EXPECT_EQ(e.message(), "Failed to establish connection: password authentication failed for user \"u\"");

  ConnectFailure tls{ConnectFailure::Kind::Tls, "tls handshake eof", std::nullopt};
  e = connect_error_to_app_error("Failed to create connection pool", tls);
  EXPECT_EQ(e.code(), "CONN_001");
  EXPECT_EQ(e.message(), "Failed to create connection pool: tls handshake eof" + std::string(kTlsHint));
  EXPECT_EQ(kTlsHint.size(), 163u);

  ConnectFailure other{ConnectFailure::Kind::Server, "database \"x\" does not exist", "3D000"};
  EXPECT_EQ(connect_error_to_app_error("c", other).code(), "CONN_001");
  ConnectFailure refused{ConnectFailure::Kind::Other, "connect postgres://u:pw@h refused", std::nullopt};
  e = connect_error_to_app_error("c", refused);
  EXPECT_EQ(e.code(), "CONN_001");
  EXPECT_EQ(e.message(), "c: connect postgres://u:***@h refused");
}

}  // namespace
}  // namespace korvanest

namespace korvanest {
namespace {

// What a history row keeps: each recognised form masked, the secrets it
// found masked again wherever they recur (an error that quotes them), the
// caller's known secrets masked as whole words only.
TEST(StatementSecrets, HistoryForms) {
  struct Case {
    std::string text, error;
    std::vector<std::string> known;
    std::string masked_text, masked_error;
  };
  const std::vector<Case> cases = {
      {"auth pw1", "", {}, "auth ***", ""},
      {"AUTH \"p w\" ", "", {}, "AUTH \"***\" ", ""},
      {"HELLO 3 AUTH default pw2 SETNAME me", "", {}, "HELLO 3 AUTH default *** SETNAME me", ""},
      {"ACL SETUSER u on >a1 <a2 #abc !def ~* +@all nopass", "", {}, "ACL SETUSER u on >*** <*** #*** !*** ~* +@all nopass", ""},
      {"CONFIG SET maxmemory 1mb masterauth m1", "", {}, "CONFIG SET maxmemory 1mb masterauth ***", ""},
      {"MIGRATE h 1 \"\" 0 5 COPY AUTH2 user m2 KEYS a b", "", {}, "MIGRATE h 1 \"\" 0 5 COPY AUTH2 user *** KEYS a b", ""},
      {"GET k\nAUTH pw3", "", {}, "GET k\nAUTH ***", ""},
      {"CHANGE MASTER 'm' TO MASTER_HOST='h', MASTER_PASSWORD = 'r1'", "", {}, "CHANGE MASTER 'm' TO MASTER_HOST='h', MASTER_PASSWORD = '***'", ""},
      {"START REPLICA USER='u' PASSWORD='r2'", "", {}, "START REPLICA USER='u' PASSWORD='***'", ""},
      {"CREATE USER x IDENTIFIED BY bare7", "near 'bare7' at line 1", {}, "CREATE USER x IDENTIFIED BY ***", "near '***' at line 1"},
      {"CREATE USER x IDENTIFIED BY PASSWORD '*AB'", "", {}, "CREATE USER x IDENTIFIED BY PASSWORD '***'", ""},
      {"SELECT dblink('dbname=a password=kv1 user=b')", "", {}, "SELECT dblink('dbname=a password=*** user=b')", ""},
      {"SELECT 'mysql://u:u1%40x@h/d'", "", {}, "SELECT 'mysql://u:***@h/d'", ""},
      {"UPDATE t SET password = 'kept'", "", {}, "UPDATE t SET password = 'kept'", ""},
      {"SELECT 'own1', xown1x", "failed for own1", {"own1"}, "SELECT '***', xown1x", "failed for ***"},
      {"SELECT 1", "password=e1 rejected", {}, "SELECT 1", "password=*** rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const MaskedStatement m = mask_statement_secrets(c.text, c.error, c.known);
    EXPECT_EQ(m.text, c.masked_text);
    EXPECT_EQ(m.error, c.masked_error);
  }
  EXPECT_EQ(connection_string_secrets("redis://:p%40ss@h:1/0"), (std::vector<std::string>{"p%40ss", "p@ss"}));
  EXPECT_EQ(connection_string_secrets("host=h password='x y'"), std::vector<std::string>{"x y"});
}

}  // namespace
}  // namespace korvanest
