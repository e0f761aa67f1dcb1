#include <gtest/gtest.h>

#include "aws/sigv4.hpp"
#include "services/lifecycle/iam_token.hpp"

namespace aws = korvanest::aws;
namespace lifecycle = korvanest::services::lifecycle;
using korvanest::SystemTime;

namespace {

SystemTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::system_clock::from_time_t(timegm(&tm)));
}

std::string param(const aws::QueryPairs& pairs, const std::string& name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return "<absent>";
}

}  // namespace

// The key-derivation example of the AWS General Reference ("Examples of how
// to derive a signing key for Signature Version 4").
TEST(SigV4, DerivesThePublishedSigningKey) {
  EXPECT_EQ(aws::hex(aws::derive_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The presigned-URL example of the Amazon S3 API reference ("Authenticating
// Requests: Using Query Parameters"), whose payload is unsigned.
TEST(SigV4, PresignsThePublishedS3Example) {
  aws::AwsCredentials creds("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  aws::PresignRequest request;
  request.host = "examplebucket.s3.amazonaws.com";
  request.path = "/test.txt";
  request.payload_hash = "UNSIGNED-PAYLOAD";
  aws::PresignParams params{"us-east-1", "s3", utc(2013, 5, 24, 0, 0, 0), std::chrono::seconds(86400)};
  const auto signed_pairs = aws::presign_query(request, creds, params);
  EXPECT_EQ(param(signed_pairs, "X-Amz-Credential"), "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request");
  EXPECT_EQ(param(signed_pairs, "X-Amz-Date"), "20130524T000000Z");
  EXPECT_EQ(param(signed_pairs, "X-Amz-Signature"),
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, RefusesBadSigningParameters) {
  aws::AwsCredentials creds("AK", "SK");
  aws::PresignRequest request;
  request.host = "h";
  for (const auto& params : {aws::PresignParams{"", "rds-db", {}, std::chrono::seconds(900)},
                             aws::PresignParams{"r", "", {}, std::chrono::seconds(900)},
                             aws::PresignParams{"r", "rds-db", {}, std::chrono::seconds(0)},
                             aws::PresignParams{"r", "rds-db", {}, std::chrono::seconds(604801)}}) {
    EXPECT_THROW(aws::presign_query(request, creds, params), std::invalid_argument);
  }
}

// Expected tokens from botocore's generate_db_auth_token for the same frozen
// time and keys (data/rds_token_vectors.py).
TEST(RdsIamToken, MatchesBotocoreForFrozenTimeAndKeys) {
  const SystemTime frozen = utc(2024, 3, 15, 12, 30, 45);
  lifecycle::IamTokenRequest plain{"mydb.cluster-abc.eu-west-1.rds.amazonaws.com", 5432, "app_user", "eu-west-1",
                                   lifecycle::IamAccessKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                                            std::nullopt}};
  EXPECT_EQ(lifecycle::generate_rds_iam_token(plain, frozen),
            "mydb.cluster-abc.eu-west-1.rds.amazonaws.com:5432/?Action=connect&DBUser=app_user"
            "&X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIDEXAMPLE%2F20240315%2Feu-west-1%2Frds-db%2Faws4_request"
            "&X-Amz-Date=20240315T123045Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=361f873e8e33be725157bcd9783613257821b6972d5f172401fbb7e13215b4cf");

  lifecycle::IamTokenRequest with_session{"127.0.0.1", 6543, "iam_role", "us-east-1",
                                          lifecycle::IamAccessKeys{"AKIAIOSFODNN7EXAMPLE",
                                                                   "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                                                   "FwoGZXIvYXdzEJr//session+token="}};
  EXPECT_EQ(lifecycle::generate_rds_iam_token(with_session, frozen),
            "127.0.0.1:6543/?Action=connect&DBUser=iam_role&X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20240315%2Fus-east-1%2Frds-db%2Faws4_request"
            "&X-Amz-Date=20240315T123045Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host"
            "&X-Amz-Security-Token=FwoGZXIvYXdzEJr%2F%2Fsession%2Btoken%3D"
            "&X-Amz-Signature=184db34ea37910134857f0fc4132b014478c1ab607a34f268fab53c1bba2d4c5");
}

TEST(RdsIamToken, FormEncodesTheUserAndNormalisesTheEndpoint) {
  const lifecycle::IamAccessKeys keys{"AK", "SK", std::nullopt};
  const auto token = [&](std::string host, std::uint16_t port, std::string user) {
    return lifecycle::generate_rds_iam_token({std::move(host), port, std::move(user), "us-east-1", keys});
  };
  EXPECT_NE(token("db", 5432, "iam user@corp").find("&DBUser=iam+user%40corp&"), std::string::npos);
  EXPECT_EQ(token("MyDB.Example.COM", 5432, "u").rfind("mydb.example.com:5432/?Action=connect&", 0), 0u);
  EXPECT_EQ(token("db.example.com", 443, "u").rfind("db.example.com/?Action=connect&", 0), 0u);
  try {
    token("", 5432, "u");
    ADD_FAILURE() << "an empty host was signed";
  } catch (const korvanest::AppError& e) {
    EXPECT_EQ(e.code(), "IAM_001");
    EXPECT_EQ(e.message(), "invalid RDS endpoint :5432: empty host");
  }
}
