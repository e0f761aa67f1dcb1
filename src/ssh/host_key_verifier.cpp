#include "ssh/host_key_verifier.hpp"

#include "ssh/ssh_codec.hpp"

namespace korvanest::ssh {
namespace {

std::string host_port(const SshTunnelHandler& handler) {
  return handler.ssh_host + ":" + std::to_string(handler.ssh_port);
}

}  // namespace

HostKeyStatus classify_host_key(const std::vector<RecordedHostKey>& recorded, ssh_key server_key) {
  const auto server_type = ssh_key_type(server_key);
  bool matched = false;
  for (const auto& entry : recorded) {
    if (ssh_key_type(entry.key.get()) != server_type) continue;
    if (!same_public_key(entry.key.get(), server_key)) return HostKeyStatus::Changed;
    matched = true;
  }
  return matched ? HostKeyStatus::Known : HostKeyStatus::Unknown;
}

Task<bool> verify_ssh_host_key(const SshTunnelHandler& handler, ssh_key server_key) {
  // File work goes to the blocking pool; the session's strand only waits.
  // (Lambdas are named before a co_await: GCC 12 mishandles temporaries there.)
  auto read_file = [host = handler.ssh_host, port = handler.ssh_port] { return lookup_known_host_keys(host, port); };
  auto lookup = co_await run_blocking(std::move(read_file));
  // A file we cannot read as written might hide the recorded key: refuse
  // rather than let the user trust whatever this server shows.
  if (lookup.error) {
    handler.host_key_rejection->store("host key for " + host_port(handler) +
                                      " could not be checked against known_hosts: " + *lookup.error);
    co_return false;
  }
  for (const auto& entry : lookup.revoked) {
    if (same_public_key(entry.key.get(), server_key)) {
      handler.host_key_rejection->store("host key for " + host_port(handler) +
                                        " is marked as revoked in known_hosts");
      co_return false;
    }
  }
  switch (classify_host_key(lookup.keys, server_key)) {
    case HostKeyStatus::Known:
      co_return true;
    case HostKeyStatus::Changed:
      handler.host_key_rejection->store(
          "host key for " + host_port(handler) +
          " does not match the one recorded in known_hosts (possible man-in-the-middle or key rotation)");
      co_return false;
    case HostKeyStatus::Unknown:
      break;
  }
  if (!handler.trust_prompt) {
    handler.host_key_rejection->store("host key for " + host_port(handler) +
                                      " is not in known_hosts and no trust prompt is available");
    co_return false;
  }
  const auto blob = public_key_blob(server_key);
  bool trusted = false;
  if (blob) {
    try {
      trusted = co_await handler.trust_prompt(handler.ssh_host, handler.ssh_port, sha256_fingerprint(*blob));
    } catch (...) {
      trusted = false;  // a prompt that cannot be shown is a refusal
    }
  }
  if (!trusted) {
    handler.host_key_rejection->store("host key for " + host_port(handler) + " was not trusted");
    co_return false;
  }
  // Recording is best effort: the next connection simply asks again.
  auto record = [host = handler.ssh_host, port = handler.ssh_port, key = *blob] { append_known_host(host, port, key); };
  co_await run_blocking(std::move(record));
  co_return true;
}

}  // namespace korvanest::ssh
