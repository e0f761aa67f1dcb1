// The catalogue statements and the text builders of the provider, as pure
// functions: the provider runs them, tests compare them with golden texts
// (the CockroachDB variants included, since no CockroachDB server runs here).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/schema_records.hpp"

namespace korvanest::providers::database::postgres {

// Listing of tables, views, materialized views and routines.
std::vector<std::string> system_schema_names(bool is_cockroach);
std::string build_object_listing_sql(bool include_system, bool is_cockroach);

// EXPLAIN of an already stripped statement.
std::string explain_statement(std::string_view statement, bool analyze, bool is_cockroach);

std::string table_size_sql(bool is_cockroach);
std::string table_properties_sql(bool is_cockroach);

// Columns and structure ($1 = schema, $2 = table unless noted).
std::string columns_sql();  // $1 database, $2 table, $3 schema
std::string structure_columns_sql();
// The index query for the server's version number (150000 and later know
// NULLS NOT DISTINCT).
std::string structure_indexes_sql(int server_version);
std::string structure_foreign_keys_sql();
std::string structure_triggers_sql();
std::string structure_checks_sql();
std::string relation_kind_sql();
std::string primary_key_constraint_sql();
std::string unique_constraints_sql();

// Batch listings of a database ($1 = database), through information_schema
// (CockroachDB, whose pg_catalog is an emulation).
std::string batch_tables_sql();
std::string batch_columns_sql();
std::string batch_constraints_sql();
std::string batch_foreign_keys_sql();
std::string views_sql();
// The same listings on PostgreSQL, straight from pg_catalog, with the same
// rows and values as the information_schema forms: the tables (and views)
// the user may see, keyed by oid; every column with its comment and its
// key flags in one statement.
std::string catalog_tables_sql();
std::string catalog_columns_sql();
std::string functions_sql();
std::string procedures_sql();

// Routine definitions: PostgreSQL ($1 name, $2 schema, $3 signature when
// given) and CockroachDB's SHOW CREATE (QUERY_001 for a signature holding a
// character outside letters, digits, "_", " ", ",", ".", '"', "[", "]",
// "(" and ")").
std::string routine_ddl_sql(bool with_signature);
std::string cockroach_routine_ddl_sql(std::string_view schema, std::string_view name, std::string_view routine_type,
                                      const std::optional<std::string>& signature);

// Overloads of a routine ($1 name, $2 schema, $3 kind letter) and the DROP
// of one of them.
std::string routine_overloads_sql();
std::string build_routine_drop_sql(std::string_view kind_word, std::string_view schema, std::string_view name,
                                   std::string_view signature);
// Text before the first "(", split at its first ".": (schema or "public", name).
std::pair<std::string, std::string> split_routine_name(std::string_view name);

// Column types of one table (the column-type resolver).
std::string attribute_lookup_sql();
std::string enum_labels_sql();

// Database administration. VALID_001 for an option value that fails its check.
std::string create_database_sql(std::string_view name, const std::optional<std::map<std::string, std::string>>& options);
std::string drop_database_sql(std::string_view name);
std::string rename_database_sql(std::string_view old_name, std::string_view new_name);
bool validate_locale_value(std::string_view value);

// " ( START WITH 100 INCREMENT BY 5 )"-style options of an identity column
// from its sequence settings; none when every setting is the default.
struct SequenceSettings {
  std::int64_t start = 1;
  std::int64_t increment = 1;
  std::int64_t min = 1;
  std::int64_t max = 0;
  std::int64_t cache = 1;
  bool cycle = false;
  std::string data_type;
};
std::optional<std::string> format_identity_options(const SequenceSettings& seq);

// The table script from the relational structure.
struct PrimaryKeyConstraint {
  std::string name;
  std::string definition;
};
std::vector<std::string> build_column_definition_lines(const std::vector<domain::StructureColumn>& columns);
bool is_inline_unique_index(const domain::StructureIndex& index);
// "CONSTRAINT <name> FOREIGN KEY ..." per key, as build_table_ddl writes them inline.
std::vector<std::string> foreign_key_clauses(const std::vector<domain::StructureForeignKey>& keys);
std::string build_table_ddl(std::string_view schema, std::string_view table, std::string_view relkind,
                            const std::optional<std::string>& view_definition,
                            const std::optional<PrimaryKeyConstraint>& primary_key,
                            const domain::RelationalStructure& structure,
                            const std::map<std::string, std::string>& unique_constraints = {});

}  // namespace korvanest::providers::database::postgres
