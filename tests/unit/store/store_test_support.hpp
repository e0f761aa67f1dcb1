// Shared helpers of the store tests: throw-away folders and migrated stores.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "../app/test_app.hpp"
#include "repositories/store/credential_cipher.hpp"
#include "repositories/store/migrations.hpp"
#include "repositories/store/row_mapping.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::testing {

namespace store = repositories::store;

// The folder lives as long as this object, so declare it before any store opened inside it:
// members and locals are destroyed in reverse order. Cleanup errors are dropped because a
// destructor must not throw.
struct TempDir {
  std::filesystem::path path = make_temp_dir("korvanest-store");
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// Opens the store and runs the migrations with their progress text swallowed. A lower up_to stops
// at an older schema version, and without a cipher the store is opened with a null one.
inline store::Storage open_migrated(const std::string& path,
                                    std::shared_ptr<const store::CredentialCipher> cipher = nullptr,
                                    std::uint32_t up_to = store::kLatestSchemaVersion) {
  auto storage = store::Storage::open(path, std::move(cipher));
  std::ostringstream quiet;
  store::MigrationOptions options;
  options.up_to = up_to;
  store::run_migrations(storage, quiet, options);
  return storage;
}

inline void exec(const store::Storage& storage, const std::string& sql) {
  storage.with_connection([&](store::Database& db) { db.execute_batch(sql); });
}

// The table name is pasted into the SQL because identifiers cannot be bound as parameters. Pass
// only literal names.
inline std::int64_t count_rows(const store::Storage& storage, const std::string& table) {
  return storage.with_connection([&](store::Database& db) {
    return db.query_row("SELECT COUNT(*) FROM " + table, [](const store::Statement& s) { return s.integer(0); });
  });
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits: 0100600 becomes 0600. A path that cannot be read gives 0, which matches no
// expected mode.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One cipher per test binary: key derivation is deliberately slow.
inline std::shared_ptr<const store::CredentialCipher> test_cipher(int which = 0) {
  // Both ciphers are built on the first call, whichever is asked for, and shared after that. The
  // keys are fixed and differ, so data written under one can be tried with the other.
  static const auto first = [] {
    store::MasterKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    return store::CredentialCipher::create(key);
  }();
  static const auto second = [] {
    store::MasterKey key{};
    key.fill(0x5A);
    return store::CredentialCipher::create(key);
  }();
  return which == 0 ? first : second;
}

}  // namespace korvanest::testing
