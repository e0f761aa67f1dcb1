#include "shell/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace korvanest::shell {
namespace {

// The reference vectors use the key 00 01 .. 0f and the messages 00 01 .. (n-1).
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::string message(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}

// Output bytes of the reference implementation, read as little-endian words.
std::uint64_t le(const std::array<std::uint8_t, 8>& b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

TEST(SipHash, MatchesReferenceVectorsOf24With64BitOutput) {
  struct Case {
    std::size_t length;
    std::array<std::uint8_t, 8> out;
  };
  const Case cases[] = {
      {0, {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72}},
      {1, {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74}},
      {7, {0x37, 0xd1, 0x01, 0x8b, 0xf5, 0x00, 0x02, 0xab}},
      {8, {0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93}},
      {15, {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}},
      {63, {0x72, 0x45, 0x06, 0xeb, 0x4c, 0x32, 0x8a, 0x95}},
  };
  for (const Case& c : cases) {
    const std::uint64_t h = siphash64<2, 4>(kK0, kK1, message(c.length));
    EXPECT_EQ(h, le(c.out)) << "length " << c.length;
  }
}

// The 128-bit mode differs only in its constants (0xee, 0xdd); the 1-3
// variant used by the asset index runs the same code with other round counts.
TEST(SipHash, MatchesReferenceVectorsOf24With128BitOutput) {
  struct Case {
    std::size_t length;
    std::array<std::uint8_t, 8> h1;
    std::array<std::uint8_t, 8> h2;
  };
  const Case cases[] = {
      {0, {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6}, {0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93}},
      {1, {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44}, {0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45}},
      {2, {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7}, {0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff, 0xe4}},
      {3, {0x9c, 0x70, 0xb6, 0x0c, 0x52, 0x67, 0xa9, 0x4e}, {0x5f, 0x33, 0xb6, 0xb0, 0x29, 0x85, 0xed, 0x51}},
      {7, {0xa1, 0xf1, 0xeb, 0xbe, 0xd8, 0xdb, 0xc1, 0x53}, {0xc0, 0xb8, 0x4a, 0xa6, 0x1f, 0xf0, 0x82, 0x39}},
      {8, {0x3b, 0x62, 0xa9, 0xba, 0x62, 0x58, 0xf5, 0x61}, {0x0f, 0x83, 0xe2, 0x64, 0xf3, 0x14, 0x97, 0xb4}},
  };
  for (const Case& c : cases) {
    const SipHash128 h = siphash128<2, 4>(kK0, kK1, message(c.length));
    EXPECT_EQ(h.h1, le(c.h1)) << "length " << c.length;
    EXPECT_EQ(h.h2, le(c.h2)) << "length " << c.length;
  }
}

TEST(SipHash, RoundCountsKeysAndEveryByteAffectTheResult) {
  const std::string text = "/_app/immutable/entry/start.js";
  const auto h13 = [](std::uint64_t k0, std::uint64_t k1, const std::string& m) {
    return siphash128<1, 3>(k0, k1, m).h1;
  };
  const std::uint64_t base = h13(0, 42, text);
  const std::uint64_t with24 = siphash128<2, 4>(0, 42, text).h1;
  EXPECT_NE(base, with24);
  EXPECT_NE(base, h13(0, 43, text));
  EXPECT_NE(base, h13(1, 42, text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] ^= 0x01;
    EXPECT_NE(h13(0, 42, changed), base) << i;
  }
  // The length is part of the hash: a zero byte appended is a different key.
  EXPECT_NE(h13(0, 42, text + std::string(1, '\0')), base);
}

}  // namespace
}  // namespace korvanest::shell
