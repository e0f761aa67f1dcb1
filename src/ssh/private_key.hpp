// Decoding of private key text: OpenSSH and PEM forms through libssh, PuTTY
// key files (versions 2 and 3) through our own reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ssh/ssh_key.hpp"

namespace korvanest::ssh {

struct DecodedKey {
  SshKey key;         // null on failure
  std::string error;  // why it failed
};

// `passphrase` is used whenever present, also when empty.
DecodedKey decode_private_key(std::string_view text, const std::optional<std::string>& passphrase);

// A PuTTY key file converted to an unencrypted OpenSSH key text; nullopt
// with `error` set when the file does not decode or the passphrase is wrong.
std::optional<std::string> putty_key_to_openssh(std::string_view text, const std::optional<std::string>& passphrase,
                                                std::string& error);

}  // namespace korvanest::ssh
