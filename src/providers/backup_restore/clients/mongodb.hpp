// The MongoDB engine: mongodump writes an archive or a dump folder,
// mongorestore loads one (under another database name through
// --nsFrom/--nsTo), mongosh (or the legacy mongo shell) lists databases and
// measures collections. It works from the connection URI; the secrets in it
// reach the dump and restore tools through a private --config file and the
// shell through its standard input, never through a command line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/ports.hpp"
#include "providers/backup_restore/utils/cli_manager.hpp"
#include "providers/backup_restore/utils/mongo_credentials.hpp"

namespace korvanest::providers::backup_restore {

std::vector<std::string> mongodump_args(const domain::backup_restore::BackupConfig& config, const MongoUriParts& uri,
                                        const std::optional<std::string>& config_file,
                                        const std::string& output_path);
std::vector<std::string> mongorestore_args(const domain::backup_restore::RestoreConfig& config,
                                           const MongoUriParts& uri, const std::optional<std::string>& config_file);
std::vector<std::string> mongosh_args(const MongoUriParts& uri, const std::string& script);
// The size script of the backup: the selected collections, or all of them.
std::string mongo_size_script(const std::vector<std::string>& items);

// The database the URL names (path form or ";database=" form); none when
// it names none.
std::optional<std::string> mongo_url_database(const std::string& url);
// The database of the first namespace in a mongodump archive (gzip or
// plain); none when the first 8192 bytes do not tell.
std::optional<std::string> read_archive_database(const std::string& path);
// The one database a dump folder holds (its one sub-folder with .bson
// files); none otherwise.
std::optional<std::string> read_dump_folder_database(const std::string& path);
// Whether a file other than a folder, anywhere below `folder`, ends in
// ".gz". Links are not followed, so a link cycle ends the search.
bool folder_has_gz_file(const std::string& folder);

class MongodbBackupClient : public domain::backup_restore::BackupRestoreClient {
 public:
  explicit MongodbBackupClient(std::shared_ptr<CliToolManager> tools) : tools_(std::move(tools)) {}

  Task<domain::backup_restore::BackupResult> backup_database(domain::backup_restore::BackupConfig config,
                                                             std::string tool_url,
                                                             domain::connection::ConnectionConfig connection,
                                                             domain::backup_restore::ProgressCallback progress,
                                                             domain::backup_restore::CancelFlag cancel) override;
  Task<domain::backup_restore::BackupResult> restore_database(domain::backup_restore::RestoreConfig config,
                                                              std::string tool_url,
                                                              domain::connection::ConnectionConfig connection,
                                                              domain::backup_restore::ProgressCallback progress,
                                                              domain::backup_restore::CancelFlag cancel) override;
  Task<std::optional<domain::backup_restore::InstalledToolStatus>> tool_status(std::optional<std::uint32_t>) override;
  std::vector<std::string> file_extensions() const override { return {"archive", "gz", "bson"}; }
  std::optional<std::string> format_for_extension(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {"mongodump", "mongorestore"}; }
  domain::backup_restore::BackupCapabilities capabilities() const override {
    return {true, true, false, false, true, {"archive", "directory"}};
  }
  Task<std::vector<std::string>> list_backup_databases(std::string tool_url) override;
  Task<std::string> restore_connection_url(domain::backup_restore::RestoreConfig& config,
                                           std::string tool_url) override;

  CliToolManager& tools() const { return *tools_; }

 private:
  std::shared_ptr<CliToolManager> tools_;
};

}  // namespace korvanest::providers::backup_restore
