// The SQL Server engine: native .bak files written and read by the server
// itself (BACKUP DATABASE … TO DISK, RESTORE DATABASE … FROM DISK) over
// TDS. The server reaches only its own file system, so the engine works
// only with a server on this machine, refusing any other host before it
// makes contact; for a server in a local Docker container the .bak is moved
// between the container and this machine, and the copy inside the container
// is removed on every path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/ports.hpp"
#include "providers/backup_restore/clients/container_access.hpp"

namespace korvanest::providers::backup_restore {

// "[" + name with every "]" doubled + "]".
std::string bracket_quote_identifier(const std::string& name);

// The BACKUP DATABASE statement of `database` to the server-side path.
// Throws BACKUP_001 when encryption is asked for without an encryptor name.
std::string mssql_backup_statement(const std::string& database, const std::string& server_path,
                                   const std::optional<domain::backup_restore::MssqlBackupOptions>& options);

// One row of RESTORE FILELISTONLY: the logical name (column 0) and the type
// (column 2).
struct MssqlBackupFile {
  std::optional<std::string> logical_name;
  std::optional<std::string> type;
};

// The server's data folder with its separator at the end; the default
// folder when the server answered nothing usable.
std::string mssql_data_folder(const std::optional<std::string>& server_value);

// The ", MOVE N'…' TO N'…'" clauses that put every file of the backup under
// the target's own names in `folder`. Throws BACKUP_002 for a file that
// cannot be moved by name alone (full-text, FILESTREAM) or has no type.
std::string mssql_move_clauses(const std::string& target, const std::string& folder,
                               const std::vector<MssqlBackupFile>& files);

class MssqlBackupClient : public domain::backup_restore::BackupRestoreClient {
 public:
  explicit MssqlBackupClient(std::shared_ptr<ContainerAccess> containers);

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
  std::vector<std::string> file_extensions() const override { return {"bak"}; }
  std::optional<std::string> format_for_extension(const std::string& path) const override;
  domain::backup_restore::BackupCapabilities capabilities() const override {
    return {false, false, false, false, true, {"bak"}};
  }
  Task<domain::backup_restore::BackupSupport> check_availability(std::string tool_url) override;
  Task<std::vector<std::string>> list_backup_databases(std::string tool_url) override;

 private:
  std::shared_ptr<ContainerAccess> containers_;
};

}  // namespace korvanest::providers::backup_restore
