/*
 * Copies a restore script into a private temporary file and maps that copy read-only for as long
 * as the ScriptCopy lives. The constructor opens and checks the source, decides from its first two
 * bytes between the plain and the decoding loop, and both loops write through write_all. The two
 * descriptors are closed when the constructor ends; only the mapping is left for the destructor.
 */
#include "providers/backup_restore/utils/script_copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "support/app_error.hpp"

namespace korvanest::providers::backup_restore {
namespace {

// Takes the result of open even when it is -1, so the caller can test fd after construction.
// Copying is deleted because two owners would close the same number twice.
struct ScriptFd {
  explicit ScriptFd(int f) : fd(f) {}
  ~ScriptFd() {
    if (fd >= 0) ::close(fd);
  }
  ScriptFd(const ScriptFd&) = delete;
  ScriptFd& operator=(const ScriptFd&) = delete;
  int fd;
};

[[noreturn]] void fail(const std::string& msg) { throw AppError(ErrorCode::BACKUP_002, msg); }
[[noreturn]] void fail_errno(const char* what) { fail(std::string(what) + ": " + std::strerror(errno)); }

// An unnamed file in the temporary folder (a private one, unlinked at once,
// where the file system has no O_TMPFILE).
int private_file() {
  const std::string dir = std::filesystem::temp_directory_path().string();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string tmpl = dir + "/korvanest-script-XXXXXX";
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(tmpl.c_str());
  }
  if (fd < 0) fail_errno("Failed to read the script");
  return fd;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail_errno("Failed to read the script");
    data += w;
    size -= static_cast<std::size_t>(w);
  }
}

void copy_plain(int from, int to) {
  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("Failed to read the script");
    if (n == 0) return;
    write_all(to, buf.data(), static_cast<std::size_t>(n));
  }
}

void copy_gunzipped(int from, int to) {
  // gzclose closes the descriptor it was given, so it gets a duplicate and the source stays with
  // its ScriptFd.
  gzFile gz = ::gzdopen(::dup(from), "rb");
  if (!gz) fail("Failed to read the script: gzip decoder");
  std::vector<char> buf(1 << 16);
  int n;
  while ((n = ::gzread(gz, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
    try {
      write_all(to, buf.data(), static_cast<std::size_t>(n));
    } catch (...) {
      ::gzclose(gz);
      throw;
    }
  }
  const bool bad = n < 0;
  ::gzclose(gz);
  if (bad) fail("Failed to read the script: invalid gzip data");
}

}  // namespace

ScriptCopy::ScriptCopy(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  ScriptFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (source.fd < 0) fail_errno("Failed to read the script");
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) fail_errno("Failed to read the script");
  if (!S_ISREG(st.st_mode)) fail("The script '" + path + "' is not a regular file (a pipe, a device or a folder); only a file is restored");
  ::fcntl(source.fd, F_SETFL, ::fcntl(source.fd, F_GETFL) & ~O_NONBLOCK);
  unsigned char magic[2] = {0, 0};
  // pread leaves the file offset at 0, so either copy loop still starts at the first byte. A file
  // of 0 or 1 bytes gives got < 2 and counts as plain.
  const ssize_t got = ::pread(source.fd, magic, 2, 0);
  gzip_ = got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;

  ScriptFd copy(private_file());
  if (gzip_) copy_gunzipped(source.fd, copy.fd);
  else copy_plain(source.fd, copy.fd);
  struct stat cs {};
  if (::fstat(copy.fd, &cs) != 0) fail_errno("Failed to read the script");
  size_ = static_cast<std::size_t>(cs.st_size);
  // mmap refuses a length of 0. An empty script keeps data_ null, text() is then an empty view and
  // the destructor unmaps nothing.
  if (size_ == 0) return;
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, copy.fd, 0);
  if (p == MAP_FAILED) fail_errno("Failed to read the script");
  // The mapping stays valid after the descriptor of the copy is closed at the end of this
  // constructor.
  data_ = p;
}

ScriptCopy::~ScriptCopy() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace korvanest::providers::backup_restore
