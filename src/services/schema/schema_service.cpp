/*
 * Serves database schemas from an in-memory map and loads them through a provider on a miss. The
 * struct and text getters both go through loaded_for, which checks the map under a shared lock,
 * loads with no lock held, then stores under the exclusive lock. Entries are immutable and handed
 * out by shared pointer, so a reader can go on using one after it was erased or replaced. The
 * refresh methods erase first and then take the ordinary path.
 */
#include "services/schema/schema_service.hpp"

#include <chrono>
#include <vector>

#include "providers/database/pool/live_provider.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::schema {

// An empty clock is valid and makes now() use the system clock.
SchemaService::SchemaService(std::shared_ptr<providers::database::ProviderLookup> lookup,
                             std::int64_t lifetime_seconds, UnixClock clock)
    : lookup_(std::move(lookup)), lifetime_(lifetime_seconds), clock_(std::move(clock)) {}

// Connection c1 and database sales give c1:sales. clear_cache finds a connection's entries by the
// part up to the colon, so the two must change together.
std::string SchemaService::cache_key(std::string_view connection_id, std::string_view database) {
  std::string key;
  key.reserve(connection_id.size() + 1 + database.size());
  key.append(connection_id).append(":").append(database);
  return key;
}

// Whole seconds, fractions cut off. With a lifetime of 300, an entry stamped 1000 is still served
// at 1299 and loaded again at 1300.
std::int64_t SchemaService::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Task<std::shared_ptr<const SchemaService::LoadedSchema>> SchemaService::loaded_for(std::string connection_id,
                                                                                   std::string database) {
  const std::string key = cache_key(connection_id, database);
  {
    // Shared, so hits do not wait for one another. A stale entry is left in place here, since
    // removing it would need the exclusive lock; the store below overwrites it.
    auto read = co_await lock_.lock_shared();
    auto it = cache_.find(key);
    // An entry stored exactly `lifetime` seconds ago is no longer fresh.
    if (it != cache_.end() && now() - it->second.stored_at < lifetime_) {
      // Taking the pointer while the lock is held keeps the schema alive once the lock is
      // released, even if the entry is erased right after.
      std::shared_ptr<const LoadedSchema> hit = it->second.loaded;
      co_return hit;
    }
  }

  providers::database::ProviderHandle handle;
  try {
    // Caught separately from the load, so that a connection that cannot be had and a catalogue
    // that cannot be read give different error codes.
    handle = co_await lookup_->lookup_provider(connection_id);
  } catch (const AppError& e) {
    throw AppError(ErrorCode::CONN_002, std::string("Failed to get connection: ") + e.what());
  }

  auto loaded = std::make_shared<LoadedSchema>();
  std::optional<AppError> failure;
  try {
    // A read: on a provider the pool manager puts in the place of this one, it runs again there.
    std::function<Task<DatabaseSchema>(const providers::database::ProviderHandle&)> read =
        [&database](const providers::database::ProviderHandle& on) -> Task<DatabaseSchema> {
      // The access object lives until the listing has been awaited, so the provider stays under
      // shared access for the whole read.
      auto access = co_await on->shared();
      co_return co_await access->list_schema_objects(database);
    };
    auto reading = providers::database::read_on_live_provider<DatabaseSchema>(*lookup_, connection_id,
                                                                              std::move(read), handle);
    loaded->schema = co_await std::move(reading);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::SYS_009, e.what());
  }
  // Both catch branches end here and get the same code and prefix. Nothing has been stored by
  // then, so the next request tries the load again.
  if (failure) throw AppError(ErrorCode::SCHEMA_009, std::string("Failed to fetch schema: ") + failure->what());

  // Set before the JSON text is produced, so that the struct and the text carry the same
  // connection id.
  loaded->schema.connection_id = connection_id;
  // Written before the entry is stored, outside the lock.
  loaded->text = domain::to_json_text(loaded->schema);
  std::shared_ptr<const LoadedSchema> stored = std::move(loaded);
  {
    auto write = co_await lock_.lock();
    // Has to overwrite: a plain insert would keep an expired entry, and each later call would load
    // again. The stamp is taken now, so the lifetime counts from the end of the load and not from
    // its start.
    cache_.insert_or_assign(key, CachedSchema{stored, now()});
  }
  co_return stored;
}

Task<void> SchemaService::erase(const std::string& connection_id, const std::string& database) {
  auto write = co_await lock_.lock();
  cache_.erase(cache_key(connection_id, database));
}

Task<DatabaseSchema> SchemaService::get_for_database(std::string connection_id, std::string database) {
  auto loaded = co_await loaded_for(std::move(connection_id), std::move(database));
  // The caller gets its own copy to change freely; the cached object is shared with other readers.
  DatabaseSchema copy = loaded->schema;
  co_return copy;
}

Task<DatabaseSchema> SchemaService::refresh_for_database(std::string connection_id, std::string database) {
  // erase gives up the exclusive lock before it returns, which the load needs since it takes the
  // same lock. If the load then fails, the old entry is already gone and is not served as a
  // fallback.
  co_await erase(connection_id, database);
  co_return co_await get_for_database(std::move(connection_id), std::move(database));
}

Task<std::shared_ptr<const std::string>> SchemaService::get_text_for_database(std::string connection_id,
                                                                              std::string database) {
  auto loaded = co_await loaded_for(std::move(connection_id), std::move(database));
  // Shares the entry's ownership: the text lives as long as the entry or this answer.
  std::shared_ptr<const std::string> text(loaded, &loaded->text);
  // Hands out the text without copying it, which is what sets this path apart from
  // get_for_database.
  co_return text;
}

Task<std::shared_ptr<const std::string>> SchemaService::refresh_text_for_database(std::string connection_id,
                                                                                  std::string database) {
  co_await erase(connection_id, database);
  co_return co_await get_text_for_database(std::move(connection_id), std::move(database));
}

Task<void> SchemaService::clear_cache(std::optional<std::string> connection_id, std::optional<std::string> database) {
  auto write = co_await lock_.lock();
  if (!connection_id) {
    cache_.clear();
    co_return;
  }
  if (database) {
    cache_.erase(cache_key(*connection_id, *database));
    co_return;
  }
  // The colon belongs to the prefix: without it, clearing c1 would also remove c10:sales.
  const std::string prefix = *connection_id + ":";
  // Keys are collected first because erasing inside the range-for would invalidate the iterator it
  // stands on.
  std::vector<std::string> matching;
  for (const auto& [key, entry] : cache_) {
    if (key.compare(0, prefix.size(), prefix) == 0) matching.push_back(key);
  }
  for (const auto& key : matching) cache_.erase(key);
}

// Counts stored entries whether fresh or expired, since expiry alone removes nothing from the map.
Task<std::size_t> SchemaService::entry_count() {
  auto read = co_await lock_.lock_shared();
  co_return cache_.size();
}

}  // namespace korvanest::services::schema
