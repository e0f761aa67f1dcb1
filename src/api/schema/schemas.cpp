/*
 * Serves the cached schema tree through SchemaService. Get and refresh pass the service's text on
 * as JsonText, with no parsing here, and differ only in the service method they await.
 */
#include "api/schema/schema_call.hpp"
#include "api/schema/schema_commands.hpp"

namespace korvanest::api {

using namespace schema_call;

Task<JsonText> schemas_get(CommandCall& call) {
  auto cache = schema_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  auto text = co_await cache->get_text_for_database(std::move(connection_id), std::move(database));
  // The text is copied out of what the service handed back, so the answer owns its own.
  co_return JsonText{*text};
}

Task<JsonText> schemas_refresh(CommandCall& call) {
  auto cache = schema_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  auto text = co_await cache->refresh_text_for_database(std::move(connection_id), std::move(database));
  co_return JsonText{*text};
}

Task<json> schemas_clear_cache(CommandCall& call) {
  auto cache = schema_service(call);
  // Both arguments may be missing and are passed on as empty optionals; how far the clearing
  // reaches is decided by the service.
  auto connection_id = call.optional_arg<std::string>("connectionId");
  auto database = call.optional_arg<std::string>("database");
  co_await cache->clear_cache(std::move(connection_id), std::move(database));
  co_return nullptr;
}

}  // namespace korvanest::api
