/*
 * Splits a MongoDB connection URI into a URI without secrets and the decoded secrets, then puts
 * those secrets into a short-lived YAML file. The constructor of MongoCredentialsFile takes the
 * parsed parts through the line-break check, the YAML text and the exclusive file creation, in
 * that order. It records the path only once the file is completely written, so the later removal
 * touches nothing that this object did not create. A URI without secrets leaves the object with no
 * path and no file.
 */
#include "providers/backup_restore/utils/mongo_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "domain/backup_restore/url.hpp"
#include "support/app_error.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::backup_restore {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSrv = "mongodb+srv://";
constexpr std::string_view kPlain = "mongodb://";
constexpr std::string_view kTlsKeyParam = "tlsCertificateKeyFilePassword";

// Folds only ASCII letters and ignores the locale, so a query parameter is recognised in any
// casing.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Inside a single-quoted YAML value only the quote itself needs escaping, so it's becomes 'it''s'.
// A line break would still change the value, which is why the constructor refuses those first.
std::string yaml_line(std::string_view key, std::string_view value) {
  std::string line(key);
  line += ": '";
  for (char c : value) {
    if (c == '\'') line += '\'';
    line += c;
  }
  line += "'\n";
  return line;
}

std::string random_name() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The distribution includes its upper bound and sizeof counts the terminating NUL: 63 bytes give
  // the indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string name = "korvanest-mongo-";
  for (int i = 0; i < 12; ++i) name += kChars[pick(gen)];
  return name + ".yaml";
}

[[noreturn]] void credentials_fail(const char* what, int err) {
  throw AppError(ErrorCode::BACKUP_008, std::string(what) + std::strerror(err));
}

}  // namespace

std::string percent_decode_or_keep(std::string_view text) {
  std::string decoded = domain::backup_restore::percent_decode_bytes(text);
  return is_valid_utf8(decoded) ? decoded : std::string(text);
}

MongoUriParts parse_mongo_uri(std::string_view uri) {
  std::string_view scheme;
  if (uri.substr(0, kSrv.size()) == kSrv) scheme = kSrv;
  else if (uri.substr(0, kPlain.size()) == kPlain) scheme = kPlain;
  else throw AppError(ErrorCode::BACKUP_008, "Unsupported MongoDB connection URI scheme; expected mongodb:// or mongodb+srv://");

  MongoUriParts parts;
  std::string_view after = uri.substr(scheme.size());
  auto cut = after.find_first_of("/?");
  std::string_view authority = after.substr(0, cut);
  std::string remainder(cut == std::string_view::npos ? std::string_view() : after.substr(cut));

  // Takes the key password out of the query: "/db?a=1&tlsCertificateKeyFilePassword=p%21&b=2"
  // leaves "/db?a=1&b=2" and the password "p!".
  if (auto q = remainder.find('?'); q != std::string::npos) {
    std::string_view query = std::string_view(remainder).substr(q + 1);
    std::string kept;
    bool found = false;
    std::size_t pos = 0;
    while (pos <= query.size()) {
      auto amp = query.find('&', pos);
      std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
      // One past the end is what stops the loop after the last piece, because the condition also
      // admits pos == size.
      pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
      if (piece.empty()) continue;
      auto eq = piece.find('=');
      if (iequals(piece.substr(0, eq), kTlsKeyParam)) {
        found = true;
        // A repeated parameter overwrites the earlier value, and one without '=' gives an empty
        // password.
        parts.tls_key_password =
            percent_decode_or_keep(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        continue;
      }
      if (!kept.empty()) kept += '&';
      kept += piece;
    }
    // The query is rebuilt only when the parameter was there, so other URIs keep their exact text.
    // The '?' goes too when nothing else is left.
    if (found) remainder = remainder.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  }

  std::string new_authority(authority);
  // The last '@' separates the hosts, so an unescaped one stays in the password: "u:p@ss@host"
  // gives the password "p@ss" and the authority "u@host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    std::string_view hosts = authority.substr(at + 1);
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      parts.password = percent_decode_or_keep(info.substr(colon + 1));
      new_authority = std::string(info.substr(0, colon)) + "@" + std::string(hosts);
    } else {
      new_authority = std::string(info) + "@" + std::string(hosts);
    }
    // An empty user name, as in ":p@host", would leave "@host"; the stray separator is dropped.
    if (!new_authority.empty() && new_authority.front() == '@') new_authority.erase(0, 1);
  }
  parts.uri = std::string(scheme) + new_authority + remainder;
  return parts;
}

void refuse_line_breaks_in_secrets(const MongoUriParts& parts) {
  auto broken = [](const std::optional<std::string>& s) { return s && s->find_first_of("\r\n") != std::string::npos; };
  if (broken(parts.password) || broken(parts.tls_key_password)) {
    throw AppError(ErrorCode::BACKUP_008,
                   "The MongoDB password contains a line break, which the MongoDB tools cannot be given safely");
  }
}

std::string mongo_credentials_yaml(const MongoUriParts& parts) {
  std::string text;
  if (parts.password && !parts.password->empty()) text += yaml_line("password", *parts.password);
  if (parts.tls_key_password && !parts.tls_key_password->empty()) {
    text += yaml_line("sslPEMKeyPassword", *parts.tls_key_password);
  }
  return text;
}

bool write_new_private_file(const std::string& path, std::string_view text) {
  // O_EXCL makes the call fail on an existing name, links included, and the constructor then draws
  // another. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    credentials_fail("Failed to create MongoDB credentials file: ", errno);
  }
  // The error number comes in as an argument, so it is read before close and unlink can change
  // errno.
  auto give_up = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(path.c_str());
    credentials_fail(what, err);
  };
  // The creation mode is already 0600 (a umask can only narrow it); set it
  // again so that nothing but the owner can ever read the secret.
  if (::fchmod(fd, 0600) != 0) give_up("Failed to secure MongoDB credentials file: ", errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0) give_up("Failed to write MongoDB credentials file: ", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // close can still report a delayed write error, so the file counts as written only after it
  // succeeds.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    credentials_fail("Failed to write MongoDB credentials file: ", err);
  }
  return true;
}

MongoCredentialsFile::MongoCredentialsFile(const MongoUriParts& parts, std::optional<std::string> dir) {
  refuse_line_breaks_in_secrets(parts);
  const std::string text = mongo_credentials_yaml(parts);
  if (text.empty()) return;
  std::error_code ec;
  fs::path folder = dir ? fs::path(*dir) : fs::temp_directory_path(ec);
  // An absolute path stays valid for a process that runs in another working directory.
  if (!ec) folder = fs::absolute(folder, ec);
  if (ec) credentials_fail("Failed to create MongoDB credentials file: ", ec.value());
  // A name already taken draws another one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string file = (folder / random_name()).string();
    if (write_new_private_file(file, text)) {
      path_ = std::move(file);
      return;
    }
  }
  // Reached only after 100 taken names; other failures have already thrown inside
  // write_new_private_file.
  credentials_fail("Failed to create MongoDB credentials file: ", EEXIST);
}

void MongoCredentialsFile::remove() {
  if (!path_) return;
  ::unlink(path_->c_str());
  path_.reset();
}

}  // namespace korvanest::providers::backup_restore
