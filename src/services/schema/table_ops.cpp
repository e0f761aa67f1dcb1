/*
 * Renames, drops and truncates database objects, and reads a table's info record and its columns.
 * An administration command first refuses a read-only connection, then lets the provider build the
 * SQL, and passes it to run_statements, which clears the connection's cached columns and schemas
 * after the last statement. Each path splits on whether the provider implements
 * SchemaQualifiedAdmin: if so, schema and name travel apart, and if not, the name goes alone and a
 * schema other than the database is refused. A truncate can finish earlier, when the engine
 * carries it out itself on one session.
 */
#include "services/schema/table_ops.hpp"

#include <array>

#include "domain/ports/schema_qualified_admin.hpp"
#include "providers/database/pool/live_provider.hpp"
#include "services/database/read_only_guard.hpp"

namespace korvanest::services::schema {

using domain::ports::DropObjectKind;
using providers::database::live_access;
using providers::database::ProviderAccess;
using providers::database::ProviderHandle;
using providers::database::read_on_live_provider;

// A missing text means table, but an empty one is looked up like any other and refused.
DropObjectKind parse_drop_object_type(const std::optional<std::string>& text) {
  if (!text) return DropObjectKind::Table;
  // Works on a copy so that the error below can quote the text as it was sent.
  std::string lower = *text;
  for (auto& c : lower) {
    // Folds A to Z only, whatever the locale: Materialized_View is accepted, while the same words
    // with a space between them are not.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, DropObjectKind>, 6> kinds = {{
      {"table", DropObjectKind::Table},
      {"view", DropObjectKind::View},
      {"materialized_view", DropObjectKind::MaterializedView},
      {"function", DropObjectKind::Function},
      {"procedure", DropObjectKind::Procedure},
      {"collection", DropObjectKind::Collection},
  }};
  for (const auto& [name, kind] : kinds) {
    if (lower == name) return kind;
  }
  throw AppError(ErrorCode::VALID_001, "Unsupported drop object type '" + *text + "'");
}

namespace {

// Runs the built statements one after another; the first failure ends the
// call (earlier statements stay). After a success the connection's cached
// schemas and column descriptions go.
Task<void> run_statements(DatabaseService& db, SchemaService& cache, std::string connection_id,
                          std::vector<std::string> statements) {
  // The list is owned here, so each text can be moved out; connection_id is copied because every
  // round and the clearing below need it. An empty list sends nothing but still clears the caches.
  for (auto& statement : statements) {
    domain::ExecuteOptions defaults;
    co_await db.execute_query_traced(connection_id, std::move(statement), std::move(defaults));
  }
  db.registry().invalidate_connection_columns(connection_id);
  std::optional<std::string> no_database;
  co_await cache.clear_cache(std::move(connection_id), std::move(no_database));
}

}  // namespace

namespace {

using domain::ports::QualifiedObjectName;
using domain::ports::SchemaQualifiedAdmin;
using providers::database::LockedProvider;

// The pointer form of dynamic_cast gives null for a provider without the interface, and callers
// branch on that. The result belongs to the provider, so the handle must be kept as long as it is
// used.
const SchemaQualifiedAdmin* qualified_admin(const LockedProvider& provider) {
  return dynamic_cast<const SchemaQualifiedAdmin*>(&provider.immediate());
}

// The object a command names: the schema and the name as sent, or, without a
// schema, the engine's reading of the text (which refuses a text that names
// two objects).
Task<QualifiedObjectName> named_object(LockedProvider& provider, std::string database,
                                       std::optional<std::string> schema, std::string name) {
  // A schema that is present but empty is also taken as sent, without asking the engine to read
  // the name.
  if (schema) co_return QualifiedObjectName{std::move(*schema), std::move(name)};
  const SchemaQualifiedAdmin* admin = qualified_admin(provider);
  // The whole text becomes the name, dots included, and the empty schema passes require_no_schema.
  if (!admin) co_return QualifiedObjectName{std::string(), std::move(name)};
  // Held until the coroutine ends, and so for the whole of the awaited name lookup.
  auto access = co_await provider.shared();
  co_return co_await admin->resolve_object_name(std::move(database), std::move(name));
}

// An engine without schemas takes the name alone; the only schema it may be
// sent is its database (or none).
void require_no_schema(const std::string& database, const QualifiedObjectName& object) {
  // For database shop, an empty schema or shop passes, while app is refused with VALID_001.
  if (object.schema.empty() || object.schema == database) return;
  throw AppError(ErrorCode::VALID_001,
                 "This database has no schema '" + object.schema + "' for '" + object.name + "'");
}

}  // namespace

Task<void> run_rename_table(DatabaseService& db, SchemaService& cache, std::string connection_id,
                            std::string database, std::optional<std::string> schema, std::string old_name,
                            std::string new_name) {
  co_await database::refuse_when_read_only(db, connection_id, "Renaming a table");
  // Built by reads only: on a provider put in the place of this one, built again there.
  std::function<Task<std::vector<std::string>>(const ProviderHandle&)> build =
      [&database, &schema, &old_name, &new_name](const ProviderHandle& handle) -> Task<std::vector<std::string>> {
    // The callback may run a second time on another provider, so the captured schema and old_name
    // are copied here; moving them would leave the second run with emptied names.
    auto object = co_await named_object(*handle, database, schema, old_name);
    std::vector<std::string> statements;
    if (const auto* admin = qualified_admin(*handle)) {
      statements.push_back(admin->build_rename_table_in_schema_sql(database, object.schema, object.name, new_name));
    } else {
      // Must come before the SQL is built: the call below takes no schema, so a wrong one would go
      // unnoticed.
      require_no_schema(database, object);
      statements.push_back(handle->immediate().build_rename_table_sql(database, object.name, new_name));
    }
    co_return statements;
  };
  // The callback refers to this coroutine's parameters, which is why none of them is moved before
  // the await below has finished.
  auto building = read_on_live_provider<std::vector<std::string>>(db.pool(), connection_id, std::move(build));
  auto statements = co_await std::move(building);
  // The last use of connection_id, so it can be moved now.
  co_await run_statements(db, cache, std::move(connection_id), std::move(statements));
}

Task<void> run_drop_object(DatabaseService& db, SchemaService& cache, std::string connection_id, std::string database,
                           std::optional<std::string> schema, std::string name, std::optional<std::string> type_text,
                           std::optional<std::string> signature) {
  // Parsed first, so an unsupported type is reported before the saved connection is looked at.
  const DropObjectKind kind = parse_drop_object_type(type_text);
  co_await database::refuse_when_read_only(db, connection_id, "Dropping an object");
  // Built by reads only: on a provider put in the place of this one, built again there.
  std::function<Task<std::vector<std::string>>(const ProviderHandle&)> build =
      [&database, &schema, &name, kind, &signature](const ProviderHandle& handle) -> Task<std::vector<std::string>> {
    auto object = co_await named_object(*handle, database, schema, name);
    // named_object has given back its own shared access by now, so the two are never held at once.
    auto access = co_await handle->shared();
    if (const auto* admin = qualified_admin(*handle)) {
      // object is local to this run and may be moved from; database and signature are captured,
      // and are left intact for a possible second run.
      co_return co_await admin->drop_object_in_schema(database, std::move(object.schema), std::move(object.name),
                                                      kind, signature);
    }
    require_no_schema(database, object);
    co_return co_await access->drop_object(database, std::move(object.name), kind, signature);
  };
  auto building = read_on_live_provider<std::vector<std::string>>(db.pool(), connection_id, std::move(build));
  auto statements = co_await std::move(building);
  co_await run_statements(db, cache, std::move(connection_id), std::move(statements));
}

Task<void> run_truncate_table(DatabaseService& db, SchemaService& cache, std::string connection_id,
                              std::string database, std::optional<std::string> schema, std::string table,
                              domain::TruncateOptions options) {
  co_await database::refuse_when_read_only(db, connection_id, "Truncating a table");
  // Only the naming goes through the repeatable read. The truncate itself stays outside, since the
  // engine may carry it out during the call and it must not run a second time.
  std::function<Task<QualifiedObjectName>(const ProviderHandle&)> name =
      [&database, &schema, &table](const ProviderHandle& handle) -> Task<QualifiedObjectName> {
    co_return co_await named_object(*handle, database, schema, table);
  };
  auto naming = read_on_live_provider<QualifiedObjectName>(db.pool(), connection_id, std::move(name));
  auto object = co_await std::move(naming);
  // Declared outside the block so that the live access ends before run_statements sends anything
  // on the same connection.
  std::vector<std::string> statements;
  {
    // The engine may truncate here itself: never on a provider being closed.
    auto live = co_await live_access(db.pool(), connection_id);
    const ProviderHandle& handle = live.handle;
    const ProviderAccess& access = live.access;
    if (const auto* admin = qualified_admin(*handle)) {
      statements = co_await admin->truncate_table_in_schema(std::move(database), std::move(object.schema),
                                                            std::move(object.name), options);
    } else {
      require_no_schema(database, object);
      // The session switches (MySQL's foreign-key checks) and the TRUNCATE
      // must share one connection: the engine runs them itself where it can.
      if (co_await access->truncate_on_one_session(database, object.name, options)) {
        // The engine has already truncated the table and there is nothing left to run, so the
        // clearing that run_statements would do is done here.
        db.registry().invalidate_connection_columns(connection_id);
        std::optional<std::string> no_database;
        co_await cache.clear_cache(std::move(connection_id), std::move(no_database));
        co_return;
      }
      // Reached when the engine did not do it on one session; the statements it returns run after
      // the block.
      statements = co_await access->truncate_table(std::move(database), std::move(object.name), options);
    }
  }
  co_await run_statements(db, cache, std::move(connection_id), std::move(statements));
}

Task<domain::TableInfo> load_table_info(DatabaseService& db, std::string connection_id, std::string table,
                                        std::optional<std::string> schema) {
  // describe_table_query is a pure function of the names: no lock needed.
  auto handle = co_await db.pool().get_connection_provider(connection_id);
  // A missing schema becomes empty text for the label only; get_table_size still receives the
  // optional as it came.
  const std::string described_schema = schema.value_or(std::string());
  // Takes the second text of the pair for the label, where load_table_structure logs the first.
  std::string marker = handle->immediate().describe_table_query(described_schema, table).second;
  OperationLabel label{std::move(marker), schema, true};
  ProviderCall<domain::TableInfo> call = [table, schema](std::shared_ptr<const DatabaseProvider> p)
      -> Task<domain::TableInfo> {
    // The callback holds copies of table and schema, so it does not depend on this coroutine's
    // parameters.
    co_return co_await p->get_table_size(schema, table);
  };
  co_return co_await logged_provider_call(db, std::move(connection_id), std::move(label), std::move(call));
}

// Gets the columns by running the provider's introspection query like any other statement and
// letting the provider read them out of the result.
Task<std::string> load_table_schema_json(DatabaseService& db, std::string connection_id, std::string database,
                                         std::string table) {
  auto handle = co_await db.pool().get_connection_provider(connection_id);
  std::vector<domain::ResultColumn> columns;
  auto statement = handle->immediate().introspection_query(database, table);
  // A provider may have no such query. The column list then stays empty and the JSON keeps its
  // shape.
  if (statement) {
    domain::ExecuteOptions defaults;
    auto result = co_await db.execute_query_traced(connection_id, std::move(*statement), std::move(defaults));
    columns = handle->immediate().detect_auto_increment(result);
  }
  std::string out = "{";
  domain::write_result_columns_json(out, columns);
  // The columns member is written by the call above, hence the leading comma. The other three
  // members are constant and say nothing about the table's real keys or indexes.
  out += ",\"indexes\":[],\"primaryKey\":null,\"foreignKeys\":[]}";
  co_return out;
}

}  // namespace korvanest::services::schema
