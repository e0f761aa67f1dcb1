// A backup is written into a new sibling ".<name>.partial-XXXXXX" (a file
// or a folder) and renamed over the output path only after it succeeded, so
// a failed or cancelled run never damages an earlier backup there and
// nothing at the output path is ever a partial backup.
#pragma once

#include <string>

#include "domain/backup_restore/ports.hpp"
#include "providers/backup_restore/utils/progress.hpp"

namespace korvanest::providers::backup_restore {

class StagedOutput {
 public:
  // Creates the staging entry (mode 0600 / 0700). Throws AppError BACKUP_001.
  StagedOutput(std::string output_path, bool folder);
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  // Removes the staging entry unless committed.
  ~StagedOutput();

  const std::string& path() const { return staging_; }
  const std::string& output_path() const { return output_; }
  // Moves the staged backup to the output path; an existing folder there is
  // set aside first and removed after. Throws AppError BACKUP_001.
  void commit();

 private:
  std::string output_;
  std::string staging_;
  bool folder_;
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
