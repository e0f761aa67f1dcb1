// The backups this program wrote, so that a later backup of the same format
// to the same path may replace its own earlier file without asking, and
// nothing else (the backup_outputs table of the local store).
//
// A row is written right after a backup was moved into place: the path,
// the format and the entry as the file system then knew it (device, inode,
// size, modification time in nanoseconds). An entry at that path is taken
// as that backup only while all of these still match: a file the user saved
// there since, or changed, is not.
#pragma once

#include <optional>
#include <string>

#include "domain/backup_restore/records.hpp"
#include "domain/database_type.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::services::backup_restore {

// The format a backup writes, as recorded: the engine and what decides the
// file's layout ("postgresql:plain:gzip", "sqlite:binary_copy", ...).
std::string backup_output_format(domain::DatabaseType type, const domain::backup_restore::BackupConfig& config);

// Records the entry now at `path` (nothing when it cannot be read).
// Blocking; store failures are swallowed (a backup never fails on it).
void record_backup_output(const repositories::store::Storage& store, const std::string& path,
                          const std::string& format);

// The entry now at `path` when it is the backup of `format` recorded there.
std::optional<domain::backup_restore::OutputIdentity> recorded_backup_output(
    const repositories::store::Storage& store, const std::string& path, const std::string& format);

}  // namespace korvanest::services::backup_restore
