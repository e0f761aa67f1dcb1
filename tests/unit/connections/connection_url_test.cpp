#include <gtest/gtest.h>

#include "domain/connection/connection_config.hpp"
#include "providers/database/connection_url/connection_url.hpp"

namespace korvanest::providers::database::connection_url {
namespace {

using domain::connection::ConnectionConfig;
using domain::connection::parse_connection_config_json;

std::string url(const std::string& config_json) {
  try {
    return build_connection_url(parse_connection_config_json(config_json));
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
}

TEST(ConnectionUrl, WorkedExamples) {
  const std::string app = R"("host":"localhost","database":"inventory","auth":{"type":"password","username":"app"})";
  const std::string no_user = R"("host":"localhost","database":"inventory")";
  struct Case {
    std::string config;
    const char* url;
  } cases[] = {
      {R"({"type":"postgresql",)" + app + "}", "postgresql://app@localhost:5432/inventory?sslmode=prefer"},
      {R"({"type":"cockroachdb",)" + app + "}", "postgresql://app@localhost:26257/inventory?sslmode=prefer"},
      {R"({"type":"postgresql",)" + app + R"(,"ssl":{"mode":"verify-full","caCert":"/certs/root ca.pem"}})",
       "postgresql://app@localhost:5432/inventory?sslmode=verify-full&sslrootcert=%2Fcerts%2Froot%20ca.pem"},
      {R"({"type":"mariadb",)" + app + R"(,"ssl":{"mode":"require"}})",
       "mysql://app@localhost:3306/inventory?ssl-mode=REQUIRED"},
      {R"({"type":"mssql",)" + app + "}",
       "sqlserver://app@localhost:1433;database=inventory?encrypt=required&trustServerCertificate=true"},
      {R"({"type":"mssql",)" + app + R"(,"ssl":{"mode":"verify-ca"}})",
       "sqlserver://app@localhost:1433;database=inventory?encrypt=required&trustServerCertificate=false"},
      {R"({"type":"sqlite","filePath":"/tmp/data.db"})", "sqlite:///tmp/data.db"},
      {R"({"type":"redis",)" + app + R"(,"options":{"db":2}})", "redis://localhost:6379/2"},
      {R"({"type":"redis",)" + app + R"(,"options":{"db":2},"ssl":{"mode":"require"}})",
       "rediss://localhost:6379/2#insecure"},
      // The Database field picks the logical database ("5" or "db5").
      {R"({"type":"redis","host":"localhost","database":"5","options":{}})", "redis://localhost:6379/5"},
      {R"({"type":"redis","host":"localhost","database":"db5","options":{"db":2}})", "redis://localhost:6379/5"},
      {R"({"type":"mongodb","host":"localhost","auth":{"type":"password","username":"app"}})",
       "mongodb://app@localhost:27017/?authSource=admin"},
      {R"({"type":"mongodb",)" + no_user + R"(,"replicaSet":"rs0","directConnection":true})",
       "mongodb://localhost:27017/inventory?replicaSet=rs0&directConnection=true"},
      {R"({"type":"mongodb",)" + no_user + R"(,"ssl":{"mode":"require","caCert":"/certs/ca.pem"}})",
       "mongodb://localhost:27017/inventory?tls=true&tlsCAFile=%2Fcerts%2Fca.pem&tlsAllowInvalidCertificates=true"},
      {R"({"type":"mongodb",)" + app +
           R"(,"connectionString":"mongodb://localhost:27017/?ssl=false&w=majority&tlsInsecure=true","ssl":{"mode":"verify-full"}})",
       "mongodb://localhost:27017/?w=majority&tls=true"},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.config), c.url) << c.config;
}

TEST(ConnectionUrl, FieldsCannotChangeTheUrlsShape) {
  struct Case {
    std::string config;
    const char* url;
  } cases[] = {
      // A user name with "@" or ":" stays in the user part; the password is encoded too.
      {R"({"type":"postgresql","host":"db","database":"d","auth":{"type":"password","username":"app@tenant:x","password":"p:@/%"}})",
       "postgresql://app%40tenant%3Ax:p%3A%40%2F%25@db:5432/d?sslmode=prefer"},
      // A database name cannot add a path, parameters or a fragment.
      {R"({"type":"mysql","host":"db","database":"inv/x?ssl-mode=DISABLED#y"})",
       "mysql://db:3306/inv%2Fx%3Fssl-mode%3DDISABLED%23y?ssl-mode=PREFERRED"},
      {R"({"type":"mssql","host":"db","database":"d;encrypt=off"})",
       "sqlserver://db:1433;database=d%3Bencrypt%3Doff?encrypt=required&trustServerCertificate=true"},
      {R"({"type":"mongodb","host":"db","database":"a/b?c","authSource":"x&y"})",
       "mongodb://db:27017/a%2Fb%3Fc?authSource=x%26y"},
      // A host cannot carry a user, a path or a fragment.
      {R"({"type":"postgresql","host":"evil.example/x?y#z@w","database":"d"})",
       "postgresql://evil.example%2Fx%3Fy%23z%40w:5432/d?sslmode=prefer"},
      // IPv6 hosts in brackets, the zone's "%" encoded; a bracketed host is kept.
      {R"({"type":"postgresql","host":"::1","database":"d"})", "postgresql://[::1]:5432/d?sslmode=prefer"},
      {R"({"type":"postgresql","host":"fe80::1%eth0","database":"d"})",
       "postgresql://[fe80::1%25eth0]:5432/d?sslmode=prefer"},
      {R"({"type":"redis","host":"[2001:db8::7]","port":7000})", "redis://[2001:db8::7]:7000"},
      // MongoDB host lists keep their commas.
      {R"({"type":"mongodb","host":"a.example,b.example"})", "mongodb://a.example,b.example:27017/"},
      // Non-ASCII and the characters outside the encoded set are copied.
      {R"({"type":"postgresql","host":"db","database":"donn\u00e9es-x_y.z~"})",
       "postgresql://db:5432/donn\xC3\xA9" "es-x_y.z~?sslmode=prefer"},
      // A SQLite path keeps its slashes but cannot start a query.
      {R"({"type":"sqlite","filePath":"/data/a?mode=ro#x%.db"})", "sqlite:///data/a%3Fmode=ro%23x%25.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.config), c.url) << c.config;
}

TEST(ConnectionUrl, RedisCredentials) {
  struct Case {
    const char* auth;
    const char* url;
  } cases[] = {
      {R"({"type":"password","username":"app","password":"s3cr@t"})", "redis://app:s3cr%40t@localhost:6379"},
      {R"({"type":"password","password":"pw"})", "redis://:pw@localhost:6379"},
      {R"({"type":"password","username":"","password":"pw"})", "redis://:pw@localhost:6379"},
      // A user without a password cannot authenticate; nothing is written.
      {R"({"type":"password","username":"app"})", "redis://localhost:6379"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url(R"({"type":"redis","host":"localhost","auth":)" + std::string(c.auth) + "}"), c.url) << c.auth;
  }
  // The database option is the path: its JSON text, encoded.
  EXPECT_EQ(url(R"({"type":"redis","host":"h","options":{"db":"1#insecure"}})"), "redis://h:6379/\"1%23insecure\"");
  EXPECT_EQ(url(R"({"type":"redis","host":"h","options":["db"]})"), "redis://h:6379");
  EXPECT_EQ(url(R"({"type":"redis","host":"h","ssl":{"mode":"verify-ca"}})"), "rediss://h:6379");
  EXPECT_EQ(url(R"({"type":"redis","host":"h","ssl":{"mode":"disable"}})"), "redis://h:6379");
}

TEST(ConnectionUrl, OtherRules) {
  struct Case {
    const char* config;
    const char* url;
  } cases[] = {
      // A connection string wins on the PostgreSQL and MySQL families, TLS included.
      {R"({"type":"postgresql","connectionString":"postgres://x/y","ssl":{"mode":"require"}})", "postgres://x/y"},
      {R"({"type":"mysql","connectionString":"mysql://u@h/d"})", "mysql://u@h/d"},
      // ... and is ignored by SQL Server, Redis and SQLite.
      {R"({"type":"mssql","connectionString":"x","host":"h","database":"d","ssl":{"mode":"disable","caCert":"/c a"}})",
       "sqlserver://h:1433;database=d?encrypt=off&trustServerCertificate=true&trustCertCA=%2Fc%20a"},
      {R"({"type":"redis","connectionString":"x","host":"h","database":"d"})", "redis://h:6379"},
      // A password without a user writes no user part.
      {R"({"type":"postgresql","host":"h","database":"d","auth":{"type":"password","password":"pw"}})",
       "postgresql://h:5432/d?sslmode=prefer"},
      // An empty user name writes "@"; MongoDB then asks for the admin source.
      {R"({"type":"mongodb","host":"h","auth":{"type":"password","username":""}})", "mongodb://@h:27017/?authSource=admin"},
      {R"({"type":"mongodb","host":"h","authSource":"ops"})", "mongodb://h:27017/?authSource=ops"},
      {R"({"type":"mongodb","host":"h","ssl":{"mode":"verify-full","clientCert":"/c","clientKeyPassword":""}})",
       "mongodb://h:27017/?tls=true&tlsCertificateKeyFile=%2Fc"},
      {R"({"type":"mongodb","host":"h","ssl":{"mode":"verify-ca","clientKeyPassword":"k&y"}})",
       "mongodb://h:27017/?tls=true&tlsCertificateKeyFilePassword=k%26y"},
      {R"({"type":"mongodb","connectionString":"mongodb://h/db","ssl":{"mode":"prefer"}})",
       "mongodb://h/db?tls=true&tlsAllowInvalidCertificates=true"},
      {R"({"type":"mongodb","connectionString":"mongodb://h/?TLS=true&&SSL=1&sslx=2&tlsCAFile=/a","ssl":{"mode":"verify-full"}})",
       "mongodb://h/?sslx=2&tls=true"},
      {R"({"type":"mongodb","connectionString":"mongodb://h/?tls=false","ssl":{"mode":"disable"}})",
       "mongodb://h/?tls=false"},
      {R"({"type":"postgresql","host":"h","database":"d","ssl":{"mode":"require","clientCert":"/c","clientKey":"/k"}})",
       "postgresql://h:5432/d?sslmode=require&sslcert=%2Fc&sslkey=%2Fk"},
      {R"({"type":"mysql","host":"h","port":3307,"database":"d","ssl":{"mode":"verify-full","caCert":"/a","clientCert":"/c","clientKey":"/k"}})",
       "mysql://h:3307/d?ssl-mode=VERIFY_IDENTITY&ssl-ca=%2Fa&ssl-cert=%2Fc&ssl-key=%2Fk"},
      // No value is validated.
      {R"({"type":"postgresql","host":"","port":0,"database":""})", "postgresql://:0/?sslmode=prefer"},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.config), c.url) << c.config;
}

TEST(ConnectionUrl, Refusals) {
  struct Case {
    const char* config;
    const char* refusal;
  } cases[] = {
      {R"({"type":"postgresql","database":"d"})", "VALID_007 Host is required"},
      {R"({"type":"cockroachdb","host":"h"})", "VALID_007 Database is required"},
      {R"({"type":"mariadb"})", "VALID_007 Host is required"},
      {R"({"type":"mysql","host":"h"})", "VALID_007 Database is required"},
      {R"({"type":"mongodb","database":"d"})", "VALID_007 Host is required"},
      {R"({"type":"sqlite","host":"h"})", "VALID_007 SQLite file path is required"},
      {R"({"type":"mssql","database":"d"})", "INVALID_CONFIG Host is required"},
      {R"({"type":"mssql","host":"h"})", "INVALID_CONFIG Database is required"},
      {R"({"type":"redis"})", "INVALID_CONFIG Host is required"},
      {R"({"type":"oracle","host":"h"})", "RES_003 Connection string not implemented for Oracle"},
      {R"({"type":"clickhouse"})", "RES_003 Connection string not implemented for ClickHouse"},
      {R"({"type":"influxdb"})", "RES_003 Connection string not implemented for InfluxDB"},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.config), c.refusal) << c.config;

  ConnectionConfig redis;
  redis.type = domain::DatabaseType::Redis;
  try {
    build_connection_url(redis);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_FALSE(e.category().has_value());
    EXPECT_EQ(serialize_app_error(e).dump(), R"({"code":"INVALID_CONFIG","message":"Host is required"})");
  }
  ConnectionConfig pg;
  try {
    build_connection_url(pg);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.category(), ErrorCategory::Validation);
  }
}

}  // namespace
}  // namespace korvanest::providers::database::connection_url
