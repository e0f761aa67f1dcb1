// The PostgreSQL engine: pg_dump for backups, pg_restore for archives, psql
// for plain (and gzip-compressed plain) SQL, sizes, listing and creation.
#pragma once

#include <map>
#include <memory>

#include "domain/backup_restore/ports.hpp"
#include "domain/backup_restore/url.hpp"
#include "providers/backup_restore/clients/pg_table_names.hpp"
#include "providers/backup_restore/utils/cli_manager.hpp"

namespace korvanest::providers::backup_restore {

// The class keeps no state apart from the shared tool manager. The Task methods take their
// arguments by value, so a coroutine body owns its copies and stays valid after the caller's
// variables are gone; turning these into references would tie the task to the caller's scope.
class PostgresBackupClient : public domain::backup_restore::BackupRestoreClient {
 public:
  // The pointer is moved in, which hands over the caller's reference without touching the count,
  // and it is stored without a null check.
  explicit PostgresBackupClient(std::shared_ptr<CliToolManager> tools) : tools_(std::move(tools)) {}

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
  Task<std::optional<domain::backup_restore::InstalledToolStatus>> tool_status(
      std::optional<std::uint32_t> preferred_major) override;
  // A fixed list with no leading dots. The last entry stands for compressed plain SQL, which goes
  // to psql like its uncompressed form.
  std::vector<std::string> file_extensions() const override { return {"dump", "sql", "backup", "tar", "gz"}; }
  std::optional<std::string> format_for_extension(const std::string& path) const override;
  // The list does not depend on the operation: the same three names come back whether a backup or
  // a restore is planned.
  std::vector<std::string> required_tools() const override { return {"pg_dump", "pg_restore", "psql"}; }
  bool uses_versioned_tools() const override { return true; }
  domain::backup_restore::BackupCapabilities capabilities() const override;
  Task<std::vector<std::string>> list_backup_databases(std::string tool_url) override;
  Task<void> create_backup_database(std::string tool_url, std::string name) override;
  // The answer depends on the input path alone, and it is optional, so callers must handle a path
  // for which no tool is named.
  std::optional<std::string> restore_tool(const std::string& input_path) const override;
  Task<std::optional<std::string>> restore_refusal(domain::backup_restore::RestoreConfig config,
                                                   domain::connection::ConnectionConfig connection) override;

 private:
  // Shared ownership keeps the manager alive for as long as this client exists, even if its
  // creator lets go first.
  std::shared_ptr<CliToolManager> tools_;
};

// pg_dump's arguments writing to `file`, one exact -t per selected table.
std::vector<std::string> pg_dump_arguments(const domain::backup_restore::BackupConfig& config,
                                           const domain::backup_restore::PostgresToolTarget& target,
                                           const std::string& file, const std::vector<PgTableName>& tables);
// Takes the same parsed table names as pg_dump_arguments, so the sizes asked for and the tables
// dumped can come from one selection.
std::string pg_size_query(const std::vector<PgTableName>& tables);
// "name|size" lines; a repeated name keeps its last size.
std::map<std::string, std::uint64_t> parse_pg_sizes(const std::string& stdout_text);
// Whether the file starts with the gzip magic bytes.
bool is_gzip_file(const std::string& path);

}  // namespace korvanest::providers::backup_restore
