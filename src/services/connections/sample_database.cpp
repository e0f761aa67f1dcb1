/*
 * Puts a user-owned copy of a bundled file in the data folder the first time it is asked for, and
 * afterwards just answers its path. The copy goes to a temporary file beside the destination, is
 * flushed and closed, and only then takes the final name. Low-level helpers hand back errno
 * values, which are turned into one kind of application error with a prefix naming the failed
 * step.
 */
#include "services/connections/sample_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "repositories/store/sqlite.hpp"
#include "support/app_error.hpp"
#include "support/os_error.hpp"

namespace korvanest::services::connections {
namespace {

[[noreturn]] void fail(std::string_view prefix, const std::string& cause) {
  throw AppError::from_message(ErrorCode::SYS_001, std::string(prefix) + cause);
}

// Closes the descriptor on every way out, including the exceptions thrown by fail(); -1 means
// there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write() may take only part of the data, so the loop goes on from where it stopped. On false,
// errno still holds the cause, and copy_contents returns it.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The whole source into `out`; 0 on success, else the errno of the failure.
int copy_contents(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (!write_all(out, buffer, static_cast<std::size_t>(n))) return errno;
  }
}

// Puts `temp` at `dest` unless something appeared there meanwhile (a
// concurrent first call): that entry is kept and `temp` is dropped.
int move_into_place(const std::string& temp, const std::string& dest) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) {
    ::unlink(temp.c_str());
    return 0;
  }
  // EINVAL and ENOSYS mean that the file system or kernel does not support the no-replace flag;
  // plain rename is then used instead.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return ::rename(temp.c_str(), dest.c_str()) == 0 ? 0 : errno;
}

void copy_via_temporary(const std::filesystem::path& source, const std::filesystem::path& dest) {
  constexpr std::string_view kCopyFailed = "Could not copy sample database: ";
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) fail(kCopyFailed, os_error_text(errno));

  // Must lie in the destination's own folder, because a rename cannot cross file systems. mkostemp
  // overwrites the X characters in place, so temp holds the real name afterwards.
  std::string temp = (dest.parent_path() / ("." + dest.filename().string() + ".XXXXXX")).string();
  Fd out{::mkostemp(temp.data(), O_CLOEXEC)};
  if (out.fd < 0) fail(kCopyFailed, os_error_text(errno));

  int err = copy_contents(in.fd, out.fd);
  // Flushed before the rename, so that the final name does not appear ahead of the data on disk.
  if (err == 0 && ::fsync(out.fd) != 0) err = errno;
  const int fd = out.fd;
  // Cleared before the explicit close, whose error is wanted here; otherwise the destructor would
  // close the same number again.
  out.fd = -1;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) err = move_into_place(temp, dest.string());
  if (err != 0) {
    ::unlink(temp.c_str());
    fail(kCopyFailed, os_error_text(err));
  }
}

}  // namespace

std::filesystem::path default_resource_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error(os_error_text(ec.value()));
  return exe.parent_path();
}

std::string ensure_sample_database(const std::filesystem::path& resource_dir,
                                   const std::filesystem::path& app_data_dir) {
  std::filesystem::path resources = resource_dir;
  if (resources.empty()) {
    try {
      resources = default_resource_dir();
    } catch (const std::exception& e) {
      fail("Sample database resource not found: ", e.what());
    }
  }
  const std::filesystem::path source = resources / kSampleDatabaseResource;
  // Without this check an empty folder would turn into a relative "samples" under the working
  // directory.
  if (app_data_dir.empty()) fail("Could not resolve app data dir: ", "no application data folder");

  const std::filesystem::path folder = app_data_dir / kSamplesFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) fail("Could not create samples dir: ", os_error_text(ec.value()));

  const std::filesystem::path dest = folder / kSampleDatabaseFileName;
  struct stat st {};
  // The source is opened only when the destination cannot be found, so a missing resource file
  // does no harm once the copy exists.
  if (::stat(dest.c_str(), &st) != 0) copy_via_temporary(source, dest);
  return repositories::store::utf8_lossy(dest.string());
}

}  // namespace korvanest::services::connections
