// Self-update: asks the maker's update endpoint for a newer version,
// downloads the package (the new executable), verifies its minisign
// signature against the built-in public key before anything is written, and
// replaces the running executable atomically.
//
// The endpoint answers 204 when the version is current, or 200 with
// {"version", "date", "body", "package_url", "signature"}: `signature` is the
// Base64 text of the package's minisign signature file. Both signature
// forms are accepted: Ed25519 over the package ("Ed") and over its BLAKE2b-512
// digest ("ED"); the trusted comment's global signature is checked too.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::shell::plugins::updater {

struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UpdaterSettings {
  // With the placeholders {{target}}, {{arch}} and {{current_version}}.
  std::string endpoint;
  // The Base64 text of a minisign public-key file; empty: no updates.
  std::string pubkey;
  std::string current_version = "0.10.0";
  std::string target = "linux";
  std::string arch;  // the machine's; filled in when empty
  // The executable to replace; the running one when empty.
  std::filesystem::path executable;
  // Hosts a package may come from (https); an http loopback origin when the
  // endpoint itself is the loopback test override.
  std::vector<std::string> package_hosts;
};

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string date;
  std::string body;
  std::string package_url;
  std::string signature;
  json raw;
};

// The endpoint with its placeholders filled (written plainly or percent-encoded).
std::string endpoint_url(const UpdaterSettings& settings);
// The machine's architecture as the endpoint names it ("x86_64", "aarch64").
std::string machine_arch();

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};
// From the Base64 text of a public-key file, the file's text, or its key line.
MinisignKey parse_public_key(std::string_view text);
// Throws UpdateError unless `signature` (a signature file's text, or its
// Base64) signs `data` with `key`.
void verify_signature(const MinisignKey& key, std::string_view signature, std::string_view data);

// Whether a package may be downloaded from `url`.
bool package_url_allowed(std::string_view url, const UpdaterSettings& settings);
// The maker's API and web hosts, or the loopback override's origin.
std::vector<std::string> default_package_hosts();
// The running executable.
std::filesystem::path running_executable();

// None when the version is current. Throws UpdateError.
Task<std::optional<UpdateOffer>> check(UpdaterSettings settings);
// Downloads, verifies, then replaces the executable. Throws UpdateError;
// the executable is unchanged on every failure.
Task<void> download_and_install(UpdaterSettings settings, UpdateOffer offer);
// Verifies `package` and writes it over `executable` (beside it, fsync,
// rename). Throws UpdateError.
void install_package(const UpdaterSettings& settings, const std::filesystem::path& executable,
                     std::string_view package, std::string_view signature);

}  // namespace korvanest::shell::plugins::updater
