// A hash map split into shards, each behind its own mutex. Every operation
// holds one shard's lock for one access; callables passed in run under that
// lock and must not wait or call back into the same map. Nothing here is
// ever held across a co_await.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvanest {

template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 16>
class ConcurrentMap {
 public:
  std::optional<V> get(const K& key) const {
    const auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    return s.map.count(key) != 0;
  }

  // Inserts or replaces; returns the replaced value, if any.
  std::optional<V> insert_or_assign(const K& key, V value) {
    auto& s = shard(key);
    std::optional<V> old;
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      old = std::move(it->second);
      it->second = std::move(value);
    } else {
      s.map.emplace(key, std::move(value));
    }
    return old;
  }

  std::optional<V> remove(const K& key) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  // Removes the entry under key when pred(value) holds, in one step under
  // the shard lock; whether it was removed.
  template <class Pred>
  bool remove_if(const K& key, Pred&& pred) {
    std::optional<V> dropped;
    {
      auto& s = shard(key);
      std::lock_guard lock(s.mutex);
      auto it = s.map.find(key);
      if (it == s.map.end() || !pred(it->second)) return false;
      dropped.emplace(std::move(it->second));
      s.map.erase(it);
    }
    return true;  // the value is released outside the lock
  }

  // The value under key, inserting make() first when there is none.
  template <class Make>
  V get_or_insert(const K& key, Make&& make) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    return it->second;
  }

  // Runs fn(V&) under the shard lock when the key exists; returns its result.
  template <class Fn>
  auto update(const K& key, Fn&& fn) -> std::optional<std::invoke_result_t<Fn&, V&>>
    requires(!std::is_void_v<std::invoke_result_t<Fn&, V&>>)
  {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return fn(it->second);
  }

  // Runs fn(V&) on the value under key, creating it with make() first.
  template <class Make, class Fn>
  auto upsert(const K& key, Make&& make, Fn&& fn) -> std::invoke_result_t<Fn&, V&> {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    return fn(it->second);
  }

  // A copy of every entry, taken shard by shard (not one atomic snapshot).
  std::vector<std::pair<K, V>> entries() const {
    std::vector<std::pair<K, V>> out;
    for (const auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      for (const auto& kv : s.map) out.emplace_back(kv.first, kv.second);
    }
    return out;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  void clear() {
    for (auto& s : shards_) {
      std::unordered_map<K, V, Hash> dropped;
      {
        std::lock_guard lock(s.mutex);
        dropped.swap(s.map);
      }
      // Values are released outside the lock: their destructors may do work.
    }
  }

 private:
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& key) { return shards_[Hash{}(key) % Shards]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % Shards]; }
  std::array<Shard, Shards> shards_;
};

}  // namespace korvanest
