// The structure of one table (columns, keys, indexes, triggers, checks),
// its DDL text and that of routines, which parts of the structure editor
// apply to a connection, and applying the editor's statements.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/schema_records.hpp"
#include "services/schema/operation.hpp"
#include "services/schema/schema_service.hpp"

namespace korvanest::services::schema {

// Read on a second provider over the same pool unless a transaction is open
// on the connection (then on the live provider, inside it).
// `schema`, when given, is the table's schema apart from its name (names
// may hold dots themselves); without it `table` is the text as listed.
Task<domain::TableStructure> load_table_structure(DatabaseService& db, std::string connection_id,
                                                  std::string database, std::string table,
                                                  std::optional<std::string> schema = std::nullopt);
Task<std::string> get_table_ddl(DatabaseService& db, std::string connection_id, std::string database,
                                std::string table);
// The definition split for a script of many tables (see the provider port);
// `schema` and `name` apart, so a name holding a dot stays whole.
Task<domain::ports::TableDdlParts> get_table_ddl_parts(DatabaseService& db, std::string connection_id,
                                                       std::string database, std::string schema, std::string name);
Task<std::string> load_routine_ddl(DatabaseService& db, std::string connection_id, std::string database,
                                   std::string routine, std::string routine_type,
                                   std::optional<std::string> signature);

struct StructureCapabilities {
  bool has_structure = false;
  bool has_columns = false;
  bool has_indexes = false;
  bool has_foreign_keys = false;
  bool has_triggers = false;
  bool has_check_constraints = false;
  bool has_table_properties = false;
  bool has_inferred_fields = false;
  bool can_edit_columns = false;
  bool can_edit_indexes = false;
  bool can_edit_foreign_keys = false;
  bool can_edit_triggers = false;
  bool can_edit_checks = false;
  bool operator==(const StructureCapabilities&) const = default;
};
// Decided by the database type alone; every flag false for a type without
// a provider.
StructureCapabilities capabilities_for_type(std::optional<domain::DatabaseType> type);
json to_json_value(const StructureCapabilities& capabilities);
// From the saved connection (no live connection needed); CONN_002 when
// there is none.
Task<StructureCapabilities> structure_capabilities(DatabaseService& db, std::string connection_id);

struct ApplyChangesResult {
  bool success = false;
  std::uint64_t statements_executed = 0;
  std::uint64_t statements_total = 0;
  std::optional<std::uint64_t> failed_statement_index;
  std::optional<std::string> error;
  // The batch ran in a transaction that was rolled back: statements counted
  // in statements_executed ran but none of their changes were kept.
  bool rolled_back = false;
  bool operator==(const ApplyChangesResult&) const = default;
};
std::string serialize_apply_changes_result(const ApplyChangesResult& result);

inline constexpr std::string_view kNoRunnableStatements = "No runnable statements to apply";
inline constexpr std::string_view kTransactionControlInChanges =
    "Transaction control statements cannot run in structure changes, which run in a transaction of their own: ";
inline constexpr std::string_view kTransactionAlreadyOpen =
    "A transaction is already open on this connection; commit or roll it back before applying structure changes";

// Some line, trimmed, is not empty and is one byte long or does not begin
// with "--": blank and comment-only statements are skipped.
bool is_runnable_statement(std::string_view statement);

// Runs the statements in order, in one transaction where the engine's DDL
// is transactional (on a session of its own, so that nothing else on the
// connection runs inside it), stopping at the first failure, which rolls
// the transaction back. Refused with QUERY_010 on a read-only saved
// connection before anything is sent. A failed commit is rolled back before
// its error is answered. The connection's cached schemas are cleared after
// a success.
Task<ApplyChangesResult> apply_structure_changes(DatabaseService& db, SchemaService& cache, std::string connection_id,
                                                 std::string database, std::vector<std::string> statements);

}  // namespace korvanest::services::schema
