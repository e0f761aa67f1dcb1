// The engine of each database type.
#pragma once

#include <memory>

#include "domain/backup_restore/ports.hpp"
#include "domain/database_type.hpp"
#include "providers/backup_restore/utils/cli_manager.hpp"

namespace korvanest::providers::backup_restore {

// Never fails; every type without an engine of its own gets the SQLite one.
std::unique_ptr<domain::backup_restore::BackupRestoreClient> create_backup_client(
    domain::DatabaseType type, std::shared_ptr<CliToolManager> tools);

}  // namespace korvanest::providers::backup_restore
