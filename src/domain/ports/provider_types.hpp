// Small types that cross the provider contract besides the shared records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/db_value.hpp"
#include "domain/events.hpp"
#include "domain/execute_options.hpp"
#include "domain/query_result.hpp"
#include "domain/schema_records.hpp"
#include "support/runtime.hpp"

namespace korvanest::domain::ports {

// Numbering of the statement parser; distinct from the SQL builders' dialect
// (whose first two values are swapped).
enum class ParserDialect : std::uint8_t { Postgresql = 0, Mysql = 1, Sqlite = 2, Mssql = 3, None = 255 };

// 0: a plain query that may be limited; 1: not a query; 2: has its own limit.
enum class AutoLimitDecision : std::uint8_t { MayLimit = 0, NotAQuery = 1, AlreadyLimited = 2 };

enum class DropObjectKind : std::uint8_t {
  Table = 0,
  View = 1,
  MaterializedView = 2,
  Function = 3,
  Procedure = 4,
  Collection = 5,
};
// "table", "view", "materialized_view", "function", "procedure", "collection".
std::string_view drop_object_kind_name(DropObjectKind kind);

struct StatementClassification {
  bool read_only = false;
  StatementKind kind = StatementKind::Unknown;
  bool operator==(const StatementClassification&) const = default;
};

// The TLS a live connection actually negotiated, for the connection's
// details. `mode` is the engine's own name of the mode it was opened with
// ("verify-full", "PREFERRED"); protocol and cipher are empty when the
// connection is not encrypted (a preferring mode that fell back to plain).
struct TlsState {
  std::string mode;
  bool encrypted = false;
  std::string protocol;
  std::string cipher;
  bool operator==(const TlsState&) const = default;
};

// A statement text with the values to bind, named after their columns.
struct BuiltStatement {
  std::string sql;
  std::vector<QueryParamInput> params;
  bool operator==(const BuiltStatement&) const = default;
};

// One optional type description per bound value (null: none known).
using ParamDescriptors = std::vector<std::shared_ptr<const ColumnDescriptor>>;

// Called once per batch, in order; each batch is a QueryResult whose columns
// describe the result and whose rows hold at most the requested number of
// rows. Throwing (QUERY_002 when the reader went away) ends the stream with
// that error.
using BatchConsumer = std::function<Task<void>(QueryResult batch)>;

// What a finished stream reports.
struct StreamSummary {
  std::uint64_t rows = 0;
  std::uint64_t batches = 0;
  std::optional<std::int64_t> execution_time_ms;
  bool operator==(const StreamSummary&) const = default;
};

// Runs statements over the engine's own pool and yields their rows in batches.
class RowStreamer {
 public:
  virtual ~RowStreamer() = default;
  virtual Task<StreamSummary> stream(std::string sql, std::vector<DbValue> params, std::size_t rows_per_batch,
                                     BatchConsumer consumer) const = 0;
};

// Reads the type descriptions of a table's columns from the catalogue.
class ColumnTypeResolver {
 public:
  virtual ~ColumnTypeResolver() = default;
  virtual Task<std::vector<ColumnDescriptor>> fetch_table_columns(std::string database, std::string table) const = 0;
};

// ---- Redis key operations -------------------------------------------------

struct RedisFieldPair {
  std::string field;
  std::string value;
  bool operator==(const RedisFieldPair&) const = default;
};
struct RedisZsetEntry {
  double score = 0;
  std::string member;
  bool operator==(const RedisZsetEntry&) const = default;
};
// What create_key makes; only the member of its kind is read.
struct CreateRedisKeyPayload {
  enum class Kind : std::uint8_t { String, Hash, List, Set, Zset, Stream };
  Kind kind = Kind::String;
  std::string value;                   // String
  std::vector<RedisFieldPair> fields;  // Hash, Stream
  std::vector<std::string> values;     // List values, Set members
  std::vector<RedisZsetEntry> entries; // Zset
};

// Items of the paged reads. Values are shortened for display: `truncated`
// says the text was cut (it then ends with the "…[truncated, K of N bytes]"
// note and must never be written back), `lossy` that bytes which are not
// UTF-8 were replaced by U+FFFD, and `size` is the byte length of the whole
// value on the server.
struct RedisKeyEntry {
  std::string name;
  std::string key_type;
  std::optional<std::int64_t> ttl_seconds;
  bool lossy = false;
  bool operator==(const RedisKeyEntry&) const = default;
};
struct RedisHashEntry {
  std::string field;
  std::string value;
  std::uint64_t size = 0;
  bool truncated = false;
  bool lossy = false;
  bool operator==(const RedisHashEntry&) const = default;
};
struct RedisListEntry {
  std::uint64_t index = 0;
  std::string value;
  std::uint64_t size = 0;
  bool truncated = false;
  bool lossy = false;
  bool operator==(const RedisListEntry&) const = default;
};
struct RedisSetEntry {
  std::string member;
  std::uint64_t size = 0;
  bool truncated = false;
  bool lossy = false;
  bool operator==(const RedisSetEntry&) const = default;
};
struct RedisSortedSetEntry {
  std::string member;
  double score = 0;
  std::uint64_t size = 0;
  bool truncated = false;
  bool lossy = false;
  bool operator==(const RedisSortedSetEntry&) const = default;
};
struct RedisStreamEntry {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;  // first-seen order
  bool truncated = false;  // some value was cut
  bool lossy = false;
  bool operator==(const RedisStreamEntry&) const = default;
};
template <class Item, class Cursor = std::uint64_t>
struct RedisPage {
  std::vector<Item> items;
  std::optional<Cursor> next_cursor;  // none on the last page
  std::optional<std::uint64_t> total; // the key count on the first page of a scan of every key; none when unknown
  // What the page covers when it is less than the whole database (a key
  // scan on one node of a cluster); shown beside the list.
  std::optional<std::string> scope;
};

// A key's value read in part (the assistant's key probe).
struct RedisBoundedValue {
  std::string key_type;  // as TYPE reports it ("none" for a missing key)
  json value;            // null for a missing key or an unsupported type
  std::optional<std::uint64_t> total;
  bool truncated = false;
};

// Runs a subscription on a connection of its own until `closed` is raised
// or the connection ends, delivering batches through `sink`. Blocks its
// thread: run it on a thread of its own. Runs once.
using PubSubRunner = std::function<void(std::string subscription_id, std::shared_ptr<std::atomic<bool>> closed,
                                        std::shared_ptr<EventEmitter> sink)>;

// The Redis key operations; offered by the Redis provider only (as_redis).
// Each keyed operation names its logical database first ("3" or "db3").
class RedisKeyPort {
 public:
  virtual ~RedisKeyPort() = default;

  virtual Task<RedisPage<RedisKeyEntry>> scan_keys_paged(std::string database, std::string pattern,
                                                         std::uint64_t cursor, std::uint64_t count) const = 0;
  // None when the provider was never connected or was disconnected.
  virtual std::optional<PubSubRunner> open_pubsub_subscription(std::string connection_id,
                                                               std::vector<std::string> channels,
                                                               std::vector<std::string> patterns) const = 0;
  virtual Task<std::int64_t> publish(std::string channel, std::string message) const = 0;
  // The console path: runs a typed line on the named database.
  virtual Task<QueryResult> execute_command(std::string database, std::string line, std::vector<DbValue> params,
                                            std::optional<std::pair<std::uint64_t, std::uint64_t>> window) const = 0;
  virtual Task<RedisPage<RedisHashEntry>> hscan_paged(std::string database, std::string key, std::uint64_t cursor,
                                                      std::uint64_t count) const = 0;
  virtual Task<RedisPage<RedisListEntry>> lrange_paged(std::string database, std::string key, std::uint64_t start,
                                                       std::uint64_t count) const = 0;
  virtual Task<RedisPage<RedisSetEntry>> sscan_paged(std::string database, std::string key, std::uint64_t cursor,
                                                     std::uint64_t count) const = 0;
  virtual Task<RedisPage<RedisSortedSetEntry>> zrange_paged(std::string database, std::string key,
                                                            std::uint64_t start, std::uint64_t count) const = 0;
  virtual Task<RedisPage<RedisStreamEntry, std::string>> xrevrange_paged(std::string database, std::string key,
                                                                         std::optional<std::string> cursor,
                                                                         std::uint64_t count) const = 0;
  virtual Task<void> create_key(std::string database, std::string key, std::optional<std::uint64_t> ttl_seconds,
                                CreateRedisKeyPayload payload) const = 0;
  // A TTL of 0 or none removes the expiry.
  virtual Task<void> set_ttl(std::string database, std::string key, std::optional<std::uint64_t> ttl_seconds) const = 0;
  // Refuses (CONN_013) when new_key exists.
  virtual Task<void> rename_key(std::string database, std::string old_key, std::string new_key) const = 0;
  virtual Task<void> delete_key(std::string database, std::string key) const = 0;
  virtual Task<void> flush_database(std::string database) const = 0;
  virtual Task<json> get_key_value(std::string database, std::string key) const = 0;
  // MEMORY USAGE of one key counted over every element (SAMPLES 0): exact,
  // and as slow on the server as the key is big; asked for one key on request.
  virtual Task<std::int64_t> exact_memory_usage(std::string database, std::string key) const = 0;
  // The value read in bounded form: at most max_elements elements of a
  // collection (strings at most max_string_bytes bytes), with the full size
  // in `total` (elements, or bytes of a string) and whether it was cut.
  virtual Task<RedisBoundedValue> get_key_value_bounded(std::string database, std::string key,
                                                        std::uint64_t max_elements,
                                                        std::uint64_t max_string_bytes) const = 0;
  virtual Task<void> hset_field(std::string database, std::string key, std::string field, std::string value) const = 0;
  virtual Task<void> hdel_field(std::string database, std::string key, std::string field) const = 0;
  virtual Task<void> sadd(std::string database, std::string key, std::string member) const = 0;
  virtual Task<void> srem(std::string database, std::string key, std::string member) const = 0;
  virtual Task<void> zadd(std::string database, std::string key, double score, std::string member) const = 0;
  virtual Task<void> zrem(std::string database, std::string key, std::string member) const = 0;
  virtual Task<void> lset_at(std::string database, std::string key, std::int64_t index, std::string value) const = 0;
  virtual Task<void> lpush(std::string database, std::string key, std::string value) const = 0;
  virtual Task<void> rpush(std::string database, std::string key, std::string value) const = 0;
  virtual Task<void> lpop(std::string database, std::string key) const = 0;
  virtual Task<void> rpop(std::string database, std::string key) const = 0;
  virtual Task<void> set_string(std::string database, std::string key, std::string value) const = 0;
  // The id the server gave the new entry.
  virtual Task<std::string> xadd(std::string database, std::string key, std::vector<RedisFieldPair> fields) const = 0;
  virtual Task<void> xdel(std::string database, std::string key, std::string id) const = 0;
};

// One row of an import: a JSON object of column name to value.
using ImportRow = json;
using ColumnTypeMap = std::map<std::string, std::string>;

}  // namespace korvanest::domain::ports
