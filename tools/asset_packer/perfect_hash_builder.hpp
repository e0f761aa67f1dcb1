// Builds the compress-hash-displace index over a set of distinct keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shell/asset_index.hpp"

namespace korvanest::tools::asset_packer {

struct PerfectHash {
  std::uint64_t key = 0;
  std::vector<shell::PhfDisplacement> displacements;
  // slot_keys[slot] = index (into the input keys) of the key stored there.
  std::vector<std::size_t> slot_keys;
};

// Deterministic for a given seed, so that builds are reproducible. Throws
// std::runtime_error for duplicate keys, or if no index key of those tried
// works (only conceivable when hashes collide for every one).
PerfectHash build_perfect_hash(std::span<const std::string> keys, std::uint64_t seed);

}  // namespace korvanest::tools::asset_packer
