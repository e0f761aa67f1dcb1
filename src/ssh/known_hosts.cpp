#include "ssh/known_hosts.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ssh/ssh_codec.hpp"
#include "support/os_error.hpp"

namespace korvanest::ssh {
namespace {

constexpr std::string_view kHashedPrefix = "|1|";

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool any_pattern_matches(std::string_view patterns, std::string_view label) {
  for (auto pattern : split(patterns, ',')) {
    if (host_pattern_matches(pattern, label)) return true;
  }
  return false;
}

// Outcome of one line: skipped, matched with a key, or an error.
struct LineResult {
  std::optional<SshKey> key;
  std::optional<std::string> error;
  bool revoked = false;
};

constexpr std::string_view kRevokedMarker = "@revoked";

LineResult examine_line(std::string_view line, std::size_t number, std::string_view label) {
  if (!is_valid_utf8(line)) return {std::nullopt, "line " + std::to_string(number) + " is not valid UTF-8"};
  if (!line.empty() && line.front() == '#') return {};
  const auto fields = split(line, ' ');
  if (fields.size() >= 4 && fields[0] == kRevokedMarker) {
    // A revocation that does not decode might be the one that matters.
    auto blob = base64_decode(fields[3], true);
    SshKey key = blob ? public_key_from_blob(*blob) : nullptr;
    if (!key) return {std::nullopt, "the revoked key on line " + std::to_string(number) + " does not decode"};
    return {std::move(key), std::nullopt, true};
  }
  if (fields.size() < 3) return {};
  if (!any_pattern_matches(fields[0], label)) return {};
  auto blob = base64_decode(fields[2], true);
  SshKey key = blob ? public_key_from_blob(*blob) : nullptr;
  if (!key) return {std::nullopt, "the key on line " + std::to_string(number) + " does not decode"};
  return {std::move(key), std::nullopt};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string known_host_label(std::string_view host, std::uint16_t port) {
  std::string label;
  if (port == 22) return label.assign(host);
  label.reserve(host.size() + 8);
  label += '[';
  label.append(host);
  label += "]:";
  label += std::to_string(port);
  return label;
}

std::optional<std::filesystem::path> known_hosts_file() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".ssh" / "known_hosts";
}

bool host_pattern_matches(std::string_view pattern, std::string_view label) {
  if (pattern.empty()) return false;
  if (pattern.substr(0, kHashedPrefix.size()) != kHashedPrefix) return pattern == label;
  const auto body = pattern.substr(kHashedPrefix.size());
  const std::size_t bar = body.find('|');
  if (bar == std::string_view::npos) return false;
  const auto salt = base64_decode(body.substr(0, bar));
  const auto digest = base64_decode(body.substr(bar + 1));
  if (!salt || !digest) return false;
  return constant_time_equal(hmac_sha1(*salt, label), *digest);
}

KnownHostsLookup lookup_known_host_keys(std::string_view host, std::uint16_t port) {
  auto file = known_hosts_file();
  // Without a home folder there is no known-hosts file: nothing is recorded.
  if (!file) return {};
  return lookup_known_host_keys_in(*file, known_host_label(host, port));
}

KnownHostsLookup lookup_known_host_keys_in(const std::filesystem::path& file, std::string_view label) {
  KnownHostsLookup result;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  std::string pending;
  std::size_t number = 0;
  char buf[8192];
  auto take_line = [&](std::string_view line) {
    LineResult r = examine_line(line, ++number, label);
    if (r.error) {
      result.error = std::move(r.error);
      return false;
    }
    if (r.key) (r.revoked ? result.revoked : result.keys).push_back({number, std::move(*r.key)});
    return true;
  };
  bool ok = true;
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = "reading " + file.string() + " failed: " + os_error_text(errno);
      break;
    }
    if (n == 0) {
      if (!pending.empty()) ok = take_line(pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t pos; ok && (pos = pending.find('\n', start)) != std::string::npos; start = pos + 1) {
      ok = take_line(std::string_view(pending).substr(start, pos - start));
    }
    pending.erase(0, start);
  }
  ::close(fd);
  if (result.error) {
    result.keys.clear();
    result.revoked.clear();
  }
  return result;
}

bool append_known_host_to(const std::filesystem::path& file, std::string_view label, std::string_view key_blob) {
  const auto type = key_blob_type(key_blob);
  if (!type) return false;
  // Private from the start: created 0700 and 0600, not loosened by the umask.
  std::error_code ec;
  const auto folder = file.parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) {
      ::close(fd);
      return false;
    }
    if (last != '\n') text += '\n';
  }
  text.append(label);
  text += ' ';
  text += *type;
  text += ' ';
  text += base64_encode(key_blob);
  text += '\n';
  const bool ok = write_all(fd, text);
  return ::close(fd) == 0 && ok;
}

void append_known_host(std::string_view host, std::uint16_t port, std::string_view key_blob) {
  if (auto file = known_hosts_file()) (void)append_known_host_to(*file, known_host_label(host, port), key_blob);
}

}  // namespace korvanest::ssh
