// Owning handle for a libssh key and the conversions the tunnel needs.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvanest::ssh {

struct SshKeyDeleter {
  void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

// A public key from its SSH wire encoding; null when it does not decode.
SshKey public_key_from_blob(std::string_view blob);

// The SSH wire encoding of a (public or private) key's public half.
std::optional<std::string> public_key_blob(ssh_key key);

// Key equality as libssh defines it for public keys.
bool same_public_key(ssh_key a, ssh_key b);

}  // namespace korvanest::ssh
