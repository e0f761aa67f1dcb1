// User authentication of a connected tunnel session by the one configured
// method (password, private key, agent); no fallback between methods.
#pragma once

#include "ssh/ssh_session.hpp"
#include "ssh/ssh_tunnel_options.hpp"
#include "support/runtime.hpp"

namespace korvanest::ssh {

// Runs on the session's strand with exclusive use of the session. Throws
// AppError SSH_001 on failure. `session` and `options` must outlive the task.
Task<void> authenticate_ssh(SshSession& session, const SshTunnelOptions& options);

// "~/" at the start becomes HOME (or, unset, USERPROFILE); anything else is
// used as written.
std::string expand_key_path(const std::string& path);

}  // namespace korvanest::ssh
