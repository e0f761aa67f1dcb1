// The CockroachDB engine: whole-database BACKUP and RESTORE jobs run by the
// cluster itself into and from a collection on node 1's local storage
// (nodelocal://1/…), followed until they end and cancelled on request. A
// node in a local Docker container can hand the finished collection to
// this machine.
//
// What may be lost is guarded: after a failed or cancelled backup only a
// collection this run created under its own default name is removed (a
// named collection may hold earlier backups); a restore over an existing
// database first restores under a temporary name, and the old database is
// dropped only once the restore job has succeeded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/ports.hpp"
#include "providers/backup_restore/clients/cockroach_jobs.hpp"
#include "providers/backup_restore/clients/container_access.hpp"

namespace korvanest::providers::backup_restore {

struct CockroachCollection {
  std::string uri;       // nodelocal://1/<sub_path>
  std::string sub_path;  // without leading or trailing "/"
};
// Accepts nodelocal://1/a/b, a/b and /a/b/ alike. Throws AppError `code`.
CockroachCollection parse_cockroach_collection(const std::string& text, ErrorCode code);

// A name in double quotes, inner double quotes doubled.
std::string double_quote_identifier(const std::string& name);

class CockroachdbBackupClient : public domain::backup_restore::BackupRestoreClient {
 public:
  // `timing` shortens the job polls in tests.
  explicit CockroachdbBackupClient(std::shared_ptr<ContainerAccess> containers, JobTiming timing = {});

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
  std::vector<std::string> file_extensions() const override { return {"crdb"}; }
  std::optional<std::string> format_for_extension(const std::string&) const override { return "crdb"; }
  domain::backup_restore::BackupCapabilities capabilities() const override {
    return {false, false, false, false, true, {"crdb"}};
  }
  bool restore_needs_local_file() const override { return false; }
  Task<domain::backup_restore::BackupSupport> check_availability(std::string tool_url) override;
  Task<std::vector<std::string>> list_backup_databases(std::string tool_url) override;

 private:
  std::shared_ptr<ContainerAccess> containers_;
  JobTiming timing_;
};

}  // namespace korvanest::providers::backup_restore
