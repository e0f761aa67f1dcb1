/*
 * Keeps column descriptions in one map and the resolvers that supply them in another, both reached
 * by connection id. A lookup answers from the first map while its entry is fresh, and otherwise
 * fetches the whole table, stores every column and reads the wanted one back. A refresh goes
 * straight to the resolver and returns just what that fetch gave. Both come back empty-handed
 * until set_resolver has run for the connection.
 */
#include "services/database/column_registry.hpp"

#include <random>

namespace korvanest::services::database {
namespace {

// Seeded once per run, so that table and column names chosen from outside
// cannot aim at one shard.
std::size_t hash_seed() {
  // A local static is initialised once even when several threads arrive together, so every key is
  // hashed with the same seed; a changing seed would make stored entries impossible to find.
  static const std::size_t seed = [] {
    std::random_device rd;
    return (static_cast<std::size_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

void mix(std::size_t& h, std::string_view part) {
  // Shifting the running hash makes the order of the parts count: database "a" with table "b" is
  // mixed differently from database "b" with table "a".
  h ^= std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
}

}  // namespace

std::size_t ColumnKeyHash::operator()(const ColumnKey& key) const noexcept {
  std::size_t h = hash_seed();
  mix(h, key.connection_id);
  mix(h, key.database);
  mix(h, key.table);
  mix(h, key.column);
  return h;
}

ColumnRegistry::ColumnRegistry(std::chrono::seconds ttl, std::shared_ptr<const Clock> clock)
    : ttl_(ttl), clock_(clock ? std::move(clock) : system_clock()) {}

void ColumnRegistry::set_resolver(const std::string& connection_id,
                                  std::shared_ptr<domain::ports::ColumnTypeResolver> resolver) {
  resolvers_.insert_or_assign(connection_id, std::move(resolver));
}

bool ColumnRegistry::fresh(const domain::ColumnDescriptor& descriptor) const {
  const auto now = clock_->now();
  // A time stamp in the future (clock moved back) counts as missing.
  if (descriptor.fetched_at > now) return false;
  // The comparison is strict: with the default ttl of 900 seconds an entry aged 899 seconds is
  // used, and one aged exactly 900 is fetched again.
  return now - descriptor.fetched_at < ttl_;
}

void ColumnRegistry::store(const std::string& connection_id, const std::string& database, const std::string& table,
                           const std::vector<domain::ColumnDescriptor>& descriptors, DescriptorMap* out) {
  for (const auto& d : descriptors) {
    auto shared = std::make_shared<const domain::ColumnDescriptor>(d);
    // Replaces an older entry instead of changing it. Descriptors are const and shared, so a
    // caller still holding the previous pointer keeps a consistent description.
    columns_.insert_or_assign(ColumnKey{connection_id, database, table, d.column}, shared);
    if (out) (*out)[d.column] = std::move(shared);
  }
}

Task<DescriptorPtr> ColumnRegistry::lookup_column_descriptor(std::string connection_id, std::string database,
                                                             std::string table, std::string column) {
  ColumnKey key{connection_id, database, table, column};
  if (auto cached = columns_.get(key); cached && *cached && fresh(**cached)) co_return *cached;
  auto resolver = resolvers_.get(connection_id);
  if (!resolver || !*resolver) co_return nullptr;
  // A catalogue that cannot be read is an error, not a table without
  // descriptions: those would leave every column editable and bound as text.
  const auto fetched = co_await (*resolver)->fetch_table_columns(database, table);
  store(connection_id, database, table, fetched, nullptr);
  // A column the resolver no longer reports keeps its old entry.
  auto found = columns_.get(key);
  // Null when neither this fetch nor an earlier one stored a column of that name.
  co_return found ? *found : nullptr;
}

Task<DescriptorMap> ColumnRegistry::refresh_table_descriptors(std::string connection_id, std::string database,
                                                              std::string table) {
  DescriptorMap out;
  auto resolver = resolvers_.get(connection_id);
  if (!resolver || !*resolver) co_return out;
  const auto fetched = co_await (*resolver)->fetch_table_columns(database, table);
  store(connection_id, database, table, fetched, &out);
  co_return out;
}

void ColumnRegistry::invalidate_connection_columns(const std::string& connection_id) {
  // The connection id is only one part of the hashed key, so finding its entries means walking
  // those of every connection.
  for (const auto& [key, value] : columns_.entries()) {
    if (key.connection_id == connection_id) columns_.remove(key);
  }
}

void ColumnRegistry::invalidate_connection(const std::string& connection_id) {
  invalidate_connection_columns(connection_id);
  resolvers_.remove(connection_id);
}

std::function<void(const std::string&)> make_invalidation_callback(const std::shared_ptr<ColumnRegistry>& registry) {
  // A weak pointer, so that a callback kept by others does not prolong the registry's life.
  std::weak_ptr<ColumnRegistry> weak = registry;
  return [weak](const std::string& connection_id) {
    if (auto r = weak.lock()) r->invalidate_connection(connection_id);
  };
}

void apply_column_descriptor(domain::ResultColumn& column, const domain::ColumnDescriptor& descriptor) {
  column.editability = descriptor.editability;
  if (descriptor.type_unknown) return;
  column.native_type_name = descriptor.native_type_name;
  column.type_structure = descriptor.type_structure;
  column.enum_values = descriptor.enum_values;
}

}  // namespace korvanest::services::database
