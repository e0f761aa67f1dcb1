/*
 * Searches for an index key and displacement pairs that give each string a slot of its own, with
 * exactly as many slots as strings. build_perfect_hash refuses duplicates, then draws index keys
 * from a generator started with the seed and hands each to a fresh Attempt. An Attempt hashes the
 * strings, groups them and finds one displacement pair per group, largest group first. The first
 * Attempt to place every group fills the result.
 */
#include "perfect_hash_builder.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string_view>

namespace korvanest::tools::asset_packer {
namespace {

// Keys per displacement pair; small groups keep the search short.
constexpr std::size_t kKeysPerPair = 5;
constexpr int kMaxAttempts = 256;
constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);

// Each call moves the state on by a fixed step and returns a mixed copy, so one seed yields the
// same run of index keys every time.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Good for one run: a successful run moves the tables out.
class Attempt {
 public:
  // The pair count is rounded up: 11 keys give (11 + 4) / 5 = 3 pairs. The other members are sized
  // from `n_`, so it must stay declared first.
  Attempt(std::span<const std::string> keys, std::uint64_t index_key)
      : n_(keys.size()), pairs_((n_ + kKeysPerPair - 1) / kKeysPerPair), slot_keys_(n_, kNoKey), mark_(n_, 0) {
    hashes_.reserve(n_);
    for (const std::string& key : keys) hashes_.push_back(shell::phf_hashes(index_key, key));
  }

  bool run(PerfectHash& out) {
    std::vector<std::vector<std::size_t>> groups(pairs_.size());
    for (std::size_t i = 0; i < n_; ++i) groups[hashes_[i].g % pairs_.size()].push_back(i);
    std::vector<std::size_t> order(groups.size());
    std::iota(order.begin(), order.end(), 0);
    // Large groups are hardest to fit, so they go while most slots are free. The stable sort keeps
    // ties in a fixed order, which the reproducible result needs.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return groups[a].size() > groups[b].size(); });
    for (std::size_t group : order) {
      // Groups are sorted by size, so all that follow are empty too.
      if (groups[group].empty()) break;
      if (!place(groups[group], pairs_[group])) return false;
    }
    out.displacements = std::move(pairs_);
    out.slot_keys = std::move(slot_keys_);
    return true;
  }

 private:
  // Tries displacement pairs until every key of the group gets a free slot,
  // distinct from the others of the group.
  bool place(const std::vector<std::size_t>& group, shell::PhfDisplacement& chosen) {
    // The cast loses nothing, because build_perfect_hash has refused larger key sets.
    const auto n32 = static_cast<std::uint32_t>(n_);
    for (std::uint32_t d1 = 0; d1 < n32; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n32; ++d2) {
        const shell::PhfDisplacement d{d1, d2};
        if (!fits(group, d)) continue;
        for (std::size_t key : group) slot_keys_[shell::phf_displace(hashes_[key], d) % n_] = key;
        chosen = d;
        return true;
      }
    }
    return false;
  }

  bool fits(const std::vector<std::size_t>& group, shell::PhfDisplacement d) {
    // A new number makes the marks of earlier tries stale without clearing `mark_`. Counting
    // starts at 1, so the initial zeros never match.
    ++generation_;
    for (std::size_t key : group) {
      const std::size_t slot = shell::phf_displace(hashes_[key], d) % n_;
      if (slot_keys_[slot] != kNoKey || mark_[slot] == generation_) return false;
      mark_[slot] = generation_;
    }
    return true;
  }

  std::size_t n_;
  std::vector<shell::PhfDisplacement> pairs_;
  std::vector<shell::PhfHashes> hashes_;
  std::vector<std::size_t> slot_keys_;
  std::vector<std::uint64_t> mark_;
  std::uint64_t generation_ = 0;
};

}  // namespace

PerfectHash build_perfect_hash(std::span<const std::string> keys, std::uint64_t seed) {
  PerfectHash result;
  if (keys.empty()) return result;
  if (keys.size() > 0xffffffffu) throw std::runtime_error("too many keys for a 32-bit index");
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  // Equal strings hash alike under every index key, so no attempt could part them.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw std::runtime_error("duplicate key: " + std::string(*std::adjacent_find(sorted.begin(), sorted.end())));
  }
  std::uint64_t state = seed;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    result.key = splitmix64(state);
    if (Attempt(keys, result.key).run(result)) return result;
  }
  throw std::runtime_error("no perfect hash found");
}

}  // namespace korvanest::tools::asset_packer
