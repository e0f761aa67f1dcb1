// Listings of a connection's objects and databases, database administration
// (create, rename, drop) and database information and overview.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/schema_records.hpp"
#include "services/schema/operation.hpp"
#include "services/schema/schema_service.hpp"

namespace korvanest::services::schema {

// "TABLE" table, "VIEW" view, "MATERIALIZED VIEW" materialized_view,
// "FUNCTION" function, "PROCEDURE" procedure; any other text lower-cased
// (ASCII) with blanks as "_".
std::string normalize_object_type(std::string_view provider_type);
// The listing entry as the front end reads it: every TableInfo key written,
// the measured members null.
domain::TableInfo table_info_of(const domain::SchemaObjectEntry& entry);

// With a query id the provider runs the listing where a cancel reaches it.
Task<std::vector<domain::SchemaObjectEntry>> load_table_list(DatabaseService& db, std::string connection_id,
                                                             std::optional<std::string> query_id,
                                                             std::optional<std::string> database,
                                                             bool include_system);
Task<std::vector<std::string>> load_database_list(DatabaseService& db, std::string connection_id);

// Refused with QUERY_010 on a read-only saved connection before anything is
// sent; the connection's cached schemas are cleared after a success.
Task<void> create_database(DatabaseService& db, SchemaService& cache, std::string connection_id, std::string name,
                           std::optional<std::map<std::string, std::string>> options);
Task<void> drop_database(DatabaseService& db, SchemaService& cache, std::string connection_id, std::string name);
Task<void> rename_database(DatabaseService& db, SchemaService& cache, std::string connection_id, std::string old_name,
                           std::string new_name);

Task<domain::DatabaseInfo> get_database_info(DatabaseService& db, std::string connection_id, std::string name);
// database_size, table_count, version, database_name, encoding: the first
// cell of each informational statement (null when it fails or gives none;
// encoding "UTF-8" when the engine has no such statement or it gives none).
Task<json> get_database_overview(DatabaseService& db, std::string connection_id);

}  // namespace korvanest::services::schema
