/*
 * Finds the 32-byte master key of a data folder, or creates it on first use, and keeps it in a
 * process-wide map. load_or_create_master_key resolves the folder to a canonical path, looks in
 * the map under a mutex, tightens the folder's permissions, and then asks load_master_key_file for
 * the key. Only when that finds no file does it write a new one and link it into place. Failures
 * that stop the work are thrown through key_fail as ENC_003.
 */
#include "repositories/store/master_key.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "repositories/store/storage.hpp"
#include "support/app_error.hpp"
#include "support/os_error.hpp"

namespace korvanest::repositories::store {
namespace {

[[noreturn]] void key_fail(const std::string& message) { throw AppError(ErrorCode::ENC_003, message); }

// Closes the descriptor on each way out of its scope, the throws from key_fail included; a failed
// open leaves a negative value, which is not closed.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, MasterKey>& cache() {
  static std::map<std::string, MasterKey> c;
  return c;
}

}  // namespace

std::optional<MasterKey> load_master_key_file(const std::filesystem::path& file) {
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
  Fd f{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) key_fail("Master key path is a symlink; refusing to follow it");
    key_fail("Failed to open master key file: " + os_error_text(err));
  }
  struct stat st {};
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // below even if the name is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) key_fail("Failed to stat master key file: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) key_fail("Master key path is not a regular file; refusing to use it");
  // A file with any group or other permission bit is narrowed, so 0644 becomes 0600; if that
  // fails, the key is not used.
  if ((st.st_mode & 077) != 0 && ::fchmod(f.fd, 0600) != 0) {
    key_fail("Failed to secure master key file permissions: " + os_error_text(errno));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[256];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      key_fail("Failed to read master key file: " + os_error_text(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  if (bytes.size() != 32) {
    key_fail("Master key has wrong length: " + std::to_string(bytes.size()) + " bytes (expected 32)");
  }
  MasterKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  std::fill(bytes.begin(), bytes.end(), 0);
  return key;
}

MasterKey load_or_create_master_key(const std::filesystem::path& folder) {
  std::string dir = folder.string();
  if (!dir.empty()) {
    try {
      create_private_directories(dir);
    } catch (const std::system_error& e) {
      key_fail("Failed to create app data directory for master key: " + os_error_text(e.code().value()));
    }
  }
  std::error_code ec;
  // Different spellings of one folder share one map entry; if this fails, the path as given serves
  // as the map key.
  auto canonical = std::filesystem::canonical(folder, ec);
  if (!ec) dir = canonical.string();

  // Held until the return, so two threads cannot both create a key here.
  std::lock_guard lock(cache_mutex());
  if (auto it = cache().find(dir); it != cache().end()) return it->second;

  if (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) key_fail("Failed to stat app data directory for master key: " + os_error_text(errno));
    // Takes away only write access for group and others: 0775 becomes 0755, and the sticky and
    // set-id bits stay.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        ::chmod(dir.c_str(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
      key_fail("Failed to secure app data directory permissions: " + os_error_text(errno));
    }
  }
  const std::filesystem::path file = std::filesystem::path(dir) / kMasterKeyFileName;

  std::optional<MasterKey> key = load_master_key_file(file);
  if (!key) {
    MasterKey fresh;
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
      key_fail("Failed to create master key file: no secure random bytes available");
    }
    // The key is written to a private temporary file and linked into place,
    // so the name never refers to a partly written key (a crash half way
    // would otherwise leave a short file that blocks every later start).
    std::string tmp = file.string() + ".tmp-XXXXXX";
    Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
    if (f.fd < 0) key_fail("Failed to create master key file: " + os_error_text(errno));
    const auto drop_tmp = [&] { ::unlink(tmp.c_str()); };
    std::size_t written = 0;
    // A write may take fewer bytes than asked: after 20 of 32, the next call sends the remaining
    // 12 from offset 20.
    while (written < fresh.size()) {
      const ssize_t n = ::write(f.fd, fresh.data() + written, fresh.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        drop_tmp();
        key_fail("Failed to write master key file: " + os_error_text(err));
      }
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) {
      const int err = errno;
      drop_tmp();
      key_fail("Failed to write master key file: " + os_error_text(err));
    }
    // Unlike rename, link fails with EEXIST when the name is taken, so an existing key is not
    // overwritten.
    const int linked = ::link(tmp.c_str(), file.c_str());
    // Saved at once, since the unlink in drop_tmp can change errno.
    const int link_err = errno;
    drop_tmp();
    if (linked != 0) {
      if (link_err != EEXIST) key_fail("Failed to create master key file: " + os_error_text(link_err));
      // Another process created it first: its key is the key.
      key = load_master_key_file(file);
      if (!key) key_fail("Master key file vanished after a lost create race");
    } else {
      Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      if (d.fd >= 0) ::fsync(d.fd);
      key = fresh;
    }
    std::fill(fresh.begin(), fresh.end(), 0);
  }
  cache().emplace(dir, *key);
  return *key;
}

}  // namespace korvanest::repositories::store
