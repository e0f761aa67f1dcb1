/*
 * Finds, fetches and installs a newer build of the program. check fills in the endpoint address,
 * reads the JSON answer and drops the offer when the running version is the same or later.
 * download_and_install takes an offer, compares the package address with the allowed hosts,
 * collects the package in memory and passes it to install_package, which verifies the signature,
 * writes a temporary file beside the executable and renames it into place. Settings and offer are
 * handed from step to step, and refusals are thrown as UpdateError.
 */
#include "shell/plugins/updater_core.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "providers/ai/http/http_client.hpp"
#include "support/base64.hpp"
#include "support/install_location.hpp"
#include "support/maker_service.hpp"
#include "support/strict_json.hpp"

namespace korvanest::shell::plugins::updater {

namespace http = providers::ai::http;

namespace {

constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;

// Continues after the inserted text, so a value that itself contains the placeholder is not
// expanded again. The searched text must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// Accepts LF and CRLF endings. Empty lines in the middle are kept, so callers can rely on line
// positions, while a final newline adds no extra line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// Turns the decoder's invalid_argument into an UpdateError that names the faulty item.
std::string decode_b64(std::string_view text, const char* what) {
  try {
    return base64_decode(text);
  } catch (const std::invalid_argument&) {
    throw UpdateError(std::string("invalid ") + what);
  }
}

// The version's numeric core and pre-release part.
struct Version {
  std::vector<std::uint64_t> numbers;
  std::string pre;
};

// Reads an optional "v", dotted numbers, a pre-release after "-" and a build part after "+", which
// is dropped. "v1.2-rc1+7" gives the numbers 1, 2, 0 and the pre-release "rc1".
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  // The build part is cut first, because it may contain a "-" that would otherwise be taken for
  // the start of a pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) text = text.substr(0, plus);
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Eighteen digits always fit in 64 bits, so the sum below cannot overflow. An empty part, as
    // in "1..2", makes the whole version invalid.
    if (part.empty() || part.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (v.numbers.size() < 3) v.numbers.push_back(0);
  return v;
}

bool newer(const Version& a, const Version& b) {
  if (a.numbers != b.numbers) return a.numbers > b.numbers;
  // With equal numbers, a release is newer than its own pre-releases: 1.2.0 comes after 1.2.0-rc1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty();
  return a.pre > b.pre;
}

// Returns scheme, host and any port. The search for the end starts behind "://", so those slashes
// do not end the origin, and text without a scheme gives an empty result.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, end));
}

}  // namespace

std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "arm64") m = "aarch64";
  return m;
}

std::string endpoint_url(const UpdaterSettings& s) {
  std::string url = s.endpoint;
  const std::string arch = s.arch.empty() ? machine_arch() : s.arch;
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"target", s.target}, {"arch", arch}, {"current_version", s.current_version}}) {
    replace_all(url, "{{" + name + "}}", value);
    // Both hex cases are valid percent-encoding and the search is case-sensitive, so each spelling
    // needs its own pass.
    replace_all(url, "%7B%7B" + name + "%7D%7D", value);
    replace_all(url, "%7b%7b" + name + "%7d%7d", value);
  }
  return url;
}

MinisignKey parse_public_key(std::string_view text) {
  std::string file(text);
  // The bytes "Ed" that open a key encode to "RW" in Base64. A single line that starts otherwise
  // is therefore taken as the encoded form of the whole file.
  if (file.find('\n') == std::string::npos && file.rfind("RW", 0) != 0) file = decode_b64(file, "update public key");
  const auto lines = lines_of(file);
  std::string key_line;
  for (const auto& line : lines) {
    if (!line.empty() && line.rfind("untrusted comment:", 0) != 0) {
      key_line = line;
      break;
    }
  }
  const std::string raw = decode_b64(key_line, "update public key");
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which gives
  // the offsets 2 and 10 below.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') throw UpdateError("invalid update public key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.public_key.data(), raw.data() + 10, 32);
  return key;
}

// Makes two checks with the same key: one over the package or its digest, and one that ties the
// trusted comment to that first signature.
void verify_signature(const MinisignKey& key, std::string_view signature, std::string_view data) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw UpdateError("the signature check is not available");
  std::string file(signature);
  if (file.find('\n') == std::string::npos) file = decode_b64(file, "update signature");
  const auto lines = lines_of(file);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0) {
    throw UpdateError("invalid update signature");
  }
  const std::string sig = decode_b64(lines[1], "update signature");
  const std::string global = decode_b64(lines[3], "update signature");
  // The first signature holds 2 algorithm bytes, 8 key id bytes and 64 signature bytes, 74 in all;
  // the global one is a bare 64-byte signature.
  if (sig.size() != 74 || global.size() != 64) throw UpdateError("invalid update signature");
  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd')) throw UpdateError("unsupported update signature algorithm");
  // Comparing ids first gives a clearer message for a different key; a matching id proves nothing
  // until the signatures below are checked.
  if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0) {
    throw UpdateError("the update is signed with another key");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  int rc;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.public_key.data());
  } else {
    rc = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.public_key.data());
  }
  if (rc != 0) throw UpdateError("the update's signature does not match its contents");
  const std::string trusted = lines[2].substr(std::strlen("trusted comment: "));
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix, so a changed comment fails even when the package matches.
  std::string signed_global(sig.data() + 10, 64);
  signed_global += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_global.data()), signed_global.size(),
                                  key.public_key.data()) != 0) {
    throw UpdateError("the update signature's trusted comment does not match");
  }
}

bool package_url_allowed(std::string_view url, const UpdaterSettings& settings) {
  // An "@" could put user information before the real host, and URL parsers differ on backslashes
  // and white space, so such addresses are refused before the origin is compared.
  if (url.find_first_of(" \t\r\n\\@") != std::string_view::npos) return false;
  const std::string origin = origin_of(url);
  if (origin.empty()) return false;
  // Entries must match the whole origin exactly. A subdomain or an added port does not match, and
  // an empty list allows nothing.
  for (const auto& host : settings.package_hosts) {
    if (host.rfind("http://", 0) == 0 || host.rfind("https://", 0) == 0) {
      if (origin == host) return true;  // a whole origin (the loopback override)
    } else if (origin == "https://" + host) {
      return true;
    }
  }
  return false;
}

// The loopback origin keeps its scheme and the normal API host loses it, which are the two entry
// forms that package_url_allowed tells apart.
std::vector<std::string> default_package_hosts() {
  if (maker_api_is_loopback_override()) return {origin_of(maker_api_base_url())};
  std::string api = maker_api_base_url();
  if (api.rfind("https://", 0) == 0) api = api.substr(8);
  return {api, std::string(maker_web_host())};
}

std::filesystem::path running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw UpdateError("cannot find the running program: " + ec.message());
  return p;
}

// Takes the settings by value, so the coroutine has its own copy while it is suspended on the
// network.
Task<std::optional<UpdateOffer>> check(UpdaterSettings settings) {
  const std::string url = endpoint_url(settings);
  // Tested after the placeholders are filled in, so it judges the address that is really
  // requested. Plain http passes only for loopback.
  if (url.rfind("https://", 0) != 0 && !is_loopback_http_url(url)) {
    throw UpdateError("the update endpoint must use https");
  }
  http::HttpClient client(http::HttpTimeouts{std::chrono::seconds(10), std::chrono::seconds(30), {}});
  std::string body;
  try {
    auto response = co_await client.send(http::HttpRequest(http::Method::Get, url));
    if (response.status() == 204) co_return std::nullopt;
    if (response.status() != 200) {
      throw UpdateError("the update server answered " + http::status_text(response.status()));
    }
    body = co_await response.read_bytes();
  } catch (const http::HttpFailure& e) {
    throw UpdateError(e.what());
  }
  UpdateOffer offer;
  try {
    offer.raw = strict_json::parse_object(body);
    offer.version = strict_json::required_string(offer.raw, "version");
    offer.date = strict_json::optional_string(offer.raw, "date").value_or("");
    offer.body = strict_json::optional_string(offer.raw, "body").value_or("");
    offer.package_url = strict_json::required_string(offer.raw, "package_url");
    offer.signature = strict_json::required_string(offer.raw, "signature");
  } catch (const strict_json::DecodeError& e) {
    throw UpdateError(std::string("invalid update answer: ") + e.what());
  }
  offer.current_version = settings.current_version;
  const auto offered = parse_version(offer.version);
  const auto current = parse_version(settings.current_version);
  if (!offered) throw UpdateError("invalid version in the update answer: " + offer.version);
  // When the running version cannot be parsed there is nothing to compare, and any valid offered
  // version stands. An offered "v1.2" against a running "1.2.0" gives no offer, as both read as 1,
  // 2, 0.
  if (current && !newer(*offered, *current)) co_return std::nullopt;
  co_return offer;
}

void install_package(const UpdaterSettings& settings, const std::filesystem::path& executable,
                     std::string_view package, std::string_view signature) {
  // Nothing is written before the package is known to be ours.
  verify_signature(parse_public_key(settings.pubkey), signature, package);
  if (installed_by_package_manager(executable)) {
    throw UpdateError("Korvanest was installed by the system's package manager; update it there");
  }
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw UpdateError("cannot find the program to update: " + executable.string());
  }
  const auto dir = executable.parent_path();
  // The folder must be writable for the temporary file and the rename. The rename does not need
  // write access to the executable itself, so a write-protected program is refused here
  // explicitly.
  if (::access(executable.c_str(), W_OK) != 0 || ::access(dir.c_str(), W_OK) != 0) {
    throw UpdateError("the program's folder cannot be written to: " + dir.string());
  }
  // The temporary file lies in the same folder because rename cannot move a file across
  // filesystems.
  std::string tmpl = (dir / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  // mkstemp replaces the X characters in tmpl, so from here on tmpl names the file that was
  // created.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw UpdateError(std::string("cannot write beside the program: ") + std::strerror(errno));
  auto fail = [&](const std::string& what) {
    // Saved first, since close and unlink may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw UpdateError(what + ": " + std::strerror(err));
  };
  std::size_t done = 0;
  while (done < package.size()) {
    // A write may take only part of the data, so the loop goes on from the bytes already stored
    // and retries after a signal.
    const ssize_t n = ::write(fd, package.data() + done, package.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("writing the update failed");
    }
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable and writable by its owner alone, which would leave the
  // program not executable. The mask drops the file type: 0100755 becomes 0755.
  if (::fchmod(fd, st.st_mode & 07777) != 0) fail("setting the update's permissions failed");
  // The contents must reach the disk before the rename, or a crash could leave the program's name
  // on an incomplete file.
  if (::fsync(fd) != 0) fail("flushing the update failed");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    throw UpdateError(std::string("writing the update failed: ") + std::strerror(errno));
  }
  // The running process keeps the old file open through its inode; the new program is used from
  // the next start.
  if (::rename(tmpl.c_str(), executable.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    throw UpdateError(std::string("replacing the program failed: ") + std::strerror(err));
  }
  // Syncing the folder makes the rename itself durable. Errors are ignored here because the
  // replacement has already happened.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Task<void> download_and_install(UpdaterSettings settings, UpdateOffer offer) {
  if (settings.pubkey.empty()) throw UpdateError("Updates are not available in this build");
  if (!package_url_allowed(offer.package_url, settings)) {
    throw UpdateError("the update package's address is not on the maker's site: " + offer.package_url);
  }
  const auto executable = settings.executable.empty() ? running_executable() : settings.executable;
  http::HttpClient client(http::HttpTimeouts{std::chrono::seconds(15), {}, std::chrono::seconds(60)});
  std::string package;
  try {
    auto response = co_await client.send(http::HttpRequest(http::Method::Get, offer.package_url).streaming());
    if (response.status() != 200) {
      throw UpdateError("downloading the update failed: " + http::status_text(response.status()));
    }
    while (auto chunk = co_await response.next_chunk()) {
      // Checked before the chunk is appended, so the buffer stays within 512 MiB whatever length
      // the server sends; a package of exactly that size passes.
      if (package.size() + chunk->size() > kMaxPackageBytes) throw UpdateError("the update package is too large");
      package += *chunk;
    }
  } catch (const http::HttpFailure& e) {
    throw UpdateError(std::string("downloading the update failed: ") + e.what());
  }
  // Capturing by reference works because this coroutine's frame, which holds all four objects,
  // stays suspended at the co_await until the install ends.
  auto install = [&settings, &executable, &package, &offer] {
    install_package(settings, executable, package, offer.signature);
  };
  co_await run_blocking(std::move(install));
}

}  // namespace korvanest::shell::plugins::updater
