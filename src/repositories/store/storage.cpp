/*
 * Opens the SQLite file with owner-only access, prepares its connection and supplies the
 * plain-function parts of the locked transaction path. Opening moves from folders to file to
 * connection settings, and each failing step becomes an AppError there. The resulting handle
 * shares one mutex and database with its copies. The transaction helpers take no lock themselves;
 * with_transaction calls them with the mutex already held.
 */
#include "repositories/store/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/os_error.hpp"

namespace korvanest::repositories::store {

AppError map_sqlite_error(const StoreError& error) {
  if (error.kind() == StoreError::Kind::NoRow) return AppError::from_code(ErrorCode::RES_001);
  return AppError(ErrorCode::SYS_004, error.text());
}

// Walks growing prefixes of the path: "/a/b" gives "" (skipped), "/a", then "/a/b". EEXIST is
// tolerated because another process may create the folder between stat and mkdir.
void create_private_directories(const std::string& dir) {
  if (dir.empty()) return;
  std::string partial;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;  // the root
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category());
    }
  }
}

namespace {

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Storage Storage::open(const std::string& raw_path, std::shared_ptr<const CredentialCipher> cipher) {
  const std::string path = utf8_lossy(raw_path);
  // SQLite's special names such as ":memory:" start with a colon, and an empty path means a
  // temporary database, so neither gets folder, creation or mode steps.
  const bool is_file = !path.empty() && path[0] != ':';
  if (is_file) {
    const std::string parent = parent_of(path);
    if (!parent.empty()) {
      try {
        create_private_directories(parent);
      } catch (const std::system_error& e) {
        throw AppError(ErrorCode::SYS_001, os_error_text(e.code().value()));
      }
    }
    // Create the file owner-only ourselves, so it never exists with the
    // default mode; the journal takes its mode from the database file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW makes a symbolic link at the final path component fail here, before SQLite opens
    // anything.
    if (fd < 0) throw AppError(ErrorCode::SYS_003, "Failed to open database: " + os_error_text(errno));
    ::close(fd);
  }

  Database db;
  try {
    db = Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  } catch (const StoreError& e) {
    throw AppError(ErrorCode::SYS_003, "Failed to open database: " + e.text());
  }
  sqlite3_extended_result_codes(db.handle(), 1);
  sqlite3_busy_timeout(db.handle(), 5000);

  // The mode given at creation affects only a new file; this also tightens one that already
  // existed.
  if (is_file && ::chmod(path.c_str(), 0600) != 0) {
    throw AppError(ErrorCode::SYS_003, "Failed to secure database file permissions: " + os_error_text(errno));
  }
  try {
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it is set
    // before the handle is shared.
    db.execute("PRAGMA foreign_keys = ON");
    // Deleted and overwritten content is zeroed, so a secret replaced by its
    // encrypted form leaves no plain copy in free pages.
    db.execute("PRAGMA secure_delete = ON");
  } catch (const StoreError& e) {
    throw AppError(ErrorCode::SYS_003, "Failed to set pragma: " + e.text());
  }

  Storage storage;
  storage.shared_ = std::make_shared<Shared>();
  storage.shared_->db = std::move(db);
  storage.cipher_ = std::move(cipher);
  return storage;
}

void Storage::begin(Database& db) {
  try {
    db.execute("BEGIN DEFERRED");
  } catch (const StoreError& e) {
    throw AppError(ErrorCode::TX_002, "Failed to begin transaction: " + e.text());
  }
}

void Storage::commit(Database& db) {
  try {
    db.execute("COMMIT");
  } catch (const StoreError& e) {
    throw AppError(ErrorCode::TX_003, "Failed to commit transaction: " + e.text());
  }
}

// SQLite can end a transaction itself after some errors, and a further ROLLBACK would then fail,
// hence the check.
void Storage::rollback(Database& db) noexcept {
  if (!db.in_transaction()) return;
  try {
    db.execute("ROLLBACK");
  } catch (...) {
    // A failing rollback is not reported; the operation's error is.
  }
}

}  // namespace korvanest::repositories::store
