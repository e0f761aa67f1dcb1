/*
 * Stands in for engines whose backup and restore cannot run yet: it describes the MongoDB engine's
 * file types, tools and capabilities, but both operations end in a RES_003 error.
 */
#include "providers/backup_restore/clients/pending_engines.hpp"

#include <sys/stat.h>

#include "providers/backup_restore/clients/engine_support.hpp"

namespace korvanest::providers::backup_restore {
namespace {

class PendingEngine : public br::BackupRestoreClient {
 public:
  Task<BackupResult> backup_database(BackupConfig, std::string, ConnectionConfig, ProgressCallback,
                                     br::CancelFlag) override {
    throw AppError(ErrorCode::RES_003, "Backup for this database type is not available yet");
    // Never reached, but it makes the function a coroutine, so the error above travels through the
    // returned task instead of being thrown straight from the call. The restore below relies on
    // the same pattern.
    co_return BackupResult{};
  }
  Task<BackupResult> restore_database(RestoreConfig, std::string, ConnectionConfig, ProgressCallback,
                                      br::CancelFlag) override {
    throw AppError(ErrorCode::RES_003, "Restore for this database type is not available yet");
    co_return BackupResult{};
  }
};

class MongodbEngine : public PendingEngine {
 public:
  explicit MongodbEngine(std::shared_ptr<CliToolManager> tools) : tools_(std::move(tools)) {}
  std::vector<std::string> file_extensions() const override { return {"archive", "gz", "bson"}; }
  std::optional<std::string> format_for_extension(const std::string& path) const override {
    struct stat st;
    // The folder test comes first, so a directory named "dump.bson" is reported as "directory". A
    // path that cannot be examined is judged by its name alone, and anything not ending in bson
    // counts as an archive.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "directory";
    if (br::file_extension_of(path) == "bson") return "bson";
    return "archive";
  }
  std::vector<std::string> required_tools() const override { return {"mongodump", "mongorestore"}; }
  br::BackupCapabilities capabilities() const override { return {true, true, false, false, true, {"archive", "directory"}}; }

 private:
  std::shared_ptr<CliToolManager> tools_;
};

}  // namespace

std::unique_ptr<br::BackupRestoreClient> make_mongodb_client(std::shared_ptr<CliToolManager> tools) {
  return std::make_unique<MongodbEngine>(std::move(tools));
}

}  // namespace korvanest::providers::backup_restore
