// Keeping MongoDB secrets off command lines: the password and the TLS
// client-key password are taken out of the connection URI, and the dump and
// restore tools read them from a private YAML file given with --config.
//
// The file is created exclusively (O_CREAT|O_EXCL, never following a link)
// with mode 0600 from the start, under a fresh random name in the temporary
// folder, and removed when its owner goes away, whatever path the run took.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanest::providers::backup_restore {

struct MongoUriParts {
  std::string uri;  // without the password and without tlsCertificateKeyFilePassword
  std::optional<std::string> password;          // decoded
  std::optional<std::string> tls_key_password;  // decoded
};

// Throws AppError BACKUP_008 for a scheme other than mongodb:// or
// mongodb+srv://.
MongoUriParts parse_mongo_uri(std::string_view uri);

// "%XX" decoded; the text unchanged when the result is not valid UTF-8.
std::string percent_decode_or_keep(std::string_view text);

// Throws AppError BACKUP_008 when a secret holds a line break: the tools'
// YAML reader folds it into a blank and the shell's prompt stops at it, so
// the server would be sent another password.
void refuse_line_breaks_in_secrets(const MongoUriParts& parts);

// The YAML the tools read: "password: '…'" and "sslPEMKeyPassword: '…'"
// lines (quotes doubled) for the secrets that are present and not empty.
std::string mongo_credentials_yaml(const MongoUriParts& parts);

// Creates `path` with mode 0600 and writes `text` into it. Answers false,
// touching nothing, when an entry (a file, a link) already has that name.
// Throws AppError BACKUP_008; a file it made is removed on failure.
bool write_new_private_file(const std::string& path, std::string_view text);

class MongoCredentialsFile {
 public:
  // Writes the file when there is a secret to write (in `dir`, by default
  // the system's temporary folder). Throws AppError BACKUP_008.
  explicit MongoCredentialsFile(const MongoUriParts& parts, std::optional<std::string> dir = std::nullopt);
  ~MongoCredentialsFile() { remove(); }
  MongoCredentialsFile(const MongoCredentialsFile&) = delete;
  MongoCredentialsFile& operator=(const MongoCredentialsFile&) = delete;

  const std::optional<std::string>& path() const { return path_; }
  // Removes the file now (errors ignored); later calls do nothing.
  void remove();

 private:
  std::optional<std::string> path_;
};

}  // namespace korvanest::providers::backup_restore
