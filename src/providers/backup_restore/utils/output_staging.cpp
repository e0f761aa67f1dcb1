/*
 * Checks what stands at a backup's output path, stages the new backup beside it and swaps it in.
 * StagedOutput checks the path before it creates the staging entry, and commit() repeats the check
 * because the path may have changed while the backup was being written. The move is then a rename
 * that refuses an existing target, or a plain rename with an earlier folder set aside first. Until
 * a move succeeds, the destructor deletes the staging entry, so an abandoned or failed run cleans
 * up after itself.
 */
#include "providers/backup_restore/utils/output_staging.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <filesystem>

#include "support/app_error.hpp"

namespace korvanest::providers::backup_restore {
namespace fs = std::filesystem;

namespace {
// The result lies in the output's own folder, so the final rename stays within one directory. For
// "/b/x.dump" and ".partial-" it is "/b/.x.dump.partial-XXXXXX", whose six X's mkstemp or mkdtemp
// overwrites in place.
std::string sibling_template(const std::string& output, const char* tag) {
  fs::path p(output);
  std::string name = p.filename().string();
  fs::path dir = p.parent_path();
  return (dir / ("." + name + tag + "XXXXXX")).string();
}

[[noreturn]] void staging_fail(const std::string& what, int err) {
  throw AppError(ErrorCode::BACKUP_001, what + ": " + std::strerror(err));
}

[[noreturn]] void refuse(const std::string& msg) { throw AppError(ErrorCode::BACKUP_001, msg); }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Removes one suffix at most: "3.dat.gz" becomes "3.dat".
std::string_view strip_compression(std::string_view name) {
  for (std::string_view ext : {".gz", ".lz4", ".zst"}) {
    if (ends_with(name, ext)) return name.substr(0, name.size() - ext.size());
  }
  return name;
}

// A regular file, not a link to one.
bool plain_file(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::regular && !ec;
}
bool plain_folder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

bool pg_dump_file_name(std::string_view name) {
  if (name == "toc.dat" || name == "blobs.toc") return true;
  // The prefix takes 6 characters and the suffix 4, so "blobs_12.toc" with its 12 characters
  // leaves the two digits "12". "blobs_.toc" leaves nothing, which all_digits rejects.
  if (name.rfind("blobs_", 0) == 0 && ends_with(name, ".toc")) return all_digits(name.substr(6, name.size() - 10));
  name = strip_compression(name);
  if (!ends_with(name, ".dat")) return false;
  name.remove_suffix(4);
  // Both "3052.dat.gz" and "blob_16403.dat" come down to bare digits here. "toc.dat.gz" comes down
  // to "toc" and is rejected.
  if (name.rfind("blob_", 0) == 0) name.remove_prefix(5);
  return all_digits(name);
}

// A folder that cannot be read counts as not empty, so it is not taken for a free one.
bool empty_folder(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it == fs::directory_iterator();
}
}  // namespace

// A single foreign entry, link or sub-folder rejects the whole folder, because accepting it lets
// commit() delete everything inside.
bool is_pg_dump_folder(const std::string& folder) {
  std::error_code ec;
  bool toc = false;
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (!plain_file(*it) || !pg_dump_file_name(name)) return false;
    if (name == "toc.dat") toc = true;
  }
  // A failed open or increment turns the iterator into the end iterator, so the error has to be
  // looked at after the loop as well.
  return !ec && toc;
}

bool is_mongodump_folder(const std::string& folder) {
  std::error_code ec;
  bool database = false;
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (plain_file(*it)) {
      if (name != "prelude.json" && strip_compression(name) != "oplog.bson") return false;
      continue;
    }
    // Links are neither plain files nor plain folders, so one at this level also rejects the
    // folder.
    if (!plain_folder(*it)) return false;
    std::error_code e2;
    for (fs::directory_iterator in(it->path(), e2), stop; in != stop; in.increment(e2)) {
      if (e2) return false;
      // Holds the text that the view below points into, so it must stay a named variable.
      const std::string name_in = in->path().filename().string();
      const std::string_view file = strip_compression(name_in);
      if (!plain_file(*in) || !(ends_with(file, ".bson") || ends_with(file, ".metadata.json"))) return false;
    }
    if (e2) return false;
    database = true;
  }
  return !ec && database;
}

OutputReplacement output_replacement(const domain::backup_restore::BackupConfig& config) {
  if (config.overwrite) return {OutputReplacement::Kind::Anything, {}};
  if (config.replaceable) return {OutputReplacement::Kind::Entry, *config.replaceable};
  return {};
}

namespace {
void refuse_existing(const std::string& output) {
  refuse("The output path '" + output +
         "' already exists and is not a backup of this format that Korvanest wrote there; choose another path, or "
         "confirm that it may be replaced");
}

// Compares the device and inode of the entry itself, without following a link. Another file put
// under the same name has a different inode and is not taken for the recorded one.
bool allowed_entry(const std::string& output, const OutputReplacement& replace) {
  if (replace.kind == OutputReplacement::Kind::Anything) return true;
  if (replace.kind == OutputReplacement::Kind::Nothing) return false;
  struct stat st {};
  return ::lstat(output.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == replace.entry.device &&
         static_cast<std::uint64_t>(st.st_ino) == replace.entry.inode;
}
}  // namespace

// What may stand at the output path: nothing; what `replace` allows, of a
// shape the backup may replace (a file for a single-file backup; for a
// folder backup an earlier backup folder of its kind); for a folder backup
// an empty folder.
void check_backup_output(const std::string& output, const OutputReplacement& replace, bool folder,
                         EarlierBackupFolderTest earlier) {
  std::error_code ec;
  const auto link = fs::symlink_status(output, ec);
  if (ec || link.type() == fs::file_type::not_found) return;
  if (!folder) {
    // Links are followed here, so a link to a folder is refused like a folder. A link to a regular
    // file goes on to the identity check, and the later rename replaces the link, not its target.
    const auto target = fs::status(output, ec);
    if (!ec && fs::is_directory(target)) {
      refuse("The output path '" + output + "' is a folder; enter a file name for the backup");
    }
    if (!ec && !fs::is_regular_file(target)) {
      refuse("The output path '" + output + "' is not a regular file; enter a file name for the backup");
    }
    if (!allowed_entry(output, replace)) refuse_existing(output);
    return;
  }
  // Refused even when it leads to a folder, since a rename acts on the link and not on the folder
  // behind it.
  if (fs::is_symlink(link)) refuse("The output path '" + output + "' is a link; enter a folder path for the backup");
  if (!fs::is_directory(link)) {
    refuse("The output path '" + output + "' exists and is not a folder; this format writes a folder");
  }
  // Comes before the replacement rule, so an empty folder is accepted even when nothing may be
  // replaced.
  if (empty_folder(output)) return;
  // Applies even when the user confirmed the overwrite; without a test function a folder that is
  // not empty is refused.
  if (!(earlier && earlier(output))) {
    refuse("The output folder '" + output +
           "' already holds files that are not an earlier backup of this format; choose an empty or new folder");
  }
  if (!allowed_entry(output, replace)) refuse_existing(output);
}

StagedOutput::StagedOutput(std::string output_path, OutputReplacement replace, bool folder,
                           EarlierBackupFolderTest earlier)
    : output_(std::move(output_path)), replace_(replace), folder_(folder), earlier_(earlier) {
  // A path ending in '/' has an empty file name, which leaves nothing to build the sibling's name
  // from.
  if (output_.empty() || fs::path(output_).filename().empty()) {
    throw AppError(ErrorCode::BACKUP_001, "Invalid output path: '" + output_ + "'");
  }
  check_backup_output(output_, replace_, folder_, earlier_);
  std::string tmpl = sibling_template(output_, ".partial-");
  if (folder_) {
    if (!::mkdtemp(tmpl.data())) staging_fail("Failed to create backup output", errno);
  } else {
    // Only the created file and its unique name matter; the descriptor is closed and the backup is
    // written through path().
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
  check_backup_output(output_, replace_, folder_, earlier_);
  std::error_code ec;
  std::string aside;
  // Where nothing may be replaced, the move itself refuses what appeared
  // since the check (a file system without that kind of move is checked
  // just before it instead).
  if (replace_.kind == OutputReplacement::Kind::Nothing && !fs::exists(fs::symlink_status(output_, ec))) {
    if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, output_.c_str(), RENAME_NOREPLACE) == 0) {
      committed_ = true;
      return;
    }
    if (errno == EEXIST) refuse_existing(output_);
    if (errno != EINVAL && errno != ENOSYS) staging_fail("Failed to move the backup into place", errno);
  }
  // Also reached when nothing may be replaced but an empty folder stands there, which the check
  // lets through.
  if (folder_ && fs::is_directory(fs::symlink_status(output_, ec))) {
    aside = sibling_template(output_, ".old-");
    // Reserves a unique name by creating an empty folder, which the rename below may replace with
    // the earlier backup.
    if (!::mkdtemp(aside.data())) staging_fail("Failed to replace the earlier backup", errno);
    if (::rename(output_.c_str(), aside.c_str()) != 0) {
      int err = errno;
      fs::remove(aside, ec);
      staging_fail("Failed to replace the earlier backup", err);
    }
  }
  if (::rename(staging_.c_str(), output_.c_str()) != 0) {
    int err = errno;
    // Puts the earlier backup back after a failed move. The error number is saved first because
    // this rename can change errno.
    if (!aside.empty()) ::rename(aside.c_str(), output_.c_str());
    staging_fail("Failed to move the backup into place", err);
  }
  // Set before the clean-up, because the backup is already in place. A failure to delete the old
  // folder is ignored and does not fail the run.
  committed_ = true;
  if (!aside.empty()) fs::remove_all(aside, ec);
}

domain::backup_restore::BackupResult finish_staged_backup(StagedOutput& staged,
                                                          const domain::backup_restore::ProgressCallback& progress,
                                                          SteadyClock::time_point start) {
  staged.commit();
  // Measured after the move, since the staging path no longer exists by then.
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
