// The commands of the live side of saved connections: connect, activate,
// deactivate, disconnect, runtime passwords, runtime state, database
// switching, reconnection, the server version, connection tests and the SSH
// host-key answer. Thin: each reads its arguments and calls the lifecycle.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> connections_connect(CommandCall& call);
Task<json> connections_activate(CommandCall& call);
Task<json> connections_disconnect(CommandCall& call);
Task<json> connections_set_runtime_password(CommandCall& call);

Task<json> connections_is_healthy(CommandCall& call);
Task<json> connections_runtime_state(CommandCall& call);
Task<json> connections_list_runtime_info(CommandCall& call);
Task<json> connections_runtime_info(CommandCall& call);

Task<json> connections_server_version(CommandCall& call);
// {version, major} of the same probe; major from the server's version number where it reports one.
Task<json> connections_server_version_info(CommandCall& call);
// {mode, encrypted, protocol, cipher} of the live connection, or null.
Task<json> connections_tls_info(CommandCall& call);
Task<json> connections_current_database(CommandCall& call);
Task<json> connections_switch_database(CommandCall& call);
Task<json> connections_reconnect(CommandCall& call);
Task<json> connections_deactivate(CommandCall& call);

Task<json> connections_test(CommandCall& call);
Task<json> connections_test_config(CommandCall& call);
Task<json> connections_cancel_test(CommandCall& call);

Task<json> ssh_host_key_respond(CommandCall& call);

}  // namespace korvanest::api
