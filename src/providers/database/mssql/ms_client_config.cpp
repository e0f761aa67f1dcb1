/*
 * Builds FreeTDS settings from connection parameters and keeps them in one private file per
 * process. A connection's parameters become section text, the text's hash becomes the section
 * name, and a new section causes the whole file to be rewritten from an in-memory map. That map,
 * the folder and the path are shared state, so both entry points that touch them hold one mutex.
 * The text builder and the TLS description use only their arguments and need no lock.
 */
#include "providers/database/mssql/ms_client_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "support/app_error.hpp"

namespace korvanest::providers::database::mssql {

namespace {

// Values are pasted verbatim into a line-based file, where a line break would start another
// setting or section. The explicit length 3 keeps the NUL in the search set; a plain C string
// would end before it.
void refuse_line_breaks(const std::string& value, const char* what) {
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw AppError(ErrorCode::CONN_001, std::string("MSSQL ") + what + " must not contain a line break");
  }
}

struct ConfigFile {
  std::mutex mutex;
  std::string folder;
  std::string path;
  std::map<std::string, std::string> sections;  // name → lines

  // The file lives as long as the process.
  ~ConfigFile() {
    // An empty path means no folder was ever created. Otherwise the file goes first, because rmdir
    // removes only empty folders.
    if (path.empty()) return;
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
  }

  void create_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime ? runtime : "/tmp";
    std::string templ = base + "/korvanest-tds-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so the fallback starts from a fresh template.
    if (!::mkdtemp(templ.data())) {
      templ = "/tmp/korvanest-tds-XXXXXX";
      if (!::mkdtemp(templ.data())) throw AppError(ErrorCode::CONN_001, "Failed to create the MSSQL client configuration folder");
    }
    // Set only after mkdtemp succeeded: a non-empty path is what callers test to see that the
    // folder exists.
    folder = templ;
    path = folder + "/freetds.conf";
  }

  void write() {
    std::string text = "; Written by Korvanest: one section per connection setting set, no secrets.\n[global]\n"
                       "\ttds version = 7.4\n\tclient charset = UTF-8\n";
    for (const auto& [name, lines] : sections) text += "[" + name + "]\n" + lines;
    const std::string temp = path + ".new";
    const mode_t old = ::umask(077);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::umask(old);
    if (fd < 0) throw AppError(ErrorCode::CONN_001, "Failed to write the MSSQL client configuration");
    // A short write counts as failure. The calls below stand left of && so that fsync and close
    // run even after an earlier error, and only a fully written file is renamed over the old one.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      throw AppError(ErrorCode::CONN_001, "Failed to write the MSSQL client configuration");
    }
  }
};

ConfigFile& config_file() {
  static ConfigFile file;
  return file;
}

}  // namespace

std::string client_config_section(const SqlServerConnectParams& p) {
  refuse_line_breaks(p.host, "host");
  if (p.ca_file) refuse_line_breaks(*p.ca_file, "CA certificate path");
  std::string out = "\thost = " + p.host + "\n\tport = " + std::to_string(p.port) + "\n";
  out += "\ttds version = 7.4\n\tclient charset = UTF-8\n";
  out += std::string("\tencryption = ") + (p.encryption == EncryptionMode::Off ? "request" : "require") + "\n";
  // A CA file outranks the trust flag; client_tls_mode tests in the same order and must stay in
  // step.
  if (p.ca_file) {
    out += "\tca file = " + *p.ca_file + "\n\tcheck certificate hostname = yes\n";
  } else if (p.trust_server_certificate) {
    out += "\tcheck certificate hostname = no\n";
  } else {
    out += "\tca file = system\n\tcheck certificate hostname = yes\n";
  }
  return out;
}

std::string client_tls_mode(const SqlServerConnectParams& p) {
  std::string mode = p.encryption == EncryptionMode::Off ? "request" : "require";
  if (p.ca_file) return mode + ", verify CA file";
  if (p.trust_server_certificate) return mode + ", certificate not verified";
  return mode + ", verify system store and host name";
}

std::string client_config_path() {
  auto& file = config_file();
  std::lock_guard lock(file.mutex);
  if (file.path.empty()) {
    file.create_folder();
    // With no sections yet this writes just [global], so the returned path names an existing file.
    file.write();
  }
  return file.path;
}

std::string ensure_client_config_section(const SqlServerConnectParams& params) {
  const std::string lines = client_config_section(params);
  char name[32];
  // Equal settings give equal text and so the same name. Prefix 10, 16 hex digits and the NUL make
  // 27 of the 32 bytes.
  std::snprintf(name, sizeof name, "korvanest_%016zx", std::hash<std::string>{}(lines));
  auto& file = config_file();
  std::lock_guard lock(file.mutex);
  if (file.path.empty()) file.create_folder();
  auto [it, added] = file.sections.emplace(name, lines);
  if (!added && it->second != lines) {
    // A hash collision: keep both apart by a longer name.
    std::string longer = std::string(name) + "_" + std::to_string(file.sections.size());
    file.sections.emplace(longer, lines);
    file.write();
    return longer;
  }
  if (added) file.write();
  return name;
}

}  // namespace korvanest::providers::database::mssql
