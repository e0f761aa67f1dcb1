// One process-wide cache of column type descriptions, keyed by connection,
// database, table and column name (byte for byte, so names are
// case-sensitive). Descriptions come from the column-type resolver a
// provider may offer; each one is used for `ttl` after the resolver read it
// (wall clock) and is then fetched again.
//
// A missing resolver or a clock that went backwards give no description; a
// fetch that fails is the resolver's error (AppError), passed on, since no
// description is not the same as a table whose catalogue could not be read.
// No map lock is held while a resolver is awaited.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "domain/ports/provider_types.hpp"
#include "domain/query_result.hpp"
#include "domain/schema_records.hpp"
#include "support/clock.hpp"
#include "support/concurrent_map.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::database {

using DescriptorPtr = std::shared_ptr<const domain::ColumnDescriptor>;
using DescriptorMap = std::unordered_map<std::string, DescriptorPtr>;

struct ColumnKey {
  std::string connection_id;
  std::string database;
  std::string table;
  std::string column;
  bool operator==(const ColumnKey&) const = default;
};

struct ColumnKeyHash {
  std::size_t operator()(const ColumnKey& key) const noexcept;
};

class ColumnRegistry {
 public:
  explicit ColumnRegistry(std::chrono::seconds ttl = std::chrono::seconds(900),
                          std::shared_ptr<const Clock> clock = nullptr);

  bool has_resolver(const std::string& connection_id) const { return resolvers_.contains(connection_id); }
  void set_resolver(const std::string& connection_id, std::shared_ptr<domain::ports::ColumnTypeResolver> resolver);

  // A fresh cached description, else one fetched for the whole table; the
  // resolver's error when that fetch fails.
  Task<DescriptorPtr> lookup_column_descriptor(std::string connection_id, std::string database, std::string table,
                                               std::string column);
  // Always asks the resolver; caches and answers what it returns, or passes
  // its error on.
  Task<DescriptorMap> refresh_table_descriptors(std::string connection_id, std::string database, std::string table);

  // Drops every cached description of the connection (a DDL statement ran).
  void invalidate_connection_columns(const std::string& connection_id);
  // Drops the descriptions and the resolver (disconnect, changed settings).
  void invalidate_connection(const std::string& connection_id);

  std::size_t cached_count() const { return columns_.size(); }

 private:
  void store(const std::string& connection_id, const std::string& database, const std::string& table,
             const std::vector<domain::ColumnDescriptor>& descriptors, DescriptorMap* out);
  bool fresh(const domain::ColumnDescriptor& descriptor) const;

  std::chrono::seconds ttl_;
  std::shared_ptr<const Clock> clock_;
  ConcurrentMap<ColumnKey, DescriptorPtr, ColumnKeyHash> columns_;
  ConcurrentMap<std::string, std::shared_ptr<domain::ports::ColumnTypeResolver>> resolvers_;
};

// The callback the start-up code hands to the connection lifecycle; it does
// nothing once the registry is gone.
std::function<void(const std::string&)> make_invalidation_callback(const std::shared_ptr<ColumnRegistry>& registry);

// Copies a description into a result column: the editability always; the
// native type name, type structure and enum values only when the type is known.
void apply_column_descriptor(domain::ResultColumn& column, const domain::ColumnDescriptor& descriptor);

}  // namespace korvanest::services::database
