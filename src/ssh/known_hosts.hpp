// The user's OpenSSH known-hosts file, read and appended by our own rules:
// plain and hashed ("|1|salt|hash") host patterns compared exactly with the
// host label, no wildcards or negation, "@cert-authority" lines never match.
// A key on a "@revoked" line is revoked for every host, whatever the line's
// host patterns say. The file is read afresh on every lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/ssh_key.hpp"

namespace korvanest::ssh {

// The host as written for port 22, "[host]:port" for any other port.
std::string known_host_label(std::string_view host, std::uint16_t port);

// "$HOME/.ssh/known_hosts" (HOME set and not empty), else under the home
// folder of the password database; nullopt when neither gives a folder.
std::optional<std::filesystem::path> known_hosts_file();

struct RecordedHostKey {
  std::size_t line = 0;  // 1-based
  SshKey key;
};

struct KnownHostsLookup {
  std::vector<RecordedHostKey> keys;  // in file order
  std::vector<RecordedHostKey> revoked;  // "@revoked" keys, for any host
  std::optional<std::string> error;   // set when the file could not be trusted as read
};

// Keys recorded for the label. A missing or unopenable file gives no keys;
// a read error, a line that is not UTF-8 or an undecodable key on a matching
// line gives an error (and no keys).
KnownHostsLookup lookup_known_host_keys(std::string_view host, std::uint16_t port);
KnownHostsLookup lookup_known_host_keys_in(const std::filesystem::path& file, std::string_view label);

// One host pattern of field 1 against the label (hashed or byte-exact).
bool host_pattern_matches(std::string_view pattern, std::string_view label);

// Appends "label type base64\n" (plain label, no comment), creating ".ssh"
// 0700 and the file 0600 when missing. Failures are swallowed.
void append_known_host(std::string_view host, std::uint16_t port, std::string_view key_blob);
bool append_known_host_to(const std::filesystem::path& file, std::string_view label, std::string_view key_blob);

}  // namespace korvanest::ssh
