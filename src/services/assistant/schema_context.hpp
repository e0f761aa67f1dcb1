// The table-and-column summary the front end fetches for a database and sends
// back with each chat request, rendered into the plain-mode system prompt.
#pragma once

#include <string>
#include <vector>

#include "domain/schema_records.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::assistant {

struct ColumnContext {
  std::string name;
  std::string data_type;
  bool is_nullable = false;
  bool is_primary_key = false;
  bool operator==(const ColumnContext&) const = default;
};

struct AssistantTableContext {
  std::string name;
  std::vector<ColumnContext> columns;
  bool operator==(const AssistantTableContext&) const = default;
};

struct SchemaContext {
  std::string database;
  std::vector<AssistantTableContext> tables;
  bool operator==(const SchemaContext&) const = default;
};

json schema_context_to_json(const SchemaContext& context);
// Objects must carry every key ("missing field `tables`"); an array of the
// values in key order is accepted too. std::invalid_argument otherwise.
SchemaContext schema_context_from_json(const json& value);

// The schema's tables (not its separate view list) in order, narrowed to
// `table_names` (exact, case-sensitive) unless that is empty; `database` is
// the caller's spelling.
SchemaContext schema_context_from_schema(const domain::DatabaseSchema& schema, const std::string& database,
                                         const std::vector<std::string>& table_names);

}  // namespace korvanest::services::assistant
