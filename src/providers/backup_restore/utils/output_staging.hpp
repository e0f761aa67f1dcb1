// A backup is written into a new sibling ".<name>.partial-XXXXXX" (a file
// or a folder) and renamed over the output path only after it succeeded, so
// a failed or cancelled run never damages an earlier backup there and
// nothing at the output path is ever a partial backup.
//
// The output path is the user's: what stands there is replaced only when
// the user confirmed it or when it is the very entry this program wrote
// there as a backup of the same format (the backup service decides which,
// and says so in the configuration). A single-file backup never replaces a
// folder, and a folder backup replaces only an empty folder or an earlier
// backup folder of its own kind. Anything else there is refused before the
// tool runs, and checked again at the move; where nothing stood, the move
// never replaces what appeared meanwhile.
#pragma once

#include <string>

#include "domain/backup_restore/ports.hpp"
#include "providers/backup_restore/utils/progress.hpp"

namespace korvanest::providers::backup_restore {

// Whether an existing folder holds only what an earlier backup of one kind
// wrote there.
using EarlierBackupFolderTest = bool (*)(const std::string& folder);

// pg_dump's directory format: toc.dat and its numbered data and large-object
// files, nothing else.
bool is_pg_dump_folder(const std::string& folder);
// mongodump's folder output: one sub-folder per database holding .bson and
// .metadata.json files (possibly gzipped), beside prelude.json / oplog.bson.
bool is_mongodump_folder(const std::string& folder);

// What a backup may replace at its output path.
struct OutputReplacement {
  enum class Kind { Nothing, Anything, Entry };
  Kind kind = Kind::Nothing;
  domain::backup_restore::OutputIdentity entry;  // for Entry
};
// Anything when the user confirmed, the recorded entry when the service
// found one, else nothing.
OutputReplacement output_replacement(const domain::backup_restore::BackupConfig& config);

// Refuses (AppError BACKUP_001) an output path that a backup of that shape
// may not replace: an existing entry `replace` does not allow (an empty
// folder for a folder backup is always free); a folder for a single-file
// backup; for a folder backup anything but an empty folder or one `earlier`
// accepts.
void check_backup_output(const std::string& output_path, const OutputReplacement& replace, bool folder,
                         EarlierBackupFolderTest earlier = nullptr);

class StagedOutput {
 public:
  // Checks the output path and creates the staging entry (mode 0600 /
  // 0700). `earlier` names the folders a folder backup may replace besides
  // an empty one (none when null). Throws AppError BACKUP_001.
  StagedOutput(std::string output_path, OutputReplacement replace, bool folder,
               EarlierBackupFolderTest earlier = nullptr);
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  // Removes the staging entry unless committed.
  ~StagedOutput();

  const std::string& path() const { return staging_; }
  const std::string& output_path() const { return output_; }
  // Moves the staged backup to the output path; an earlier backup folder
  // there is set aside first and removed after. Throws AppError BACKUP_001.
  void commit();

 private:
  std::string output_;
  std::string staging_;
  OutputReplacement replace_;
  bool folder_;
  EarlierBackupFolderTest earlier_;
  bool committed_ = false;
};

// The end every staged local backup shares: moves it into place, then
// reports its size in the final progress record ("Backup completed", 100,
// success) and answers the successful result with the output path, size and
// duration since `start`. Throws AppError BACKUP_001 when the move fails.
domain::backup_restore::BackupResult finish_staged_backup(StagedOutput& staged,
                                                          const domain::backup_restore::ProgressCallback& progress,
                                                          SteadyClock::time_point start);

}  // namespace korvanest::providers::backup_restore
