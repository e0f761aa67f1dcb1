// The store's schema: an ordered list of migrations applied once each, every
// migration together with its record in one transaction, so an interrupted
// start leaves the store as it was before that migration.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string_view>

#include "repositories/store/storage.hpp"

namespace korvanest::repositories::store {

struct Migration {
  std::uint32_t version;
  std::string_view name;
  std::string_view sql;
  // Runs with foreign-key enforcement switched off around its transaction
  // (the switch has no effect inside one).
  bool foreign_keys_off = false;
  // Comma-separated tables whose foreign keys are checked before the commit.
  std::string_view foreign_key_check = {};
  // Work the SQL cannot do, run after it inside the same transaction.
  void (*run)(Database&) = nullptr;
};

std::span<const Migration> migrations();
inline constexpr std::uint32_t kLatestSchemaVersion = 25;

inline constexpr std::size_t kBeforeCommit = static_cast<std::size_t>(-1);

struct MigrationOptions {
  // Apply migrations up to this version only (building older stores in tests).
  std::uint32_t up_to = kLatestSchemaVersion;
  // Called after each statement of a migration (version, statement index) and
  // once more just before its commit (index kBeforeCommit); tests use it to
  // stop the process half way.
  std::function<void(std::uint32_t, std::size_t)> on_progress;
};

// Applies the pending migrations, printing one line per step to `out`.
// Throws AppError (SYS_003) on the first failure; the failing migration leaves
// no trace and later ones are not attempted.
void run_migrations(const Storage& storage, std::ostream& out, const MigrationOptions& options = {});

// The current version: the largest recorded version, 0 when none.
std::uint32_t current_schema_version(const Storage& storage);

}  // namespace korvanest::repositories::store
