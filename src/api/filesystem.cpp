/*
 * Checks paths on disk, picks a backup format from database type and file extension, and hands
 * paths to desktop programs. Format detection runs in a fixed order: parse the type, stat the
 * file, take the extension, then map them to a format name. The open and reveal commands share
 * another route: path_exists, then canonical_path, then a detached process, where a failed start
 * becomes an AppError. No state is kept between calls.
 */
#include "api/filesystem.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "domain/database_type.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"

namespace korvanest::api {
namespace {

// For stat, c_str() ends at the first NUL, so a path with one inside would be tested as its
// shorter front part; it counts as missing instead. stat follows symbolic links, so a link whose
// target is gone is missing too.
bool path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// The canonical absolute form, so that the opener sees a path that starts
// with "/" and can never be read as an option.
std::string canonical_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 is 110xxxxx, so 2. A continuation byte in lead
    // position matches no pattern and gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Must come before the loop below, which reads up to s[i + len - 1].
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Encodes byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes.
// The comma is escaped as well, which keeps the path one element in the comma-separated array that
// dbus-send reads.
std::string file_uri(std::string_view absolute) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // ".." has its last dot at index 1, so without this test it would yield an empty extension
  // instead of none.
  if (last == ".." || last.empty()) return std::nullopt;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = last.substr(dot + 1);
  // Bytes that are not UTF-8 are kept out of the JSON answer; the extension becomes empty, not
  // absent.
  if (!valid_utf8(ext)) return std::string();
  return std::string(ext);
}

// Matching is case-sensitive, and a missing extension is handled like an empty one: postgresql
// with "SQL" or with none gives "unknown", while sqlite gives "binary".
std::string detect_backup_format(std::string_view type, const std::optional<std::string>& ext, bool is_directory) {
  const std::string e = ext.value_or("");
  if (type == "postgresql") {
    if (e == "backup" || e == "dump") return "custom";
    if (e == "sql") return "plain";
    if (e == "tar") return "tar";
    return "unknown";
  }
  if (type == "cockroachdb") return "crdb";
  if (type == "mysql" || type == "mariadb") return "sql";
  if (type == "sqlite") return e == "sql" ? "sql" : "binary";
  if (type == "mssql") return e == "bak" ? "bak" : "unknown";
  if (type == "redis") {
    if (e == "rdb") return "rdb";
    if (e == "json") return "json";
    return "unknown";
  }
  if (type == "mongodb") return is_directory ? "directory" : "archive";
  return "unknown";
}

// Answers the existing paths themselves, in request order and with duplicates kept.
Task<json> files_exist(CommandCall& call) {
  const auto paths = call.arg<std::vector<std::string>>("paths");
  json out = json::array();
  for (const auto& p : paths) {
    if (path_exists(p)) out.push_back(p);
  }
  co_return out;
}

Task<json> files_detect_format(CommandCall& call) {
  const std::string type_text = call.string_arg("databaseType");
  const std::string path = call.string_arg("filePath");
  const auto type = domain::parse_database_type(type_text);
  if (!type) throw AppError(ErrorCode::VALID_001, "Unknown database type: " + type_text);
  struct stat st {};
  if (path.find('\0') != std::string::npos) {
    throw AppError(ErrorCode::BACKUP_006, "File not found: " + os_error_text(EINVAL));
  }
  if (::stat(path.c_str(), &st) != 0) throw AppError(ErrorCode::BACKUP_006, "File not found: " + os_error_text(errno));
  const auto ext = path_extension(path);
  json out = json::object();
  // is_directory changes the result for mongodb alone; there the extension plays no part.
  out["format"] = detect_backup_format(domain::database_type_wire_name(*type), ext, S_ISDIR(st.st_mode));
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  out["extension"] = ext.value_or("");
  co_return out;
}

Task<json> files_open_folder(CommandCall& call) {
  const std::string path = call.string_arg("path");
  if (!path_exists(path)) throw AppError(ErrorCode::EXPORT_001, "Path does not exist: " + path);
  const int err = spawn_detached_process(kOpenerProgram, {canonical_path(path)});
  if (err != 0) throw AppError(ErrorCode::EXPORT_001, "Failed to open folder: " + os_error_text(err));
  co_return nullptr;
}

Task<json> files_reveal_in_folder(CommandCall& call) {
  const std::string path = call.string_arg("filePath");
  if (!path_exists(path)) throw AppError(ErrorCode::BACKUP_006, "Path does not exist: " + path);
  const std::string absolute = canonical_path(path);
  // The file manager's ShowItems call selects the item in its folder.
  const int err = spawn_detached_process(
      kDbusSendProgram, {"--session", "--dest=org.freedesktop.FileManager1", "--type=method_call",
                         "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                         "array:string:" + file_uri(absolute), "string:"});
  if (err != 0) throw AppError(ErrorCode::BACKUP_001, "Failed to show file in folder: " + os_error_text(err));
  co_return nullptr;
}

}  // namespace korvanest::api
