// Table administration (rename, drop, truncate) and table information
// (info record, column schema). The provider builds the statements of an
// administration command; they run through the database service's
// statement path, so the read-only rule, the execution log and the liveness
// rule apply to them as to any statement.
#pragma once

#include <optional>
#include <string>

#include "domain/execute_options.hpp"
#include "domain/ports/provider_types.hpp"
#include "services/schema/operation.hpp"
#include "services/schema/schema_service.hpp"

namespace korvanest::services::schema {

// No text: table. Otherwise the ASCII-lower-cased text must be one of
// table, view, materialized_view, function, procedure, collection; else
// VALID_001 "Unsupported drop object type '<text as sent>'".
domain::ports::DropObjectKind parse_drop_object_type(const std::optional<std::string>& text);

// `schema` (optional) names the schema apart from the object's name, so that
// dots in either stay part of it; without it the provider reads the name
// (on PostgreSQL a dotted text that names two objects is refused, VALID_001).
Task<void> run_rename_table(DatabaseService& db, SchemaService& cache, std::string connection_id,
                            std::string database, std::optional<std::string> schema, std::string old_name,
                            std::string new_name);
Task<void> run_drop_object(DatabaseService& db, SchemaService& cache, std::string connection_id, std::string database,
                           std::optional<std::string> schema, std::string name, std::optional<std::string> type_text,
                           std::optional<std::string> signature);
Task<void> run_truncate_table(DatabaseService& db, SchemaService& cache, std::string connection_id,
                              std::string database, std::optional<std::string> schema, std::string table,
                              domain::TruncateOptions options);

Task<domain::TableInfo> load_table_info(DatabaseService& db, std::string connection_id, std::string table,
                                        std::optional<std::string> schema);
// {"columns":[ResultColumn...],"indexes":[],"primaryKey":null,"foreignKeys":[]}
Task<std::string> load_table_schema_json(DatabaseService& db, std::string connection_id, std::string database,
                                         std::string table);

}  // namespace korvanest::services::schema
