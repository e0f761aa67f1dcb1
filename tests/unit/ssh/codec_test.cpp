/*
 * Checks the encoding helpers of the SSH code: Base64 both ways, UTF-8 validation and key
 * fingerprints.
 */
#include <gtest/gtest.h>

#include "ssh/ssh_codec.hpp"

namespace ssh = korvanest::ssh;

TEST(SshCodec, Base64RoundTripsEveryTailLength) {
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  const std::string bytes = std::string("\x00\xff\x10 abc\x7f", 8);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const auto part = bytes.substr(0, n);
    EXPECT_EQ(ssh::base64_decode(ssh::base64_encode(part)), part) << n;
  }
  EXPECT_EQ(ssh::base64_encode("ab"), "YWI=");
  EXPECT_EQ(ssh::base64_encode("ab", false), "YWI");
}

TEST(SshCodec, Base64RefusesWhatIsNotPaddedStandardBase64) {
  for (const char* bad : {"YWI", "YW=I", "Y===", "====", "YWI*", "YW-_", "YWI=YWI="}) {
    EXPECT_FALSE(ssh::base64_decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ssh::base64_decode("YW\nI=").has_value());
  // Line breaks are accepted only when the second argument is true.
  EXPECT_EQ(ssh::base64_decode("YW\r\nI=", true), "ab");
}

TEST(SshCodec, Utf8Checking) {
  EXPECT_TRUE(ssh::is_valid_utf8("plain ascii"));
  EXPECT_TRUE(ssh::is_valid_utf8("h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: an impossible byte, a cut sequence, an overlong form, a surrogate, a value above
  // U+10FFFF and a stray continuation byte.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(ssh::is_valid_utf8(bad)) << bad;
  }
}

TEST(SshCodec, FingerprintIsSha256InUnpaddedBase64) {
  const auto fp = ssh::sha256_fingerprint("any key blob");
  ASSERT_EQ(fp.rfind("SHA256:", 0), 0u);
  // A 32-byte digest takes 44 Base64 characters including one padding sign, so 43 remain.
  EXPECT_EQ(fp.size(), 7u + 43u);
  EXPECT_EQ(fp.find('='), std::string::npos);
  EXPECT_EQ(ssh::base64_decode(fp.substr(7) + "="), ssh::sha256("any key blob"));
}
