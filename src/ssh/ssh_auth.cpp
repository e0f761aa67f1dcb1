#include "ssh/ssh_auth.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "ssh/agent_client.hpp"
#include "ssh/private_key.hpp"
#include "ssh/ssh_codec.hpp"
#include "ssh/ssh_error.hpp"
#include "support/os_error.hpp"

namespace korvanest::ssh {
namespace {

constexpr const char* kRejected = "SSH authentication rejected (check username and credentials)";

// Repeats a non-blocking libssh authentication call until it settles.
template <class Call>
Task<int> settle(SshSession& session, Call call) {
  while (true) {
    const int rc = call();
    if (rc != SSH_AUTH_AGAIN) co_return rc;
    co_await session.wait_socket();
  }
}

void check_outcome(SshSession& session, int rc) {
  if (rc == SSH_AUTH_SUCCESS) return;
  if (rc == SSH_AUTH_ERROR) throw ssh_error(std::string("SSH authentication error: ") + ssh_get_error(session.handle()));
  throw ssh_error(kRejected);
}

// Reads a key file as UTF-8 text; nullopt with `error`.
std::optional<std::string> read_key_file(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = os_error_text(errno);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      ::close(fd);
      wipe(text);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) {
    error = "stream did not contain valid UTF-8";
    wipe(text);
    return std::nullopt;
  }
  return text;
}

Task<DecodedKey> load_configured_key(const SshTunnelOptions& options) {
  const auto passphrase = options.passphrase;
  if (options.private_key_path && !options.private_key_path->empty()) {
    const std::string written = *options.private_key_path;
    auto load = [written, passphrase]() -> DecodedKey {
      std::string error;
      auto text = read_key_file(expand_key_path(written), error);
      if (!text) return {nullptr, error};
      DecodedKey d = decode_private_key(*text, passphrase);
      wipe(*text);
      return d;
    };
    DecodedKey decoded = co_await run_blocking(std::move(load));
    if (!decoded.key) throw ssh_error("Failed to load SSH private key from " + written + ": " + decoded.error);
    co_return decoded;
  }
  if (options.private_key && !options.private_key->empty()) {
    const std::string text = *options.private_key;
    auto decode = [text, passphrase]() { return decode_private_key(text, passphrase); };
    DecodedKey decoded = co_await run_blocking(std::move(decode));
    if (!decoded.key) throw ssh_error("Failed to parse SSH private key: " + decoded.error);
    co_return decoded;
  }
  throw ssh_error("SSH key auth selected but no private key was provided");
}

Task<void> authenticate_password(SshSession& session, const SshTunnelOptions& options) {
  if (!options.password) throw ssh_error("SSH password auth selected but no password was provided");
  auto attempt = [&] {
    return ssh_userauth_password(session.handle(), options.username.c_str(), options.password->c_str());
  };
  const int rc = co_await settle(session, attempt);
  check_outcome(session, rc);
}

Task<void> authenticate_key(SshSession& session, const SshTunnelOptions& options) {
  DecodedKey decoded = co_await load_configured_key(options);
  auto attempt = [&] { return ssh_userauth_publickey(session.handle(), options.username.c_str(), decoded.key.get()); };
  const int rc = co_await settle(session, attempt);
  check_outcome(session, rc);
}

struct AgentListing {
  std::optional<AgentConnection> agent;
  std::size_t identities = 0;
  std::string error;  // the whole message when set
};

Task<void> authenticate_agent(SshSession& session, const SshTunnelOptions& options) {
  auto list = []() {
    AgentListing out;
    std::string error;
    out.agent = AgentConnection::connect(error);
    if (!out.agent) {
      out.error = "No SSH agent available (is SSH_AUTH_SOCK set?): " + error;
      return out;
    }
    auto identities = out.agent->list_identities(error);
    if (!identities) {
      out.error = "Failed to list SSH agent identities: " + error;
      return out;
    }
    out.identities = identities->size();
    return out;
  };
  AgentListing listing = co_await run_blocking(list);
  if (!listing.error.empty()) throw ssh_error(listing.error);
  if (listing.identities == 0) throw ssh_error("SSH agent has no identities loaded");

  // libssh tries the agent's identities in the agent's order and signs
  // through the connection we hand it (it owns the duplicate).
  const int fd = listing.agent->duplicate();
  if (fd < 0) throw ssh_error("SSH agent authentication error: " + os_error_text(errno));
  ssh_set_agent_socket(session.handle(), fd);
  auto attempt = [&] { return ssh_userauth_agent(session.handle(), options.username.c_str()); };
  const int rc = co_await settle(session, attempt);
  if (rc == SSH_AUTH_SUCCESS) co_return;
  if (rc == SSH_AUTH_ERROR) {
    throw ssh_error(std::string("SSH agent authentication error: ") + ssh_get_error(session.handle()));
  }
  throw ssh_error("SSH agent authentication rejected (no identity accepted)");
}

}  // namespace

std::string expand_key_path(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return path;
  return (std::filesystem::path(home) / path.substr(2)).string();
}

Task<void> authenticate_ssh(SshSession& session, const SshTunnelOptions& options) {
  switch (options.auth_method) {
    case TunnelAuthMethod::Password:
      co_await authenticate_password(session, options);
      break;
    case TunnelAuthMethod::PrivateKey:
      co_await authenticate_key(session, options);
      break;
    case TunnelAuthMethod::Agent:
      co_await authenticate_agent(session, options);
      break;
  }
}

}  // namespace korvanest::ssh
