#include "app/assistant_tools.hpp"

#include "services/schema/schema_service.hpp"

#if __has_include("services/assistant/tools/tool_registry.hpp") && defined(KORVANEST_HAVE_ASSISTANT_TOOLS)
#define KORVANEST_ASSISTANT_CATALOGUE 1
#include "services/assistant/tools/tool_registry.hpp"
#endif

namespace korvanest::app {
namespace {

namespace as = services::assistant;
namespace ai = domain::ai;

#ifdef KORVANEST_ASSISTANT_CATALOGUE
// The tool catalogue behind the chat turn's dispatcher interface.
class CatalogueDispatcher : public as::ToolDispatcher {
 public:
  CatalogueDispatcher(std::shared_ptr<const state::Services> services, domain::DatabaseType type)
      : services_(std::move(services)), registry_(as::tools::build_tool_registry(type)) {}
  std::vector<ai::ToolDefinition> definitions() const override { return as::tools::tool_definitions(registry_); }
  Task<as::ToolCallOutput> run(std::string name, json input, as::ToolScope scope) const override {
    auto context = as::tools::build_tool_context(*services_, scope.connection_id, scope.database, scope.database_type);
    auto out = co_await as::tools::dispatch_tool_call(registry_, name, std::move(input), *context);
    co_return as::ToolCallOutput{std::move(out.content), out.is_error};
  }

 private:
  std::shared_ptr<const state::Services> services_;
  as::tools::ToolRegistry registry_;
};
#else
// Until the read-only tool catalogue is built in: the schema tools, read from
// the schema cache, and an execute_statement that refuses every statement
// (nothing the model writes is run without the read-only runner).
class SchemaOnlyDispatcher : public as::ToolDispatcher {
 public:
  explicit SchemaOnlyDispatcher(std::shared_ptr<services::schema::SchemaService> schema) : schema_(std::move(schema)) {}

  std::vector<ai::ToolDefinition> definitions() const override {
    const json table_arg{{"type", "object"},
                         {"properties", {{"table", {{"type", "string"}, {"description", "Table name"}}}}},
                         {"required", {"table"}}};
    return {{"execute_statement", "Run one read-only statement (not available in this build).",
             {{"type", "object"}, {"properties", {{"sql", {{"type", "string"}}}}}, {"required", {"sql"}}}},
            {"get_table_schema", "Columns of a table: name, type, nullability, primary key.", table_arg},
            {"list_tables", "Tables and views of the current database.", {{"type", "object"}, {"properties", json::object()}}}};
  }

  Task<as::ToolCallOutput> run(std::string name, json input, as::ToolScope scope) const override {
    if (name == "execute_statement") {
      co_return error("Statement refused: statements are not run by the assistant in this build.");
    }
    domain::DatabaseSchema schema;
    try {
      schema = co_await schema_->get_for_database(scope.connection_id, scope.database.value_or(""));
    } catch (const std::exception& e) {
      co_return error(e.what());
    }
    if (name == "list_tables") {
      json tables = json::array();
      for (const auto& t : schema.tables) tables.push_back({{"name", t.name}, {"kind", t.is_view ? "view" : "table"}});
      co_return as::ToolCallOutput{ai::ToolResultContent::of_json({{"tables", std::move(tables)}}), false};
    }
    const std::string table = input.is_object() && input.value("table", json()).is_string() ? input["table"].get<std::string>() : "";
    for (const auto& t : schema.tables) {
      if (t.name != table) continue;
      json columns = json::array();
      for (const auto& c : t.columns) {
        columns.push_back({{"name", c.name}, {"type", c.type}, {"nullable", c.nullable},
                           {"primary_key", c.is_primary_key.value_or(false)}});
      }
      co_return as::ToolCallOutput{ai::ToolResultContent::of_json({{"table", t.name}, {"columns", std::move(columns)}}),
                                   false};
    }
    co_return error("Table '" + table + "' not found.");
  }

 private:
  static as::ToolCallOutput error(std::string text) { return {ai::ToolResultContent::of_text(std::move(text)), true}; }
  std::shared_ptr<services::schema::SchemaService> schema_;
};
#endif

}  // namespace

services::assistant::ToolDispatcherFactory assistant_tool_factory(const state::Services& services) {
#ifdef KORVANEST_ASSISTANT_CATALOGUE
  // The container outlives every turn; a non-owning handle is enough.
  std::shared_ptr<const state::Services> handle(&services, [](const state::Services*) {});
  return [handle](domain::DatabaseType type) -> std::shared_ptr<const as::ToolDispatcher> {
    return std::make_shared<CatalogueDispatcher>(handle, type);
  };
#else
  auto dispatcher = std::make_shared<SchemaOnlyDispatcher>(services.schema_service);
  return [dispatcher](domain::DatabaseType type) -> std::shared_ptr<const as::ToolDispatcher> {
    // The SQL engines only (types 0 to 5).
    if (static_cast<int>(type) <= static_cast<int>(domain::DatabaseType::Mssql)) return dispatcher;
    return nullptr;
  };
#endif
}

}  // namespace korvanest::app
