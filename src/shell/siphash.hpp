// SipHash with configurable round counts, in its 64-bit and 128-bit output
// modes. Header-only so that the build-time asset packer and the run-time
// lookup share one definition of the hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvanest::shell {

struct SipHash128 {
  std::uint64_t h1 = 0;  // first output word (bytes 0..7 of the 16-byte result)
  std::uint64_t h2 = 0;  // second output word (bytes 8..15)
};

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  constexpr void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  constexpr void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  constexpr std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

constexpr std::uint64_t load_le(std::string_view data, std::size_t at, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
  }
  return word;
}

// Runs initialisation and compression; leaves the state ready for finalisation.
template <int C>
constexpr SipState sip_absorb(std::uint64_t k0, std::uint64_t k1, std::string_view data, bool wide) {
  SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1};
  if (wide) s.v1 ^= 0xee;
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = load_le(data, at, 8);
    s.v3 ^= m;
    s.rounds(C);
    s.v0 ^= m;
  }
  const std::uint64_t last = (std::uint64_t{data.size() & 0xff} << 56) | load_le(data, whole, data.size() - whole);
  s.v3 ^= last;
  s.rounds(C);
  s.v0 ^= last;
  return s;
}

}  // namespace detail

// SipHash-C-D, 64-bit output, key words k0 and k1 (the key's bytes 0..7 and
// 8..15 read little-endian).
template <int C, int D>
constexpr std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  detail::SipState s = detail::sip_absorb<C>(k0, k1, data, false);
  s.v2 ^= 0xff;
  s.rounds(D);
  return s.fold();
}

// SipHash-C-D in the 128-bit output mode.
template <int C, int D>
constexpr SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  detail::SipState s = detail::sip_absorb<C>(k0, k1, data, true);
  s.v2 ^= 0xee;
  s.rounds(D);
  SipHash128 out;
  out.h1 = s.fold();
  s.v1 ^= 0xdd;
  s.rounds(D);
  out.h2 = s.fold();
  return out;
}

}  // namespace korvanest::shell
