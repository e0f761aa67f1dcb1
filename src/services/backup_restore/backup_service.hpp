// The backup service: runs one backup or restore at a time over the engine
// of the connection's database type, lets a cancel reach the run from its
// first check on, and records every run that reached its engine.
//
// The slot: `active_` holds the flag of the run whose engine works (empty
// when none does); `checking_` the flags of runs still in their checks. Both
// are guarded by `slot_mutex_`, held only to test and set, never across an
// await. A flag only ever goes from false to true.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/ports.hpp"
#include "domain/connection/saved_connection.hpp"
#include "providers/backup_restore/utils/cli_manager.hpp"
#include "repositories/store/storage.hpp"
#include "services/backup_restore/run_records.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::connections {
class ConnectionService;
}

namespace korvanest::services::backup_restore {

namespace br = domain::backup_restore;

// Registers a run for cancels while it exists (its checks); the engine's
// turn moves the flag into the slot.
class RunRegistration;

// What stands at a backup's output path: whether anything does, and
// whether the user must confirm replacing it (it is not this program's own
// backup of that format there, and it is something a yes lets the backup
// replace: not a folder for a file format, not a folder of other files).
struct OutputCheck {
  bool exists = false;
  bool needs_confirmation = false;
};

// The refusal of a backup onto an entry it may not replace.
std::string output_exists_message(const std::string& path);

class BackupRestoreService : public std::enable_shared_from_this<BackupRestoreService> {
 public:
  struct Parts {
    std::shared_ptr<connections::ConnectionService> connections;
    std::shared_ptr<providers::backup_restore::CliToolManager> tools;
    repositories::store::Storage store;
    // The server's major version of a saved connection, none when it cannot
    // be read in time; must leave the connection's live state as it was.
    std::function<Task<std::optional<std::uint32_t>>(std::string)> server_major;
    // Closes the program's own live connection of the id and its sessions
    // (before a restore replaces the database file under it).
    std::function<Task<void>(std::string)> release_connection;
  };
  explicit BackupRestoreService(Parts parts);

  // The commands' runs: the server's major version is asked first when the
  // configuration has none; a cancel sent from here on stops the run.
  Task<BackupResult> start_backup(br::BackupConfig config, br::ProgressCallback progress);
  Task<BackupResult> start_restore(br::RestoreConfig config, br::ProgressCallback progress);

  // The runs themselves; the outcome is masked. Throws AppError.
  Task<BackupResult> backup(br::BackupConfig config, br::ProgressCallback progress);
  Task<BackupResult> restore(br::RestoreConfig config, br::ProgressCallback progress);

  // What the Backup dialog asks before it starts: BACKUP_001 for a relative
  // path, CONN_002 for a connection that is not saved.
  Task<OutputCheck> check_output(br::BackupConfig config);

  // Sets the flag of the running engine and of every run in its checks.
  void cancel();

  std::vector<BackupHistoryEntry> history(const std::optional<std::string>& connection_id, std::uint32_t limit) const;

  Task<std::optional<std::uint32_t>> detect_server_major(std::string connection_id);

  // A saved connection with its secrets, its tool URL and the engine of its
  // database type. Throws CONN_002 when it is not saved.
  struct ConnectionEngine {
    domain::connection::SavedConnection connection;
    std::string url;
    std::unique_ptr<br::BackupRestoreClient> engine;
  };
  Task<ConnectionEngine> load_engine(std::string connection_id) const;

  // Whether the tools would log in without a password the login needs: a
  // password login with a user name, no saved password and none typed at
  // the prompt for this run. The dialogs then ask for one (held, never stored).
  static bool password_needed(const domain::connection::SavedConnection& loaded);
  // CONN_012 without any attempt to log in when the password is needed and
  // none was given: a tool or listing run without it would only be refused.
  static void require_password(const domain::connection::SavedConnection& loaded);

  const std::shared_ptr<providers::backup_restore::CliToolManager>& cli_tool_manager() const { return parts_.tools; }
  const std::shared_ptr<connections::ConnectionService>& connection_service() const { return parts_.connections; }

 private:
  friend class RunRegistration;
  enum class Take { Taken, Busy, Cancelled };
  struct SlotRelease;
  Task<BackupResult> backup_run(br::BackupConfig config, br::ProgressCallback progress, br::CancelFlag flag);
  Task<BackupResult> restore_run(br::RestoreConfig config, br::ProgressCallback progress, br::CancelFlag flag);
  Task<std::optional<std::uint32_t>> detect_unless_cancelled(std::string connection_id, br::CancelFlag flag);
  Take take_slot(const br::CancelFlag& flag);
  void free_slot();
  void record(const BackupHistoryEntry& entry) const;

  Parts parts_;
  mutable std::mutex slot_mutex_;
  br::CancelFlag active_;
  std::vector<br::CancelFlag> checking_;
};

// The texts every run uses.
inline constexpr const char* kPlaintextWarning =
    "Backup written in plaintext (owner-only permissions where supported). Store it securely; encryption-at-rest "
    "is not yet applied.";

}  // namespace korvanest::services::backup_restore
