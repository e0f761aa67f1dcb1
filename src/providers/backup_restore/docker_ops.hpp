// The Docker command-line client, used where a database server keeps its
// backup files inside a local container: find the container that publishes
// the server's port, run a command in it as root, copy files in and out.
//
// "docker" is started by name, so the program's PATH decides which client
// runs. Container names reach docker's argument vector only when they match
// [A-Za-z0-9][A-Za-z0-9_.-]* (Docker's own rule for names); anything else is
// treated as no container. Every call here blocks: engines call them from
// their job on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.hpp"

namespace korvanest::providers::backup_restore {

// "localhost", "127.0.0.1", "::1", "0.0.0.0" or "", compared exactly.
bool is_local_host(std::string_view host);

// A name Docker could have given a container, safe to pass as one argument.
bool is_valid_container_name(std::string_view name);

// The container to use for a server at host:port.
// - prefer_explicit and a non-blank explicit_name: that name (trimmed), or
//   none when it is not a valid container name;
// - otherwise, with auto_detect, a local host and `docker ps` answering
//   within 3 s: the one container publishing ":<port>->" (none when no
//   container or several different ones publish it).
// Never fails; a remote host runs no docker at all.
std::optional<std::string> docker_find_container_by_port(const std::optional<std::string>& explicit_name,
                                                         bool prefer_explicit, bool auto_detect,
                                                         const std::string& host, std::uint16_t port);

// The one container a listing of `docker ps --format '{{.Names}}\t{{.Ports}}'`
// shows publishing `port` (lines without a tab or without ports skipped;
// one name on several lines counts once). Exposed for tests of the rules.
std::optional<std::string> container_publishing_port(std::string_view listing, std::uint16_t port);

// `docker exec -u 0 <container> <command...>`, awaited; its outcome and
// output are ignored (clean-up and permission changes). An invalid
// container name runs nothing. Answers whether docker ran and exited 0, for
// callers that want to log it.
bool docker_exec(const std::string& container, const std::vector<std::string>& command);

// `docker exec -u 0 <container> rm -f -- <path>` (rm -rf when `recursive`).
bool docker_remove(const std::string& container, const std::string& path, bool recursive = false);

// "<container>:<path>", the form docker cp reads as a path in a container.
// Throws AppError `code` for an invalid container name.
std::string docker_container_path(const std::string& container, const std::string& path,
                                  ErrorCode code);

// `docker cp <source> <destination>`. Throws AppError `code`:
// "Failed to run `docker cp`: <system error>" when docker cannot be started,
// "`docker cp` failed: <trimmed stderr>" on a non-zero exit. An argument
// starting with "-" is refused (it would be read as an option).
void docker_cp(const std::string& source, const std::string& destination, ErrorCode code);

}  // namespace korvanest::providers::backup_restore
