#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "aws/credentials_file.hpp"
#include "services/lifecycle/iam_token.hpp"

namespace aws = korvanest::aws;
namespace lifecycle = korvanest::services::lifecycle;
using korvanest::domain::connection::AuthConfig;
using korvanest::domain::connection::AuthType;
using korvanest::domain::connection::ConnectionConfig;
using korvanest::domain::connection::SslConfig;
using korvanest::domain::connection::SslMode;

namespace {

std::string iam_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const korvanest::AppError& e) {
    EXPECT_EQ(e.code(), "IAM_001");
    return e.message();
  }
  return "<no error>";
}

const std::string kRegionMessage =
    "invalid AWS region for IAM authentication: expected lowercase letters, digits and hyphens (1-64 chars)";

// Sets or unsets an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::filesystem::path temp_home(const std::string& credentials) {
  char tmpl[] = "/tmp/korvanest-aws-XXXXXX";
  std::filesystem::path home = ::mkdtemp(tmpl);
  std::filesystem::create_directories(home / ".aws");
  std::ofstream(home / ".aws" / "credentials", std::ios::binary) << credentials;
  return home;
}

ConnectionConfig iam_config() {
  ConnectionConfig c;
  c.host = "db.example.com";
  c.port = 5432;
  AuthConfig auth;
  auth.type = AuthType::Iam;
  auth.username = " app ";
  auth.region = " eu-west-1 ";
  auth.access_key_id = "AK";
  auth.secret_access_key = "SK";
  c.auth = auth;
  return c;
}

}  // namespace

TEST(IamRegion, AcceptsOnlyLowerCaseLettersDigitsAndHyphensUpTo64Bytes) {
  for (const std::string& region : std::vector<std::string>{"us-east-1", std::string(64, 'a')}) {
    EXPECT_NO_THROW(lifecycle::validate_aws_region(region)) << region;
  }
  for (const std::string& region : std::vector<std::string>{"US-EAST-1", "us_east_1", "", std::string(65, 'a'), "us-east-1\n"}) {
    EXPECT_EQ(iam_message([&] { lifecycle::validate_aws_region(region); }), kRegionMessage) << region;
  }
}

TEST(IamInputs, AreCheckedInOrderAndTrimmed) {
  struct Case {
    std::function<void(ConnectionConfig&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](ConnectionConfig& c) { c.auth->region = "  "; }, "AWS region is required for IAM authentication"},
      {[](ConnectionConfig& c) { c.auth->region = "Eu"; }, kRegionMessage},
      {[](ConnectionConfig& c) { c.auth->username.reset(); }, "a database username is required for IAM authentication"},
      {[](ConnectionConfig& c) { c.host.reset(); }, "a database host is required for IAM authentication"},
      {[](ConnectionConfig& c) { c.port.reset(); }, "a database port is required for IAM authentication"},
  };
  for (const auto& c : cases) {
    ConnectionConfig config = iam_config();
    c.change(config);
    EXPECT_EQ(iam_message([&] { lifecycle::iam_request_from_config(config); }), c.message);
  }
  const auto request = lifecycle::iam_request_from_config(iam_config());
  EXPECT_EQ(request.user, "app");
  EXPECT_EQ(request.region, "eu-west-1");
  ASSERT_TRUE(std::holds_alternative<lifecycle::IamAccessKeys>(request.source));

  ConnectionConfig with_profile = iam_config();
  with_profile.auth->profile = " prod ";
  const auto profiled = lifecycle::iam_request_from_config(with_profile);
  ASSERT_TRUE(std::holds_alternative<lifecycle::IamProfile>(profiled.source));
  EXPECT_EQ(std::get<lifecycle::IamProfile>(profiled.source).name, "prod");
}

TEST(IamCredentials, BlankKeysAreRefusedAndSpacedKeysUsedAsGiven) {
  auto sign = [](std::string ak, std::string sk) {
    return lifecycle::generate_rds_iam_token({"h", 5432, "u", "us-east-1", lifecycle::IamAccessKeys{ak, sk, {}}});
  };
  EXPECT_EQ(iam_message([&] { sign("AK", "   "); }), "AWS access key id and secret access key are required");
  EXPECT_EQ(iam_message([&] { sign("", "SK"); }), "AWS access key id and secret access key are required");
  EXPECT_NE(sign(" AK ", "SK").find("X-Amz-Credential=+AK+%2F"), std::string::npos);
}

TEST(CredentialsFile, ReadsOneProfileByTheFileRules) {
  const std::string text =
      "aws_access_key_id = OUTSIDE\n"
      "[default]\n"
      "aws_access_key_id=DEFAULT\n"
      "[profile prod]\n"
      "aws_access_key_id=CONFIG_STYLE\n"
      "[ prod ]\r\n"
      "aws_access_key_id   =  PRODKEY  \r\n"
      "# aws_secret_access_key = commented\r\n"
      "AWS_SECRET_ACCESS_KEY = wrong-case\r\n"
      "no equals sign\r\n"
      "aws_secret_access_key=first\r\n"
      "[other]\n"
      "aws_secret_access_key=OTHER\n"
      "[prod]\n"
      "aws_secret_access_key=\"quoted=value\"\n"
      "aws_session_token=\n";
  const auto prod = aws::parse_credentials_profile(text, "prod");
  EXPECT_EQ(prod.access_key_id, "PRODKEY");
  EXPECT_EQ(prod.secret_access_key, "\"quoted=value\"");  // later section of the same name wins, literally
  EXPECT_EQ(prod.session_token, "");                      // an empty value is still found
  const auto missing = aws::parse_credentials_profile(text, "Prod");
  EXPECT_FALSE(missing.access_key_id);
}

TEST(CredentialsFile, ProfileTokensComeFromTheHomeFolderFile) {
  const auto home = temp_home("[dev]\r\naws_access_key_id = AKID\r\n[half]\naws_access_key_id=X\n");
  std::ofstream(home / ".aws" / "credentials", std::ios::app) << "[dev]\naws_secret_access_key=SECRET\n";
  const auto sign = [](const std::string& profile) {
    return lifecycle::generate_rds_iam_token({"h", 5432, "u", "us-east-1", lifecycle::IamProfile{profile}});
  };
  {
    ScopedEnv h("HOME", home.string());
    EXPECT_NE(sign("dev").find("X-Amz-Credential=AKID%2F"), std::string::npos);
    EXPECT_EQ(iam_message([&] { sign("half"); }),
              "AWS profile 'half' is missing aws_access_key_id / aws_secret_access_key in ~/.aws/credentials");
    EXPECT_EQ(iam_message([&] { sign("absent"); }),
              "AWS profile 'absent' is missing aws_access_key_id / aws_secret_access_key in ~/.aws/credentials");
  }
  {
    ScopedEnv h("HOME", std::nullopt);
    ScopedEnv u("USERPROFILE", home.string());
    EXPECT_NE(sign("dev").find("X-Amz-Credential=AKID%2F"), std::string::npos);
  }
  {
    ScopedEnv h("HOME", std::nullopt);
    ScopedEnv u("USERPROFILE", std::nullopt);
    EXPECT_EQ(iam_message([&] { sign("dev"); }), "could not locate the home directory for ~/.aws/credentials");
  }
  {
    ScopedEnv h("HOME", (home / "nowhere").string());
    EXPECT_EQ(iam_message([&] { sign("dev"); }).rfind("failed to read " + (home / "nowhere/.aws/credentials").string() + ": ", 0),
              0u);
  }
  std::filesystem::remove_all(home);
}

TEST(IamTls, NeverSendsTheTokenUnencryptedAndVerifiesWhenACaIsGiven) {
  struct Case {
    std::optional<SslMode> mode;  // nullopt: no TLS section
    bool with_ca;
    bool tunnelled;
    SslMode expected;
    korvanest::domain::DatabaseType type = korvanest::domain::DatabaseType::Postgresql;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false, SslMode::Require},      {SslMode::Disable, false, false, SslMode::Require},
      {SslMode::Prefer, false, false, SslMode::Require},   {SslMode::Require, false, false, SslMode::Require},
      {SslMode::Require, true, false, SslMode::VerifyFull}, {SslMode::Disable, true, false, SslMode::VerifyFull},
      {SslMode::VerifyCa, true, false, SslMode::VerifyCa},  {SslMode::VerifyFull, false, false, SslMode::VerifyFull},
      // Through a tunnel libpq still checks the saved host; a driver that would check 127.0.0.1 verifies the CA.
      {SslMode::Require, true, true, SslMode::VerifyFull},
      {SslMode::Require, true, true, SslMode::VerifyCa, korvanest::domain::DatabaseType::Mysql},
  };
  for (const auto& c : cases) {
    ConnectionConfig config;
    config.type = c.type;
    if (c.mode) {
      SslConfig ssl;
      ssl.mode = *c.mode;
      ssl.client_cert = "/client.crt";
      if (c.with_ca) ssl.ca_cert = "/ca.crt";
      config.ssl = ssl;
    }
    lifecycle::require_tls_for_iam(config, c.tunnelled);
    ASSERT_TRUE(config.ssl);
    EXPECT_EQ(config.ssl->mode, c.expected) << static_cast<int>(c.mode.value_or(SslMode::Disable)) << c.with_ca;
    if (c.with_ca) {
      EXPECT_EQ(config.ssl->ca_cert, "/ca.crt");
    }
    if (!c.mode || (*c.mode == SslMode::Disable && !c.with_ca)) {
      EXPECT_FALSE(config.ssl->client_cert);
    }
  }
}
