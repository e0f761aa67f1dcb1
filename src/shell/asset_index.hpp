// The slot arithmetic of the packed asset index (compress-hash-displace).
//
// A key is hashed once with SipHash-1-3-128 (k0 = 0, k1 = the index key); the
// upper half of the first word picks a displacement pair, the lower halves of
// both words are displaced into a slot. The packer searches the pairs so that
// every key of the set lands on a slot of its own; lookups still compare the
// stored key, since any other text lands on some occupied slot too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/siphash.hpp"

namespace korvanest::shell {

struct PhfDisplacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct PhfHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

constexpr PhfHashes phf_hashes(std::uint64_t index_key, std::string_view key) {
  const SipHash128 h = siphash128<1, 3>(0, index_key, key);
  return PhfHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                   static_cast<std::uint32_t>(h.h2)};
}

// Unsigned 32-bit arithmetic wraps, which is the reduction modulo 2^32.
constexpr std::uint32_t phf_displace(const PhfHashes& h, PhfDisplacement d) {
  return d.d2 + h.f1 * d.d1 + h.f2;
}

// Slot of a key in a table of entry_count entries; entry_count and
// pair_count must not be zero.
constexpr std::size_t phf_slot(const PhfHashes& h, const PhfDisplacement* pairs, std::size_t pair_count,
                               std::size_t entry_count) {
  const PhfDisplacement d = pairs[h.g % pair_count];
  return phf_displace(h, d) % entry_count;
}

}  // namespace korvanest::shell
