// The four narrow interfaces through which the assistant's database tools
// reach a live connection, and the records they yield.
//
// Every operation is a task that either returns its record or throws the
// service's AppError unchanged. The ports do no safety checking: the tools'
// argument checks and the read-only guard run before a port is called. Every
// statement a port runs goes through the database service's read-only tool
// mode (held connection, read-only transaction, 30 s limit, rolled back).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::assistant::tools {

struct TableListEntry {
  std::string name;
  std::optional<std::string> schema;
  std::string kind;  // "table" or "view"
};

struct ColumnDescription {
  std::string name;
  std::string data_type;
  bool nullable = true;
};

struct ForeignKeyDescription {
  std::vector<std::string> columns;
  std::string references_table;
  std::vector<std::string> references_columns;
};

struct TableDescription {
  std::string name;
  std::optional<std::string> schema;
  std::vector<ColumnDescription> columns;
  std::vector<std::string> primary_key;
  std::vector<ForeignKeyDescription> foreign_keys;
};

struct ColumnMatch {
  std::string table;
  std::optional<std::string> schema;
  std::string column;
  std::string data_type;
};

struct ExplainPlanOutput {
  std::string plan;
  std::vector<std::string> warnings;
};

struct StatementRunOutput {
  std::vector<std::string> columns;
  std::vector<std::vector<json>> rows;
  std::optional<std::uint32_t> auto_limit_applied;
  std::uint64_t row_count = 0;
  // Per column, the table column its values come from where the server
  // says (see domain::ResultColumn::source_column); empty when none says.
  std::vector<std::optional<std::string>> sources;
};

struct ScannedKeyEntry {
  std::string name;
  std::string key_type;
  std::optional<std::int64_t> ttl_seconds;
};

struct KeyScanPage {
  std::vector<ScannedKeyEntry> keys;
  std::optional<std::string> next_cursor;  // decimal text
};

// One key, read in bounded form: collections give at most kKeyReadMaxElements
// elements; `total` is the collection's size and `truncated` says whether
// elements were left out. Strings and other types have no total.
struct KeyReadOutput {
  std::string key;
  std::string key_type;
  json value;
  std::optional<std::uint64_t> total;
  bool truncated = false;
};

inline constexpr std::uint32_t kKeyReadMaxElements = 1000;
// A string value is read up to this many bytes.
inline constexpr std::uint32_t kKeyReadMaxStringBytes = 65536;

class SchemaReaderPort {
 public:
  virtual ~SchemaReaderPort() = default;
  virtual Task<std::vector<std::string>> list_databases(std::string connection_id) = 0;
  virtual Task<std::vector<TableListEntry>> list_tables(std::string connection_id,
                                                        std::optional<std::string> database) = 0;
  virtual Task<std::vector<TableDescription>> describe_tables(std::string connection_id,
                                                              std::optional<std::string> database,
                                                              std::vector<std::string> tables) = 0;
  virtual Task<ExplainPlanOutput> explain_query_plan(std::string connection_id, std::string statement) = 0;
  virtual Task<std::vector<ColumnMatch>> search_columns(std::string connection_id,
                                                        std::optional<std::string> database,
                                                        std::string pattern) = 0;
  // The statement that reads a column's distinct values: `table` and
  // `column` are checked identifier texts (letters, digits, "_", "."); the
  // port resolves each dotted part against the schema and quotes the stored
  // names, so mixed-case and reserved names work. The tool judges it and
  // runs it through the statement runner.
  virtual Task<std::string> sample_values_statement(std::string connection_id, std::optional<std::string> database,
                                                    std::string table, std::string column) = 0;
};

class StatementRunnerPort {
 public:
  virtual ~StatementRunnerPort() = default;
  virtual Task<StatementRunOutput> run_read_statement(std::string connection_id, std::string statement,
                                                      std::uint32_t limit) = 0;
};

class MongoToolPort {
 public:
  virtual ~MongoToolPort() = default;
  virtual Task<std::vector<std::string>> list_collections(std::string connection_id,
                                                          std::optional<std::string> database) = 0;
  virtual Task<std::vector<json>> sample_documents(std::string connection_id,
                                                   std::optional<std::string> database,
                                                   std::string collection, std::uint32_t size) = 0;
  virtual Task<std::vector<json>> find_documents(std::string connection_id, std::optional<std::string> database,
                                                 std::string collection, json filter,
                                                 std::optional<json> projection, std::uint32_t limit) = 0;
};

class RedisToolPort {
 public:
  virtual ~RedisToolPort() = default;
  virtual Task<KeyScanPage> scan_keys(std::string connection_id, std::optional<std::string> database,
                                      std::string pattern, std::optional<std::string> cursor,
                                      std::uint32_t count) = 0;
  virtual Task<KeyReadOutput> read_key(std::string connection_id, std::optional<std::string> database,
                                       std::string key) = 0;
};

}  // namespace korvanest::services::assistant::tools
