/*
 * Turns command calls about live connections into calls on the shared LifecycleService and shapes
 * what comes back as JSON. Each handler takes its own shared pointer to the service, reads its
 * arguments by key, then either awaits the service's task or, for the plain lookups and setters,
 * calls it directly. Arguments are read before the service method is called, so an error raised
 * while reading one leaves the connection untouched. Commands with nothing to report answer null
 * and the two tests answer true. No exception is caught here; a failure goes on to whoever awaits
 * the handler.
 */
#include "api/connection_lifecycle.hpp"

#include "api/connection_args.hpp"
#include "domain/connection/connection_config.hpp"
#include "services/backup_restore/run_records.hpp"
#include "services/lifecycle/lifecycle_service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

using services::lifecycle::LifecycleService;

// Every awaited task is named first: GCC 12 corrupts temporaries that live
// across a co_await.

std::shared_ptr<LifecycleService> lifecycle(const CommandCall& call) { return call.services()->lifecycle_service; }

// The key is a parameter because the two test commands name the record differently:
// connections_test reads it from "request", connections_test_config from "data".
domain::connection::TestConnectionRequest request_arg(const CommandCall& call, std::string_view key) {
  return read_record_arg(call, key,
                         [](const json& v) { return domain::connection::deserialize_test_connection_request(v); });
}

}  // namespace

// The password may be absent; it then reaches the service as an empty optional, which is not the
// same as an empty string. The local shared pointer stays in the coroutine frame, so the service
// outlives the wait.
Task<json> connections_connect(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("id");
  auto password = call.optional_arg<std::string>("password");
  auto connecting = service->connect(std::move(id), std::move(password));
  co_await std::move(connecting);
  co_return json(nullptr);
}

Task<json> connections_activate(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("id");
  auto activating = service->activate(std::move(id));
  co_await std::move(activating);
  co_return json(nullptr);
}

Task<json> connections_deactivate(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("id");
  auto deactivating = service->deactivate(std::move(id));
  co_await std::move(deactivating);
  co_return json(nullptr);
}

Task<json> connections_disconnect(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("id");
  auto closing = service->disconnect(std::move(id));
  co_await std::move(closing);
  co_return json(nullptr);
}

Task<json> connections_set_runtime_password(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("id");
  auto password = call.optional_arg<std::string>("password");
  // A plain call with no task to await, so the password has been handed over by the time null is
  // answered. An absent password is passed on as an empty optional.
  service->set_runtime_password(id, std::move(password));
  co_return json(nullptr);
}

Task<json> connections_is_healthy(CommandCall& call) {
  auto service = lifecycle(call);
  const std::string id = call.string_arg("connectionId");
  co_return json(service->is_healthy(id));
}

Task<json> connections_runtime_state(CommandCall& call) {
  auto service = lifecycle(call);
  const std::string id = call.string_arg("connectionId");
  co_return json(service->runtime_state(id));
}

Task<json> connections_list_runtime_info(CommandCall& call) {
  auto service = lifecycle(call);
  co_return service->list_runtime_info();
}

Task<json> connections_runtime_info(CommandCall& call) {
  auto service = lifecycle(call);
  const std::string id = call.string_arg("connectionId");
  co_return service->runtime_info(id);
}

Task<json> connections_server_version(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("connectionId");
  auto probing = service->server_version(std::move(id));
  // An empty optional becomes null in the answer, so the caller can tell "no version" from a
  // version that is an empty string.
  const std::optional<std::string> version = co_await std::move(probing);
  co_return version ? json(*version) : json(nullptr);
}

Task<json> connections_server_version_info(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("connectionId");
  auto probing = service->server_version_info(std::move(id));
  const auto info = co_await std::move(probing);
  // Null for the whole answer means there was no version info at all; an object whose "major" is
  // null means the text was there but no major version came out of it.
  if (!info) co_return nullptr;
  json out = json::object();
  out["version"] = info->text;
  // Both the text and the number go in, and the result is optional: without a major version the
  // answer still carries "version".
  const auto major = services::backup_restore::server_major_version(info->text, info->number);
  out["major"] = major ? json(*major) : json(nullptr);
  co_return out;
}

// Unlike mode, the protocol and cipher are turned from empty strings into null. With encrypted
// false and both strings empty, the answer holds the mode, "encrypted": false, "protocol": null
// and "cipher": null. No TLS state at all answers null instead of an object.
Task<json> connections_tls_info(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("connectionId");
  auto reading = service->tls_info(std::move(id));
  const std::optional<domain::ports::TlsState> tls = co_await std::move(reading);
  if (!tls) co_return nullptr;
  json out = json::object();
  out["mode"] = tls->mode;
  out["encrypted"] = tls->encrypted;
  out["protocol"] = tls->protocol.empty() ? json(nullptr) : json(tls->protocol);
  out["cipher"] = tls->cipher.empty() ? json(nullptr) : json(tls->cipher);
  co_return out;
}

Task<json> connections_current_database(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("connectionId");
  auto reading = service->current_database(std::move(id));
  // The service gives a plain string here, not an optional, so an empty name goes out as "" and
  // not as null.
  std::string name = co_await std::move(reading);
  co_return json(std::move(name));
}

Task<json> connections_switch_database(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  auto switching = service->switch_database(std::move(id), std::move(database));
  co_await std::move(switching);
  co_return json(nullptr);
}

Task<json> connections_reconnect(CommandCall& call) {
  auto service = lifecycle(call);
  std::string id = call.string_arg("id");
  auto reconnecting = service->reconnect(std::move(id));
  co_await std::move(reconnecting);
  co_return json(nullptr);
}

// True is the only value this returns: a test that fails has to come out of the co_await as an
// exception. The optional testId is the key connections_cancel_test also takes, so a test started
// without one gives the caller no id to cancel by.
Task<json> connections_test(CommandCall& call) {
  auto service = lifecycle(call);
  auto request = request_arg(call, "request");
  auto test_id = call.optional_arg<std::string>("testId");
  auto testing = service->test(std::move(request), std::move(test_id));
  co_await std::move(testing);
  co_return json(true);
}

// Differs from connections_test in the service method it calls and in the optional connectionId it
// passes along; when that is absent the service receives an empty optional and decides what to do.
Task<json> connections_test_config(CommandCall& call) {
  auto service = lifecycle(call);
  auto request = request_arg(call, "data");
  auto test_id = call.optional_arg<std::string>("testId");
  auto connection_id = call.optional_arg<std::string>("connectionId");
  auto testing = service->test_with_stored_secrets(std::move(request), std::move(test_id), std::move(connection_id));
  co_await std::move(testing);
  co_return json(true);
}

Task<json> connections_cancel_test(CommandCall& call) {
  auto service = lifecycle(call);
  std::string test_id = call.string_arg("testId");
  auto cancelling = service->cancel_test(std::move(test_id));
  co_await std::move(cancelling);
  co_return json(nullptr);
}

Task<json> ssh_host_key_respond(CommandCall& call) {
  auto service = lifecycle(call);
  const std::string request_id = call.string_arg("requestId");
  // Read without a fallback, so no answer is made up here: false is passed on to the service just
  // as true is.
  const bool trusted = call.arg<bool>("trusted");
  service->respond_host_key(request_id, trusted);
  co_return json(nullptr);
}

}  // namespace korvanest::api
