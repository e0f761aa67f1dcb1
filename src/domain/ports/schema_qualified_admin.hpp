// Table administration with the schema and the name apart, for the engines
// whose object names take a schema (or an attached database), so that a dot
// inside either part never moves a statement to another object.
//
// An engine implements this beside DatabaseProvider; the table commands find
// it with dynamic_cast. Without it an engine takes the name alone, and a
// schema other than the database itself is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ports/provider_types.hpp"

namespace korvanest::domain::ports {

// A table, view or routine by schema and name; an empty schema means the
// name alone (the engine's default schema or search path).
struct QualifiedObjectName {
  std::string schema;
  std::string name;
  bool operator==(const QualifiedObjectName&) const = default;
};

class SchemaQualifiedAdmin {
 public:
  virtual ~SchemaQualifiedAdmin() = default;

  // The builders of QueryPort's drop_object, truncate_table and
  // build_rename_table_sql, with the schema apart (empty: none).
  virtual Task<std::vector<std::string>> drop_object_in_schema(std::string database, std::string schema,
                                                               std::string name, DropObjectKind kind,
                                                               std::optional<std::string> signature) const = 0;
  virtual Task<std::vector<std::string>> truncate_table_in_schema(std::string database, std::string schema,
                                                                  std::string table, TruncateOptions options) const = 0;
  virtual std::string build_rename_table_in_schema_sql(std::string_view database, std::string_view schema,
                                                       std::string_view old_name,
                                                       std::string_view new_name) const = 0;
  // Where a text sent without a schema points. An engine whose names may be
  // written "schema.name" refuses with VALID_001 a text that names two
  // existing objects, naming both.
  virtual Task<QualifiedObjectName> resolve_object_name(std::string database, std::string text) const = 0;
};

}  // namespace korvanest::domain::ports
