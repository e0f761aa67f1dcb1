/*
 * Gives a chat turn the tools for one database type. The factory captures a handle to the
 * services, and each call with a type builds a dispatcher with its own tool registry. Listing
 * definitions and running a call both read that registry, so a turn is offered the same set it can
 * run.
 */
#include "app/assistant_tools.hpp"

#include "services/schema/schema_service.hpp"

#include "services/assistant/tools/tool_registry.hpp"

namespace korvanest::app {
namespace {

namespace as = services::assistant;
namespace ai = domain::ai;

// The tool catalogue behind the chat turn's dispatcher interface.
class CatalogueDispatcher : public as::ToolDispatcher {
 public:
  CatalogueDispatcher(std::shared_ptr<const state::Services> services, domain::DatabaseType type)
      : services_(std::move(services)), registry_(as::tools::build_tool_registry(type)) {}
  std::vector<ai::ToolDefinition> definitions() const override { return as::tools::tool_definitions(registry_); }
  // Name and input are taken by value so they live in the coroutine frame across the suspension.
  // The frame holds only a bare this, so the dispatcher must outlive the task.
  Task<as::ToolCallOutput> run(std::string name, json input, as::ToolScope scope) const override {
    // The context follows the call's scope, while the registry was fixed by the type given at
    // construction.
    auto context = as::tools::build_tool_context(*services_, scope.connection_id, scope.database, scope.database_type);
    // The context is passed by reference and stays owned here until the awaited call ends.
    auto out = co_await as::tools::dispatch_tool_call(registry_, name, std::move(input), *context);
    co_return as::ToolCallOutput{std::move(out.content), out.is_error};
  }

 private:
  std::shared_ptr<const state::Services> services_;
  as::tools::ToolRegistry registry_;
};

}  // namespace

services::assistant::ToolDispatcherFactory assistant_tool_factory(const state::Services& services) {
  // The container outlives every turn; a non-owning handle is enough.
  std::shared_ptr<const state::Services> handle(&services, [](const state::Services*) {});
  // The lambda copies the handle, yet no copy extends the container's life.
  return [handle](domain::DatabaseType type) -> std::shared_ptr<const as::ToolDispatcher> {
    return std::make_shared<CatalogueDispatcher>(handle, type);
  };
}

}  // namespace korvanest::app
