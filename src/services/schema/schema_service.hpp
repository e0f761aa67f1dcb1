// The schema tree of a database as the front end browses it, kept in memory
// per connection and database and served for a fixed lifetime (300 s by
// default) before it is loaded again from the engine's catalogue.
//
// The cache is its own lock's only state; no cache lock is held while a
// provider is called. Concurrent misses of one key are not merged: each
// loads, and the last store wins. Operations of this subsystem that change
// structure clear their connection's entries after they succeed, so that
// the tree never outlives a change made through the program itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "domain/schema_records.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "support/async_rwlock.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::schema {

using domain::DatabaseSchema;

class SchemaService {
 public:
  // Unix time in whole seconds (UTC); replaced by tests.
  using UnixClock = std::function<std::int64_t()>;
  static constexpr std::int64_t kDefaultLifetimeSeconds = 300;

  explicit SchemaService(std::shared_ptr<providers::database::ProviderLookup> lookup,
                         std::int64_t lifetime_seconds = kDefaultLifetimeSeconds, UnixClock clock = {});

  // A fresh cached copy, or a load from the provider (stored on success).
  // CONN_002 "Failed to get connection: ..." when the lookup fails,
  // SCHEMA_009 "Failed to fetch schema: ..." when the load fails.
  Task<DatabaseSchema> get_for_database(std::string connection_id, std::string database);
  // Drops the key's entry, then get_for_database.
  Task<DatabaseSchema> refresh_for_database(std::string connection_id, std::string database);
  // The same two as the compact JSON text of the schema (to_json_text),
  // written once when the entry is loaded and shared by every later hit.
  Task<std::shared_ptr<const std::string>> get_text_for_database(std::string connection_id, std::string database);
  Task<std::shared_ptr<const std::string>> refresh_text_for_database(std::string connection_id,
                                                                     std::string database);
  // Both: one key; connection only: every database of it; neither: all.
  // The database alone is ignored. Never fails.
  Task<void> clear_cache(std::optional<std::string> connection_id, std::optional<std::string> database);

  // For tests and diagnostics: how many entries are stored.
  Task<std::size_t> entry_count();

  static std::string cache_key(std::string_view connection_id, std::string_view database);

 private:
  // A loaded schema and its text, never changed once stored; hits share it.
  struct LoadedSchema {
    DatabaseSchema schema;
    std::string text;
  };
  struct CachedSchema {
    std::shared_ptr<const LoadedSchema> loaded;
    std::int64_t stored_at = 0;
  };

  std::int64_t now() const;
  Task<std::shared_ptr<const LoadedSchema>> loaded_for(std::string connection_id, std::string database);
  Task<void> erase(const std::string& connection_id, const std::string& database);

  std::shared_ptr<providers::database::ProviderLookup> lookup_;
  std::int64_t lifetime_;
  UnixClock clock_;
  AsyncRwLock lock_;
  std::unordered_map<std::string, CachedSchema> cache_;  // guarded by lock_
};

}  // namespace korvanest::services::schema
