// Records that schema and structure operations of a provider answer. Each has
// a JSON writer (to_json) that writes the keys in the order the front end
// reads them; optional members are left out or written as null as each
// record's comment says.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/query_result.hpp"

namespace korvanest::domain {

using json = nlohmann::ordered_json;

// One entry of a table listing (tables, views, routines). object_type is the
// engine's text: "TABLE", "VIEW", "MATERIALIZED VIEW", "FUNCTION", ...
struct SchemaObjectEntry {
  std::string name;
  std::string object_type = "TABLE";
  std::optional<std::string> schema;
  std::optional<std::string> signature;
  bool is_system = false;
  bool operator==(const SchemaObjectEntry&) const = default;
};

// Schema tree (optional members are left out when absent).
struct SchemaColumn {
  std::string name;
  std::string type;
  bool nullable = true;
  std::optional<bool> is_primary_key;
  std::optional<bool> is_foreign_key;
  std::optional<bool> is_unique;
  std::optional<std::string> default_value;
  std::optional<std::string> comment;
  std::optional<std::int32_t> position;
  bool operator==(const SchemaColumn&) const = default;
};
struct SchemaForeignKey {
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  std::optional<std::string> name;
  // The referenced table's schema where the engine has schemas (absent elsewhere).
  std::optional<std::string> referenced_schema;
  bool operator==(const SchemaForeignKey&) const = default;
};
struct SchemaTable {
  std::string name;
  std::optional<std::string> schema;
  bool is_view = false;
  std::vector<SchemaColumn> columns;
  std::optional<std::vector<std::string>> indexes;
  std::vector<SchemaForeignKey> foreign_keys;  // left out when empty
  std::optional<std::string> comment;
  // A materialized view (is_view is set too); written as type "materialized_view".
  bool is_materialized = false;
  bool operator==(const SchemaTable&) const = default;
};
struct SchemaFunction {
  std::string name;
  std::optional<std::string> schema;
  std::optional<std::vector<std::string>> parameters;
  std::optional<std::string> return_type;
  std::optional<std::string> comment;
  bool operator==(const SchemaFunction&) const = default;
};
struct SchemaProcedure {
  std::string name;
  std::optional<std::string> schema;
  std::optional<std::vector<std::string>> parameters;
  std::optional<std::string> comment;
  bool operator==(const SchemaProcedure&) const = default;
};
struct DatabaseSchema {
  std::string connection_id;  // providers leave it empty; the schema service sets it
  std::string database_name;
  std::vector<SchemaTable> tables;
  std::optional<std::vector<SchemaTable>> views;
  std::optional<std::vector<SchemaFunction>> functions;
  std::optional<std::vector<SchemaProcedure>> procedures;
  std::string last_updated;  // RFC 3339 text of the moment of loading
  std::optional<std::string> version;
  bool operator==(const DatabaseSchema&) const = default;
};

// Every key is always written; absent values as null.
struct TableInfo {
  std::string name;
  std::optional<std::string> schema;
  std::string type = "TABLE";
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> size;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> comment;
  bool is_system = false;
  std::optional<std::string> signature;
  bool operator==(const TableInfo&) const = default;
};

// Every key is always written; absent values as null.
struct DatabaseInfo {
  std::string name;
  std::string size = "0";
  std::int64_t table_count = 0;
  std::optional<std::string> charset;
  std::optional<std::string> collation;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  bool operator==(const DatabaseInfo&) const = default;
};

// Statement texts about the current database, in the engine's dialect.
struct DatabaseInfoQueries {
  std::string table_count_sql;
  std::string version_sql;
  std::optional<std::string> size_sql;
  std::optional<std::string> current_database_sql;
  std::optional<std::string> encoding_sql;
  bool operator==(const DatabaseInfoQueries&) const = default;
};

// Table structure. Text-or-null members are optional and written as null.
struct TableProperties {
  std::optional<std::string> engine;
  std::optional<std::string> comment;
  std::optional<std::string> owner;
  std::optional<std::string> tablespace;
  std::optional<std::string> collation;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> data_size;
  bool operator==(const TableProperties&) const = default;
};
enum class DefaultKind : std::uint8_t { Literal, Expression };
struct StructureColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  std::optional<std::string> default_value;
  bool is_primary_key = false;
  bool is_unique = false;
  bool is_indexed = false;
  bool is_foreign_key = false;
  std::optional<std::string> comment;
  std::optional<std::string> collation;
  std::int32_t ordinal_position = 0;
  std::optional<std::string> extra;
  std::optional<DefaultKind> default_kind;
  bool auto_increment = false;
  std::optional<std::string> charset;
  bool is_generated = false;
  std::optional<std::string> generation_expression;
  std::optional<std::string> generated_kind;
  bool is_identity = false;
  std::optional<std::string> identity_generation;
  std::optional<std::string> identity_options;
  bool operator==(const StructureColumn&) const = default;
};
struct StructureIndex {
  std::string name;
  std::vector<std::string> columns;
  bool is_unique = false;
  bool is_primary = false;
  std::string index_type;
  std::optional<std::string> condition;
  std::optional<std::int64_t> cardinality;
  std::optional<std::string> definition;
  bool plainly_inlineable = false;
  bool operator==(const StructureIndex&) const = default;
};
struct StructureForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  std::string on_delete;
  std::string on_update;
  std::optional<std::string> definition;
  bool operator==(const StructureForeignKey&) const = default;
};
struct StructureTrigger {
  std::string name;
  std::string event;
  std::string timing;
  std::string definition;
  bool enabled = true;
  bool operator==(const StructureTrigger&) const = default;
};
struct CheckConstraint {
  std::string name;
  std::string expression;
  std::vector<std::string> columns;
  bool operator==(const CheckConstraint&) const = default;
};
struct RelationalStructure {
  std::vector<StructureColumn> columns;
  std::vector<StructureIndex> indexes;
  std::vector<StructureForeignKey> foreign_keys;
  std::vector<StructureTrigger> triggers;
  std::vector<CheckConstraint> check_constraints;
  std::optional<TableProperties> table_properties;
  bool is_editable = true;
  // The name by which a table without a primary key addresses its rows
  // (SQLite's rowid); absent when the table has a key or no such name.
  std::optional<std::string> row_id_column;
  bool operator==(const RelationalStructure&) const = default;
};

struct InferredField {
  std::string name;
  std::string path;
  std::vector<std::string> field_types;
  double frequency = 0;
  bool is_object = false;
  bool is_array = false;
  std::vector<InferredField> children;
  bool is_indexed = false;
  bool is_primary_key = false;
  bool operator==(const InferredField&) const;
};
struct DocumentIndexKey {
  std::string field;
  std::variant<std::int32_t, std::string> direction;
  bool operator==(const DocumentIndexKey&) const = default;
};
enum class IndexStatus : std::uint8_t { Ready, Building };
struct DocumentIndex {
  std::string name;
  std::string index_type;
  std::vector<DocumentIndexKey> keys;
  bool unique = false;
  bool compound = false;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> usage_count;
  IndexStatus status = IndexStatus::Ready;
  std::optional<bool> sparse;
  std::optional<std::int64_t> expire_after_seconds;
  std::optional<json> partial_filter_expression;
  std::optional<json> collation;
  bool operator==(const DocumentIndex&) const = default;
};
struct DocumentStructure {
  std::vector<InferredField> fields;
  std::vector<DocumentIndex> indexes;
  std::uint64_t sample_size = 0;
  std::optional<std::int64_t> total_documents;
  bool operator==(const DocumentStructure&) const = default;
};

struct RedisKeyInfo {
  std::string key_type;
  std::string encoding;
  std::int64_t ttl = -1;
  std::optional<std::int64_t> idle_time;
  std::optional<std::int64_t> ref_count;
  std::int64_t length = 0;
  bool operator==(const RedisKeyInfo&) const = default;
};
struct RedisMemoryInfo {
  std::int64_t memory_usage = 0;
  std::optional<std::int64_t> serialized_size;
  std::string encoding;
  bool operator==(const RedisMemoryInfo&) const = default;
};
struct RedisHashEntry {
  std::string field;
  std::string value;
  std::int64_t size = 0;
  bool operator==(const RedisHashEntry&) const = default;
};
struct RedisConsumerGroup {
  std::string name;
  std::int64_t consumers = 0;
  std::int64_t pending = 0;
  std::string last_delivered_id;
  std::optional<std::int64_t> lag;
  bool operator==(const RedisConsumerGroup&) const = default;
};
struct RedisListItem {
  std::int64_t index = 0;
  std::string value;
  bool operator==(const RedisListItem&) const = default;
};
struct RedisSetMember {
  std::string member;
  bool operator==(const RedisSetMember&) const = default;
};
struct RedisScoredMember {
  std::string member;
  double score = 0;
  bool operator==(const RedisScoredMember&) const = default;
};
struct RedisStringValue {
  std::string preview;
  std::int64_t byte_length = 0;
  bool truncated = false;
  // The value is not UTF-8: the preview holds replacement characters.
  bool lossy = false;
  bool operator==(const RedisStringValue&) const = default;
};
struct RedisStreamEntry {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;
  bool operator==(const RedisStreamEntry&) const = default;
};
struct KeyValueStructure {
  RedisKeyInfo key_info;
  RedisMemoryInfo memory;
  std::optional<std::vector<RedisHashEntry>> fields;
  std::optional<std::vector<RedisConsumerGroup>> consumer_groups;
  std::optional<std::vector<RedisListItem>> list_items;
  std::optional<std::vector<RedisSetMember>> set_members;
  std::optional<std::vector<RedisScoredMember>> sorted_set_entries;
  std::optional<RedisStringValue> string_value;
  std::optional<std::vector<RedisStreamEntry>> stream_entries;
  bool operator==(const KeyValueStructure&) const = default;
};

// {"type":"Relational"|"Document"|"KeyValue","data":{...}}
using TableStructure = std::variant<RelationalStructure, DocumentStructure, KeyValueStructure>;

// Explain.
enum class ExplainFormat : std::uint8_t { Json = 0, Text = 1, PlanRows = 2 };
struct PlanMetric {
  std::string key;
  std::string value;
  bool operator==(const PlanMetric&) const = default;
};
struct PlanNode {
  std::string label;
  std::optional<std::string> detail;
  std::vector<PlanMetric> metrics;
  std::vector<PlanNode> children;
  bool operator==(const PlanNode&) const;
};
struct ExplainResult {
  std::string query;
  ExplainFormat format = ExplainFormat::Text;
  std::string raw;
  std::optional<PlanNode> tree;
  bool operator==(const ExplainResult&) const = default;
};

// The type description of one table column, as a provider's column-type
// resolver reads it from the catalogue.
struct ColumnDescriptor {
  std::string column;
  ColumnEditability editability = ColumnEditability::Native;
  bool type_unknown = false;
  TypeStructure type_structure = TypeStructure::Base;
  std::string native_type_name;
  std::optional<std::vector<std::string>> enum_values;
  std::chrono::system_clock::time_point fetched_at{};
  // The catalogue's own figures, where the engine's loader reads them
  // (MySQL/MariaDB): the bare type name lower-cased, the sign, numeric
  // precision and scale (0 to 255), the length in the declared type (for
  // all but the integer types) or the display width (integer types), the
  // character set and collation of text columns.
  std::string data_type;
  std::optional<bool> nullable;
  bool is_unsigned = false;
  std::optional<std::uint8_t> precision;
  std::optional<std::uint8_t> scale;
  std::optional<std::uint32_t> length;
  std::optional<std::uint32_t> display_width;
  std::optional<std::string> character_set;
  std::optional<std::string> collation;
  bool operator==(const ColumnDescriptor&) const = default;
};

json to_json_value(const DatabaseSchema& value);
json to_json_value(const SchemaTable& value);
json to_json_value(const TableInfo& value);
json to_json_value(const DatabaseInfo& value);
json to_json_value(const TableProperties& value);
json to_json_value(const TableStructure& value);
json to_json_value(const ExplainResult& value);
json to_json_value(const PlanNode& value);

// The schema tree written straight to compact JSON text: the same bytes as
// to_json_value(value).dump() (UTF-8 kept as it is, invalid UTF-8 replaced
// as the JSON library replaces it), without building the tree first.
void write_json(std::string& out, const DatabaseSchema& value);
std::string to_json_text(const DatabaseSchema& value);

}  // namespace korvanest::domain
