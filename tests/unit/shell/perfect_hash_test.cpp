/*
 * Builds perfect hash indexes over sets of asset paths and looks every key up again with the slot
 * arithmetic from shell/asset_index.hpp. build_perfect_hash takes keys and a seed and returns a
 * hash key, displacement pairs and slot_keys, which gives for each slot the position of its key in
 * the input. Builder and lookup must agree on the arithmetic, or an asset would be sought in the
 * wrong slot.
 */
#include "perfect_hash_builder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/asset_index.hpp"

namespace korvanest::tools::asset_packer {
namespace {

// Checks the built index with the run-time slot arithmetic, as lookups do.
void expect_every_key_on_its_own_slot(const std::vector<std::string>& keys, const PerfectHash& index) {
  // There are as many slots as keys, so no slot is left empty. Together with the range and
  // uniqueness checks below, this makes slot_keys a permutation of the key positions, with no key
  // missing.
  ASSERT_EQ(index.slot_keys.size(), keys.size());
  std::set<std::size_t> seen;
  for (std::size_t slot = 0; slot < index.slot_keys.size(); ++slot) {
    const std::size_t key = index.slot_keys[slot];
    ASSERT_LT(key, keys.size());
    EXPECT_TRUE(seen.insert(key).second) << "key placed twice: " << keys[key];
    const std::size_t computed = shell::phf_slot(shell::phf_hashes(index.key, keys[key]), index.displacements.data(),
                                                 index.displacements.size(), keys.size());
    EXPECT_EQ(computed, slot) << keys[key];
  }
}

// The C++ standard fixes the output of mt19937, so a seed gives the same paths on every platform.
// Repeated numbers are skipped because the builder refuses duplicate keys.
std::vector<std::string> asset_like_paths(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  std::set<std::string> unique;
  while (keys.size() < count) {
    std::string key = "/_app/immutable/chunks/" + std::to_string(rng()) + ".js";
    if (unique.insert(key).second) keys.push_back(key);
  }
  return keys;
}

TEST(PerfectHashBuilder, PlacesEveryKeyOnASlotOfItsOwn) {
  // The small sets hold near misses: the empty string beside "/", and paths that differ only in
  // case, a trailing slash or a suffix.
  const std::vector<std::vector<std::string>> sets = {
      {"/index.html"},
      {"", "/"},
      {"/a", "/A", "/a/", "/a.html", "/a/index.html"},
      asset_like_paths(97, 1),
      asset_like_paths(2000, 2),
  };
  for (const auto& keys : sets) {
    SCOPED_TRACE(keys.size());
    const PerfectHash index = build_perfect_hash(keys, 7);
    // One displacement pair serves five keys, rounded up: 1 key gives 1 pair, 97 give 20 and 2000
    // give 400.
    EXPECT_EQ(index.displacements.size(), (keys.size() + 4) / 5);
    expect_every_key_on_its_own_slot(keys, index);
  }
}

TEST(PerfectHashBuilder, IsReproducibleForTheSameSeed) {
  const std::vector<std::string> keys = asset_like_paths(300, 3);
  const PerfectHash a = build_perfect_hash(keys, 11);
  const PerfectHash b = build_perfect_hash(keys, 11);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.slot_keys, b.slot_keys);
  ASSERT_EQ(a.displacements.size(), b.displacements.size());
  for (std::size_t i = 0; i < a.displacements.size(); ++i) {
    EXPECT_EQ(a.displacements[i].d1, b.displacements[i].d1);
    EXPECT_EQ(a.displacements[i].d2, b.displacements[i].d2);
  }
}

TEST(PerfectHashBuilder, EmptySetHasNoPairsAndDuplicatesAreRefused) {
  const PerfectHash empty = build_perfect_hash({}, 1);
  EXPECT_TRUE(empty.displacements.empty());
  EXPECT_TRUE(empty.slot_keys.empty());

  // Two equal keys hash alike under any hash key, so no displacement could ever part them.
  const std::vector<std::string> duplicate = {"/a.js", "/b.js", "/a.js"};
  EXPECT_THROW(build_perfect_hash(duplicate, 1), std::runtime_error);
}

}  // namespace
}  // namespace korvanest::tools::asset_packer
