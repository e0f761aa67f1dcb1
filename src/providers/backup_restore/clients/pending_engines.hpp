// MongoDB: its constant answers are here; the
// backup and restore themselves are not built yet and say so (RES_003).
#pragma once

#include <memory>

#include "domain/backup_restore/ports.hpp"
#include "providers/backup_restore/utils/cli_manager.hpp"

namespace korvanest::providers::backup_restore {

std::unique_ptr<domain::backup_restore::BackupRestoreClient> make_mongodb_client(std::shared_ptr<CliToolManager> tools);

}  // namespace korvanest::providers::backup_restore
