/*
 * Pins the Z85 text form of byte strings in both directions, and checks that input which cannot be
 * converted yields nullopt. Encoding takes whole groups of four bytes and decoding whole groups of
 * five characters.
 */
#include "shell/z85.hpp"

#include <gtest/gtest.h>

namespace korvanest::shell {
namespace {

TEST(Z85, EncodesTheReferenceVectorAndBack) {
  const std::vector<std::uint8_t> bytes = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), std::optional<std::string>("HelloWorld"));
  EXPECT_EQ(z85_decode("HelloWorld"), std::optional(bytes));
}

TEST(Z85, SixteenBytesBecomeTwentyCharacters) {
  std::vector<std::uint8_t> key(16);
  // The cast wraps modulo 256, so odd places hold i * 17 - 1: i = 3 gives 306, stored as 50.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 17 + 255 * (i % 2));
  const auto text = z85_encode(key);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 20u);
  EXPECT_EQ(z85_decode(*text), std::optional(key));
  EXPECT_EQ(z85_encode(std::vector<std::uint8_t>(16, 0xFF)), std::optional<std::string>("%nSc0%nSc0%nSc0%nSc0"));
}

TEST(Z85, RefusesBadLengthsAndCharacters) {
  EXPECT_EQ(z85_encode(std::vector<std::uint8_t>(3)), std::nullopt);
  EXPECT_EQ(z85_decode("Hell"), std::nullopt);
  EXPECT_EQ(z85_decode("Hell\""), std::nullopt);
  EXPECT_EQ(z85_decode("%%%%%"), std::nullopt);  // above 2^32
}

}  // namespace
}  // namespace korvanest::shell
