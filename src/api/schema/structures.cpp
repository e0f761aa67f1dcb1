/*
 * Reads table structure, DDL text and structure capabilities, and applies lists of change
 * statements. Each handler unpacks its arguments, awaits one operation and shapes the result as
 * JSON. Loading a structure can run under a query id and be cancelled, so its work owns copies of
 * all it uses; the other handlers await their operation directly. Applying changes is the one path
 * here that also needs the schema cache service.
 */
#include "api/schema/schema_call.hpp"
#include "api/schema/schema_commands.hpp"
#include "services/schema/structure_ops.hpp"

namespace korvanest::api {
namespace {

using namespace schema_call;
namespace schema = services::schema;

// Holds the service and the texts in its own frame, so the load can run on after the command that
// began it has been answered.
Task<domain::TableStructure> structure_owned(std::shared_ptr<services::database::DatabaseService> service,
                                             std::string connection_id, std::string database, std::string table,
                                             std::optional<std::string> schema) {
  // The parameter named schema does not hide the namespace here: a name before :: is looked up
  // without regard to variables.
  co_return co_await schema::load_table_structure(*service, std::move(connection_id), std::move(database),
                                                  std::move(table), std::move(schema));
}

}  // namespace

Task<json> structures_get_table(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  std::string table = call.string_arg("table");
  // The schema apart from the name, for names that hold dots.
  auto schema = call.optional_arg<std::string>("schema");
  auto query_id = call.optional_arg<std::string>("queryId");
  // A label for the tracked entry, not SQL to run. Database shop, schema public and table orders
  // give "STRUCTURE shop.public.orders"; without a schema it is "STRUCTURE shop.orders". Without a
  // query id the label goes unused.
  std::string statement = "STRUCTURE " + database + "." + (schema ? *schema + "." : std::string()) + table;
  // Captures copies, so moving the query id and the label away below takes nothing from the work.
  std::function<Task<domain::TableStructure>()> work = [service, connection_id, database, table, schema] {
    return structure_owned(service, connection_id, database, table, schema);
  };
  auto structure = co_await run_maybe_tracked<domain::TableStructure>(service, std::move(query_id), connection_id,
                                                                      std::move(statement), std::move(work));
  co_return domain::to_json_value(structure);
}

Task<json> structures_get_ddl(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  std::string table = call.string_arg("table");
  auto text = co_await schema::get_table_ddl(*service, std::move(connection_id), std::move(database), std::move(table));
  // The DDL is answered as one JSON string, so its quotes and line breaks are escaped when the
  // answer is written out.
  co_return json(std::move(text));
}

Task<json> structures_get_routine_ddl(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  std::string routine = call.string_arg("routineName");
  std::string routine_type = call.string_arg("routineType");
  // An optional argument, passed on as an empty optional when the page sends none.
  auto signature = call.optional_arg<std::string>("signature");
  auto text = co_await schema::load_routine_ddl(*service, std::move(connection_id), std::move(database),
                                                std::move(routine), std::move(routine_type), std::move(signature));
  co_return json(std::move(text));
}

Task<json> structures_get_capabilities(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  auto capabilities = co_await schema::structure_capabilities(*service, std::move(connection_id));
  co_return schema::to_json_value(capabilities);
}

Task<json> structures_apply_changes(CommandCall& call) {
  auto service = database_service(call);
  auto cache = schema_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  call.string_arg("table");  // required; the statements name the table themselves
  // The statements stay in the order the page sent them, as a JSON array keeps its order in the
  // vector.
  auto statements = call.arg<std::vector<std::string>>("statements");
  auto result = co_await schema::apply_structure_changes(*service, *cache, std::move(connection_id),
                                                         std::move(database), std::move(statements));
  // The serializer gives text; parsing it back makes the answer a JSON object. Wrapped as
  // json(text) it would reach the page as a quoted string.
  co_return json::parse(schema::serialize_apply_changes_result(result));
}

}  // namespace korvanest::api
