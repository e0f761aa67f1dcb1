/*
 * Turns each Docker step of a backup or restore into one blocking run of the docker program.
 * Finding a container starts from an explicit name or else from a `docker ps` listing, and either
 * way the name passes the same character check before it is returned. That name then feeds
 * docker_exec, docker_remove or docker_container_path, whose result serves as one side of
 * docker_cp. Lookups and exec calls report failure as none or false, while the path and copy
 * functions throw with the error code the caller chose. No state is kept between calls.
 */
#include "providers/backup_restore/docker_ops.hpp"

#include <chrono>

#include "providers/backup_restore/clients/engine_support.hpp"
#include "providers/backup_restore/utils/process_runner.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::backup_restore {
namespace {

// Applies to the `docker ps` listing; the exec and cp requests set no limit here, as a copy can
// take as long as the file needs.
constexpr auto kListingLimit = std::chrono::seconds(3);
constexpr const char* kDocker = "docker";

ToolRunRequest docker_request(std::vector<std::string> arguments) {
  ToolRunRequest req;
  req.program = kDocker;
  req.arguments = std::move(arguments);
  return req;
}

bool name_char(char c, bool first) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '_' || c == '.' || c == '-'));
}

// The runner says "Failed to start process 'docker': <text>"; keep the text.
std::string system_error_text(const std::string& message) {
  // The +3 steps over the quote, colon and space that were searched for. A message without them is
  // returned whole.
  auto at = message.find("': ");
  return at == std::string::npos ? message : message.substr(at + 3);
}

}  // namespace

bool is_local_host(std::string_view host) {
  return host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0";
}

// The stricter rule for the first character keeps out names such as -u, which docker would read as
// an option. web_1 passes, _web does not.
bool is_valid_container_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!name_char(name[i], i == 0)) return false;
  }
  return true;
}

std::optional<std::string> container_publishing_port(std::string_view listing, std::uint16_t port) {
  const std::string pattern = ":" + std::to_string(port) + "->";
  std::vector<std::string> candidates;
  std::size_t pos = 0;
  while (pos <= listing.size()) {
    auto nl = listing.find('\n', pos);
    std::string_view line = listing.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After a last line without a newline, pos moves past the end to stop the loop. A trailing
    // newline yields one more empty line, which is skipped for having no tab.
    pos = nl == std::string_view::npos ? listing.size() + 1 : nl + 1;
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view ports = line.substr(tab + 1);
    if (ports.empty() || ports.find(pattern) == std::string_view::npos) continue;
    std::string name = trim_copy(line.substr(0, tab));
    bool seen = false;
    for (const auto& c : candidates) seen = seen || c == name;
    if (!seen) candidates.push_back(std::move(name));
  }
  // With several containers on the port there is no telling which is the server, so none is
  // chosen.
  if (candidates.size() != 1) return std::nullopt;
  // A listed name that Docker could not have made is not passed on either.
  if (!is_valid_container_name(candidates.front())) return std::nullopt;
  return candidates.front();
}

std::optional<std::string> docker_find_container_by_port(const std::optional<std::string>& explicit_name,
                                                         bool prefer_explicit, bool auto_detect,
                                                         const std::string& host, std::uint16_t port) {
  if (prefer_explicit && explicit_name) {
    std::string name = trim_copy(*explicit_name);
    // A blank name falls through to detection, but an invalid one ends the search, so a mistyped
    // name does not silently select another container.
    if (!name.empty()) {
      if (!is_valid_container_name(name)) return std::nullopt;
      return name;
    }
  }
  // The listing covers containers known to the local docker client, so for a remote host a match
  // on the port would say nothing about that server.
  if (!auto_detect || !is_local_host(host)) return std::nullopt;
  auto req = docker_request({"ps", "--format", "{{.Names}}\t{{.Ports}}"});
  req.time_limit = kListingLimit;
  try {
    auto out = run_tool_process_blocking(req);
    if (out.timed_out || out.exit_code != 0) return std::nullopt;
    return container_publishing_port(out.stdout_text, port);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Each element of command is passed as its own argument and docker exec adds no shell, so spaces
// and wildcards in a path stay literal.
bool docker_exec(const std::string& container, const std::vector<std::string>& command) {
  if (!is_valid_container_name(container) || command.empty()) return false;
  std::vector<std::string> args = {"exec", "-u", "0", container};
  args.insert(args.end(), command.begin(), command.end());
  try {
    return run_tool_process_blocking(docker_request(std::move(args))).exit_code == 0;
  } catch (const AppError&) {
    return false;
  }
}

// The -- lets a path that starts with a dash be taken as a file. With -f a path that is already
// gone still counts as success.
bool docker_remove(const std::string& container, const std::string& path, bool recursive) {
  if (path.empty()) return false;
  return docker_exec(container, {"rm", recursive ? "-rf" : "-f", "--", path});
}

std::string docker_container_path(const std::string& container, const std::string& path, ErrorCode code) {
  if (!is_valid_container_name(container)) {
    throw AppError(code, redact_secrets("Not a usable Docker container name: " + container));
  }
  return container + ":" + path;
}

void docker_cp(const std::string& source, const std::string& destination, ErrorCode code) {
  for (const auto* arg : {&source, &destination}) {
    if (arg->empty() || arg->front() == '-') {
      throw AppError(code, redact_secrets("`docker cp` refused a path starting with '-' or empty: " + *arg));
    }
  }
  // The exit code is tested outside the try block; thrown inside it, that error would be caught
  // below and reworded as a failure to start docker.
  ToolRunOutput out;
  try {
    out = run_tool_process_blocking(docker_request({"cp", source, destination}));
  } catch (const AppError& e) {
    throw AppError(code, redact_secrets("Failed to run `docker cp`: " + system_error_text(e.message())));
  }
  if (out.exit_code != 0) {
    throw AppError(code, redact_secrets("`docker cp` failed: " + trim_copy(out.stderr_text)));
  }
}

}  // namespace korvanest::providers::backup_restore
