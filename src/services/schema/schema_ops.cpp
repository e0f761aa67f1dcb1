/*
 * Runs catalogue listings, database administration and informational queries against a
 * connection's provider. Listings, the info lookup and administration wrap one provider method in
 * a ProviderCall, pair it with an OperationLabel and hand both to logged_provider_call, which does
 * the timing, logging and error handling. Administration adds a read-only check before that call
 * and drops cached columns and schemas after it. The overview takes another way: it asks the
 * provider for its SQL texts and runs them one by one as ordinary statements.
 */
#include "services/schema/schema_ops.hpp"

namespace korvanest::services::schema {

// The five fixed spellings are matched exactly, case included. Anything else goes through the
// loop, so FOREIGN TABLE becomes foreign_table and a mixed-case Table still ends as table.
std::string normalize_object_type(std::string_view type) {
  if (type == "TABLE") return "table";
  if (type == "VIEW") return "view";
  if (type == "MATERIALIZED VIEW") return "materialized_view";
  if (type == "FUNCTION") return "function";
  if (type == "PROCEDURE") return "procedure";
  std::string out(type);
  for (auto& c : out) {
    // Compares against A to Z directly instead of using the locale's rules, so the bytes of
    // non-ASCII characters pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == ' ') c = '_';
  }
  return out;
}

domain::TableInfo table_info_of(const domain::SchemaObjectEntry& entry) {
  domain::TableInfo info;
  info.name = entry.name;
  info.schema = entry.schema;
  // The one value that is converted; the others are taken over as the provider gave them.
  info.type = normalize_object_type(entry.object_type);
  info.is_system = entry.is_system;
  info.signature = entry.signature;
  return info;
}

Task<std::vector<domain::SchemaObjectEntry>> load_table_list(DatabaseService& db, std::string connection_id,
                                                             std::optional<std::string> query_id,
                                                             std::optional<std::string> database,
                                                             bool include_system) {
  // The fourth member, reads, keeps its default of true, so the listing may run again on a
  // replacement provider. For a database named sales the logged text is -- LIST TABLES FROM sales.
  OperationLabel label{database ? "-- LIST TABLES FROM " + *database : "-- LIST TABLES", database, true};
  ProviderCall<std::vector<domain::SchemaObjectEntry>> call =
      [query_id, database, include_system](std::shared_ptr<const DatabaseProvider> p)
      -> Task<std::vector<domain::SchemaObjectEntry>> {
    if (query_id) co_return co_await p->list_tables_tracked(database, *query_id, include_system);
    co_return co_await p->fetch_tables(database, include_system);
  };
  co_return co_await logged_provider_call(db, std::move(connection_id), std::move(label), std::move(call));
}

Task<std::vector<std::string>> load_database_list(DatabaseService& db, std::string connection_id) {
  OperationLabel label{"-- LIST DATABASES", std::nullopt, true};
  ProviderCall<std::vector<std::string>> call =
      [](std::shared_ptr<const DatabaseProvider> p) -> Task<std::vector<std::string>> {
    co_return co_await p->fetch_databases();
  };
  co_return co_await logged_provider_call(db, std::move(connection_id), std::move(label), std::move(call));
}

namespace {

// Administration: no liveness follow-up; the cache of the connection goes
// after a success, whatever database it named.
Task<void> administer(DatabaseService& db, SchemaService& cache, std::string connection_id, std::string label,
                      ProviderCall<Nothing> call) {
  // Comes first because a change cannot be taken back once the provider has run it.
  co_await refuse_when_read_only(db, connection_id, "Database administration");
  // The two false values are liveness and reads. With reads off, the call goes through live_access
  // and is not started a second time after it began, which matters for a CREATE or DROP that may
  // already have taken effect.
  OperationLabel op{std::move(label), std::nullopt, false, false};
  // Throws on failure, so the two invalidations below are reached only after a success. The id is
  // passed as a copy because both of them still need it.
  co_await logged_provider_call(db, connection_id, std::move(op), std::move(call));
  db.registry().invalidate_connection_columns(connection_id);
  std::optional<std::string> no_database;
  // With a connection but no database, clear_cache removes the entries of all its databases. For a
  // rename this covers the old and the new name alike.
  co_await cache.clear_cache(std::move(connection_id), std::move(no_database));
}

}  // namespace

Task<void> create_database(DatabaseService& db, SchemaService& cache, std::string connection_id, std::string name,
                           std::optional<std::map<std::string, std::string>> options) {
  // Text for the log only, so the name stands unquoted and the options are left out; the provider
  // receives both separately.
  std::string label = "CREATE DATABASE " + name;
  ProviderCall<Nothing> call = [name, options](std::shared_ptr<const DatabaseProvider> p) -> Task<Nothing> {
    co_await p->create_database(name, options);
    co_return Nothing{};
  };
  co_await administer(db, cache, std::move(connection_id), std::move(label), std::move(call));
}

Task<void> drop_database(DatabaseService& db, SchemaService& cache, std::string connection_id, std::string name) {
  std::string label = "DROP DATABASE " + name;
  ProviderCall<Nothing> call = [name](std::shared_ptr<const DatabaseProvider> p) -> Task<Nothing> {
    co_await p->drop_database(name);
    co_return Nothing{};
  };
  co_await administer(db, cache, std::move(connection_id), std::move(label), std::move(call));
}

Task<void> rename_database(DatabaseService& db, SchemaService& cache, std::string connection_id, std::string old_name,
                           std::string new_name) {
  // Names both databases, so the log entry shows the old and the new name together.
  std::string label = "ALTER DATABASE " + old_name + " RENAME TO " + new_name;
  ProviderCall<Nothing> call = [old_name, new_name](std::shared_ptr<const DatabaseProvider> p) -> Task<Nothing> {
    co_await p->rename_database(old_name, new_name);
    co_return Nothing{};
  };
  co_await administer(db, cache, std::move(connection_id), std::move(label), std::move(call));
}

Task<domain::DatabaseInfo> get_database_info(DatabaseService& db, std::string connection_id, std::string name) {
  // The name is also set as the label's database, so the event is filed under the database asked
  // about and not only mentions it in its text.
  OperationLabel label{"-- DATABASE INFO: " + name, name, true};
  ProviderCall<domain::DatabaseInfo> call = [name](std::shared_ptr<const DatabaseProvider> p)
      -> Task<domain::DatabaseInfo> { co_return co_await p->get_database_info(name); };
  co_return co_await logged_provider_call(db, std::move(connection_id), std::move(label), std::move(call));
}

namespace {

// The first cell of the statement's first row; none when the statement
// fails or yields no cell (an SQL NULL is a JSON null, not none).
Task<std::optional<json>> fetch_overview_value(DatabaseService& db, std::string connection_id,
                                               std::optional<std::string> statement) {
  // No statement means the engine offers none for this value; nothing is run and the caller fills
  // in its default.
  if (!statement) co_return std::nullopt;
  try {
    domain::ExecuteOptions defaults;
    auto result = co_await db.execute_query_traced(std::move(connection_id), std::move(*statement),
                                                   std::move(defaults));
    if (result.rows.empty() || result.rows.front().empty()) co_return std::nullopt;
    co_return result.rows.front().front();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

// Builds the object from five statements awaited one after another, so its duration is the sum of
// theirs. Failing to reach the provider at the start throws and gives no object at all, while a
// failing statement costs only its own key.
Task<json> get_database_overview(DatabaseService& db, std::string connection_id) {
  domain::DatabaseInfoQueries queries;
  {
    // The inner block copies the SQL texts and then releases the provider access, so it is not
    // held while the statements run through the service.
    auto live = co_await providers::database::live_access(db.pool(), connection_id);
    queries = live.access->database_info_queries();
  }
  json out = json::object();
  auto size = co_await fetch_overview_value(db, connection_id, queries.size_sql);
  // value_or only fills in for a missing value, so the key is present in any case, as JSON null
  // when there was no cell.
  out["database_size"] = size.value_or(nullptr);
  auto tables = co_await fetch_overview_value(db, connection_id, queries.table_count_sql);
  out["table_count"] = tables.value_or(nullptr);
  auto version = co_await fetch_overview_value(db, connection_id, queries.version_sql);
  out["version"] = version.value_or(nullptr);
  auto name = co_await fetch_overview_value(db, connection_id, queries.current_database_sql);
  out["database_name"] = name.value_or(nullptr);
  auto encoding = co_await fetch_overview_value(db, connection_id, queries.encoding_sql);
  // The default replaces an absent value only. A cell holding SQL NULL arrives as JSON null and
  // stays null; it does not turn into UTF-8.
  out["encoding"] = encoding.value_or("UTF-8");
  co_return out;
}

}  // namespace korvanest::services::schema
