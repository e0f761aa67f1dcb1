/*
 * Answers commands from built-in constants and direct system calls, without using any service. The
 * install location starts from the /proc/self/exe link: the raw path goes to both checks, and only
 * the copy put into the JSON is passed through lossy_utf8. Failed system calls become an AppError
 * carrying a code and the system's text.
 */
#include "api/app_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "support/install_location.hpp"
#include "support/os_error.hpp"

namespace korvanest::api {
namespace {

// Replaces bytes that are not valid UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte's high bits give the sequence length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives
    // 3, 0xF0 gives 4. A stray continuation byte such as 0x80 gives 0 and is replaced.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length check comes first, so the loop below never reads past the end when the input
    // stops in mid-sequence.
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only spell an ASCII character in two bytes, which UTF-8 forbids.
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Skips just one byte, so reading resumes at the next possible character: 'a', 0xFF, 'b'
      // becomes 'a', U+FFFD, 'b'.
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace

json app_get_version(CommandCall&) { return kAppVersion; }

json app_get_info(CommandCall&) {
  json out = json::object();
  out["version"] = kAppVersion;
  out["name"] = kAppName;
  out["description"] = kAppDescription;
  out["author"] = kAppAuthor;
  return out;
}

bool path_is_translocated(std::string_view path) {
  std::size_t start = 0;
  // Compares one component at a time, so "/x/AppTranslocation/y" matches but
  // "/x/AppTranslocation2" does not. After the last component, start is size + 1, which ends the
  // loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "AppTranslocation") return true;
    start = end + 1;
  }
  return false;
}

json app_get_install_location(CommandCall&) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) {
    throw AppError(ErrorCode::SYS_009, "Failed to resolve executable path: " + os_error_text(errno));
  }
  // readlink does not add a terminating NUL, so the length must come from its result.
  const std::string path(buf, static_cast<std::size_t>(n));
  json out = json::object();
  out["exePath"] = lossy_utf8(path);
  out["isTranslocated"] = path_is_translocated(path);
  out["linuxNeedsManualUpdate"] = installed_by_package_manager(path);
  return out;
}

json files_get_size(CommandCall& call) {
  const std::string path = call.string_arg("filePath");
  struct stat st {};
  // c_str() would end at an embedded NUL, and stat would then measure a different file: "a", NUL,
  // "b" would be read as "a".
  if (path.find('\0') != std::string::npos) {
    throw AppError(ErrorCode::IMPORT_002, "Failed to get file size: " + std::string("file name contained an unexpected NUL byte"));
  }
  // stat follows symbolic links, so the size is that of the target.
  if (::stat(path.c_str(), &st) != 0) {
    throw AppError(ErrorCode::IMPORT_002, "Failed to get file size: " + os_error_text(errno));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace korvanest::api
