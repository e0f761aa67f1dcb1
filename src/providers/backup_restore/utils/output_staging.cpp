#include "providers/backup_restore/utils/output_staging.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/app_error.hpp"

namespace korvanest::providers::backup_restore {
namespace fs = std::filesystem;

namespace {
std::string sibling_template(const std::string& output, const char* tag) {
  fs::path p(output);
  std::string name = p.filename().string();
  fs::path dir = p.parent_path();
  return (dir / ("." + name + tag + "XXXXXX")).string();
}

[[noreturn]] void staging_fail(const std::string& what, int err) {
  throw AppError(ErrorCode::BACKUP_001, what + ": " + std::strerror(err));
}
}  // namespace

StagedOutput::StagedOutput(std::string output_path, bool folder) : output_(std::move(output_path)), folder_(folder) {
  if (output_.empty() || fs::path(output_).filename().empty()) {
    throw AppError(ErrorCode::BACKUP_001, "Invalid output path: '" + output_ + "'");
  }
  std::string tmpl = sibling_template(output_, ".partial-");
  if (folder_) {
    if (!::mkdtemp(tmpl.data())) staging_fail("Failed to create backup output", errno);
  } else {
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) staging_fail("Failed to create backup output", errno);
    ::close(fd);
  }
  staging_ = tmpl;
}

StagedOutput::~StagedOutput() {
  if (committed_) return;
  std::error_code ec;
  fs::remove_all(staging_, ec);
}

void StagedOutput::commit() {
  std::error_code ec;
  std::string aside;
  auto st = fs::symlink_status(output_, ec);
  if (!ec && fs::is_directory(st)) {
    aside = sibling_template(output_, ".old-");
    if (!::mkdtemp(aside.data())) staging_fail("Failed to replace the earlier backup", errno);
    if (::rename(output_.c_str(), aside.c_str()) != 0) {
      int err = errno;
      fs::remove(aside, ec);
      staging_fail("Failed to replace the earlier backup", err);
    }
  }
  if (::rename(staging_.c_str(), output_.c_str()) != 0) {
    int err = errno;
    if (!aside.empty()) ::rename(aside.c_str(), output_.c_str());
    staging_fail("Failed to move the backup into place", err);
  }
  committed_ = true;
  if (!aside.empty()) fs::remove_all(aside, ec);
}

domain::backup_restore::BackupResult finish_staged_backup(StagedOutput& staged,
                                                          const domain::backup_restore::ProgressCallback& progress,
                                                          SteadyClock::time_point start) {
  staged.commit();
  const std::uint64_t size = path_size(staged.output_path());
  if (progress) {
    domain::backup_restore::BackupProgress p;
    p.percent = 100;
    p.current_object = "Backup completed";
    p.bytes_processed = size;
    p.elapsed_ms = elapsed_ms(start);
    p.status = domain::backup_restore::BackupProgressStatus::Success;
    progress(std::move(p));
  }
  domain::backup_restore::BackupResult r;
  r.success = true;
  r.output_path = staged.output_path();
  r.file_size = size;
  r.duration_ms = elapsed_ms(start);
  return r;
}

}  // namespace korvanest::providers::backup_restore
