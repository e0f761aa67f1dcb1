// Small types that cross the provider contract besides the shared records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/db_value.hpp"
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

// The Redis key operations; offered by the Redis provider only (as_redis).
class RedisKeyPort {
 public:
  virtual ~RedisKeyPort() = default;
};

// One row of an import: a JSON object of column name to value.
using ImportRow = json;
using ColumnTypeMap = std::map<std::string, std::string>;

}  // namespace korvanest::domain::ports
