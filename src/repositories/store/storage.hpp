// The local store: one SQLite connection to korvanest.db behind one blocking,
// non-re-entrant lock. Every store operation of the program runs through
// with_connection or with_transaction and holds the lock for its whole run.
//
// A Storage value is a cheap handle: copies share the same connection and the
// same optional credential cipher.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "repositories/store/sqlite.hpp"
#include "support/app_error.hpp"

namespace korvanest::repositories::store {

class CredentialCipher;

// RES_001 for a single-row query without a row, SYS_004 with the failure's
// text for every other store failure.
AppError map_sqlite_error(const StoreError& error);

class Storage {
 public:
  // Opens or creates the store at `path`. Folders are created owner-only and
  // the file is created 0600 before SQLite first touches it. Throws AppError.
  static Storage open(const std::string& path, std::shared_ptr<const CredentialCipher> cipher = nullptr);

  // A new handle on the same connection.
  Storage handle() const { return *this; }
  const std::shared_ptr<const CredentialCipher>& cipher() const noexcept { return cipher_; }

  // Runs op(Database&) under the lock. A StoreError escaping the operation
  // becomes map_sqlite_error's AppError; other exceptions pass unchanged.
  template <class F>
  auto with_connection(F&& op) const -> std::invoke_result_t<F&, Database&> {
    std::lock_guard lock(shared_->mutex);
    try {
      return op(shared_->db);
    } catch (const StoreError& e) {
      throw map_sqlite_error(e);
    }
  }

  // Runs op(Database&) inside "BEGIN DEFERRED" ... "COMMIT" under the lock;
  // any failure rolls back, so nothing the operation wrote remains.
  template <class F>
  auto with_transaction(F&& op) const -> std::invoke_result_t<F&, Database&> {
    using R = std::invoke_result_t<F&, Database&>;
    std::lock_guard lock(shared_->mutex);
    Database& db = shared_->db;
    begin(db);
    try {
      if constexpr (std::is_void_v<R>) {
        op(db);
        commit(db);
      } else {
        R result = op(db);
        commit(db);
        return result;
      }
    } catch (const StoreError& e) {
      rollback(db);
      throw map_sqlite_error(e);
    } catch (...) {
      rollback(db);
      throw;
    }
  }

 private:
  struct Shared {
    std::mutex mutex;
    Database db;
  };
  static void begin(Database& db);
  static void commit(Database& db);  // throws TX_003 (the caller rolls back)
  static void rollback(Database& db) noexcept;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const CredentialCipher> cipher_;
};

inline constexpr const char* kStoreFileName = "korvanest.db";

// Creates `dir` and its missing ancestors with mode 0700 (existing folders are
// accepted as they are); throws std::system_error.
void create_private_directories(const std::string& dir);

}  // namespace korvanest::repositories::store
