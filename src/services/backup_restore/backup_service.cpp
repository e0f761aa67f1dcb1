/*
 * Runs backups and restores one at a time, from loading the connection to writing the history row.
 * A run first registers a cancel flag, may detect the server version, and passes its checks before
 * it takes the single slot; only then does the engine work. The engine's result or error is kept
 * as an outcome value, so clean-up and history happen before it is returned or thrown. The mutex
 * guards both the slot and the list of registered flags, which lets a cancel reach a run that is
 * still checking as well as the active one.
 */
#include "services/backup_restore/backup_service.hpp"

#include <sys/stat.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "domain/backup_restore/url.hpp"
#include "providers/backup_restore/clients/factory.hpp"
#include "providers/backup_restore/utils/output_staging.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "services/backup_restore/backup_history.hpp"
#include "services/backup_restore/backup_outputs.hpp"
#include "services/connections/connection_service.hpp"
#include "support/redact.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::backup_restore {

namespace fs = std::filesystem;
using domain::connection::SavedConnection;

// Keeps a run's cancel flag in the service's list for as long as the object lives. The public run
// methods hold one in their coroutine frame, so the flag is removed on return, on an exception and
// when the task is dropped.
class RunRegistration {
 public:
  explicit RunRegistration(BackupRestoreService& service)
      : service_(service), flag_(std::make_shared<std::atomic<bool>>(false)) {
    std::lock_guard lock(service_.slot_mutex_);
    service_.checking_.push_back(flag_);
  }
  ~RunRegistration() {
    std::lock_guard lock(service_.slot_mutex_);
    auto& list = service_.checking_;
    // Compares shared pointers, not the values behind them, so only this run's flag goes even when
    // other flags hold the same value.
    list.erase(std::remove(list.begin(), list.end(), flag_), list.end());
  }
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  const br::CancelFlag& flag() const { return flag_; }

 private:
  BackupRestoreService& service_;
  br::CancelFlag flag_;
};

namespace {

// Follows links, so a link whose target is gone counts as missing here, unlike in path_taken.
bool path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Anything at all at the path, a dangling link too.
bool path_taken(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// Missing folders above the output are made owner-only as they are created.
void create_parent_folders(const std::string& output_path) {
  const fs::path parent = fs::path(output_path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  if (fs::exists(parent, ec)) return;
  std::vector<fs::path> missing;
  // Collects from the innermost folder outwards. For /a/b/c/out.sql with only /a present, the list
  // becomes /a/b/c, /a/b, and the reverse walk below creates /a/b first.
  for (fs::path p = parent; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this stop the walk could repeat forever if the root
    // were reported as missing.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because something else may create the folder between the check and this
    // call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw AppError(ErrorCode::BACKUP_001, "Failed to create the folder " + it->string() + ": " +
                                                std::error_code(errno, std::generic_category()).message());
    }
  }
}

// What a failed run left at an output path that was free before it: only
// a file the server may have begun there (the engines stage their own
// output, so they never leave one); a folder or a link is never removed.
void remove_partial_output(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself; a link to a regular file is therefore seen as a link
  // and left alone.
  if (fs::symlink_status(path, ec).type() == fs::file_type::regular) fs::remove(path, ec);
}

// Paths are the user's and absolute: a relative one would land in (or be
// read from) whatever folder the program was started in, and one beginning
// with "-" could reach a tool as an option.
void refuse_relative(const std::string& path, const char* what, ErrorCode code) {
  // An empty one is the engine's to refuse (or to ignore: a server-side backup).
  if (!path.empty() && !fs::path(path).is_absolute()) {
    throw AppError(code, std::string("The ") + what + " must be a full path (starting with /): '" + path + "'");
  }
}

// Whether the entry at `path` is one the user's yes would let a backup of
// `format` replace: a file for a file format, an earlier dump folder of its
// kind for a folder format. Anything else the engine refuses whatever the
// user says, naming why (a folder for a file, a folder of other files).
bool replaceable_with_yes(const std::string& path, const std::string& format) {
  std::error_code ec;
  const auto kind = fs::symlink_status(path, ec).type();
  // Folder formats carry ":directory" in their format string, as in "mongodb:directory:gzip"; all
  // others are treated as files. The result only means something for an entry that exists, since a
  // missing one is also "not a directory", so callers test for existence first.
  if (format.find(":directory") == std::string::npos) return kind != fs::file_type::directory;
  if (kind != fs::file_type::directory) return false;
  return format.rfind("postgresql:", 0) == 0 ? providers::backup_restore::is_pg_dump_folder(path)
                                             : providers::backup_restore::is_mongodump_folder(path);
}

bool empty_folder(const std::string& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return false;
  return fs::directory_iterator(path, ec) == fs::directory_iterator();
}

// Folders need the execute bit to be entered, hence 0700 against 0600 for files. The result of
// chmod is not looked at, so a failure here does not turn a finished backup into a failed one.
void make_owner_only(const std::string& path) {
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  ::chmod(path.c_str(), folder ? 0700 : 0600);
}

// Turns a cancellation into an ordinary result, so finish returns it to the caller instead of
// throwing.
BackupResult cancelled_result(const AppError& error) {
  BackupResult r;
  r.cancelled = true;
  r.error_message = redact_secrets(error.message());
  return r;
}

// Fills the fields that do not depend on how the run ended. It is called after the engine's turn,
// so created_at is close to the end of the run, not its start.
BackupHistoryEntry base_entry(const std::string& connection_id, const SavedConnection& c, const char* operation) {
  BackupHistoryEntry e;
  e.id = new_uuid_string();
  e.connection_id = connection_id;
  e.connection_name = c.name;
  e.database_type = std::string(domain::database_type_wire_name(c.database_type));
  e.operation = operation;
  e.created_at = format_datetime_rfc3339(now_utc());
  return e;
}

// An error outcome records the path that was asked for and leaves size and duration as they were
// in the entry. A result records the path it reports, or an empty one, and its error message takes
// precedence over a warning because both share one column.
void fill_from_outcome(BackupHistoryEntry& e, const RunOutcome& outcome, const std::string& failed_path,
                       std::optional<std::string> result_path) {
  if (const auto* error = std::get_if<AppError>(&outcome)) {
    e.file_path = failed_path;
    e.status = "failed";
    e.error_message = redact_secrets(error->message());
    return;
  }
  const auto& r = std::get<BackupResult>(outcome);
  e.file_path = result_path.value_or("");
  if (r.file_size) e.file_size = static_cast<std::int64_t>(*r.file_size);
  e.duration_ms = static_cast<std::int64_t>(r.duration_ms);
  e.status = history_status(r);
  if (r.error_message) e.error_message = redact_secrets(*r.error_message);
  else if (r.warning) e.error_message = redact_secrets(*r.warning);
}

// Last step of a run, after the history row: secrets are masked first, so neither the thrown error
// nor the returned result carries the unmasked text.
BackupResult finish(RunOutcome outcome) {
  outcome = redact_backup_outcome(std::move(outcome));
  if (auto* error = std::get_if<AppError>(&outcome)) throw *error;
  return std::get<BackupResult>(std::move(outcome));
}

// Runs the engine's task; every failure becomes an AppError outcome.
template <class Make>
Task<RunOutcome> run_engine(Make make, ErrorCode fallback) {
  RunOutcome outcome = BackupResult{};
  try {
    // make is called inside the try, so a failure while building the task is caught like one while
    // running it.
    outcome = co_await make();
  } catch (const AppError& e) {
    // Kept as it is, so the engine's own error code survives; other exceptions get the fallback
    // code of the calling operation.
    outcome = e;
  } catch (const std::exception& e) {
    outcome = AppError(fallback, e.what());
  }
  // BACKUP_005 is the cancellation code. Engines may throw it or return it as an error; both end
  // as a cancelled result here, which is what is_cancelled later looks for.
  if (const auto* error = std::get_if<AppError>(&outcome); error && error->has_code(ErrorCode::BACKUP_005)) {
    outcome = cancelled_result(*error);
  }
  co_return outcome;
}

bool is_cancelled(const RunOutcome& outcome) {
  const auto* r = std::get_if<BackupResult>(&outcome);
  return r && r->cancelled;
}

}  // namespace

BackupRestoreService::BackupRestoreService(Parts parts) : parts_(std::move(parts)) {}

Task<BackupRestoreService::ConnectionEngine> BackupRestoreService::load_engine(std::string id) const {
  // The tools log in as the workspace does: with the password typed at the
  // prompt when none is saved.
  auto load = [service = parts_.connections, id] {
    auto found = service->get_for_secret_use(id);
    if (found) service->apply_runtime_password(*found);
    return found;
  };
  // The lookup runs through run_blocking to keep store access off the event loop. The lambda holds
  // its own copies of the service pointer and the id.
  std::optional<SavedConnection> found = co_await run_blocking(std::move(load));
  if (!found) throw AppError::from_code(ErrorCode::CONN_002).with_context("connection_id", id);
  ConnectionEngine out;
  // Built after the session password was applied, so the URL can include it, and before the
  // connection is moved out of found below.
  out.url = providers::database::connection_url::build_connection_url(found->config);
  out.engine = providers::backup_restore::create_backup_client(found->database_type, parts_.tools);
  out.connection = std::move(*found);
  co_return out;
}

// True only for password login with a user name and no password. With user "app" and an empty
// password it asks; with no user name, another login type, a connection string or SQLite it does
// not.
bool BackupRestoreService::password_needed(const SavedConnection& loaded) {
  using domain::connection::AuthType;
  if (loaded.database_type == domain::DatabaseType::Sqlite) return false;
  // A typed connection string carries its own login.
  if (loaded.config.connection_string && !loaded.config.connection_string->empty()) return false;
  const auto& auth = loaded.config.auth;
  if (!auth || auth->type != AuthType::Password) return false;
  if (!auth->username || auth->username->empty()) return false;
  return !auth->password || auth->password->empty();
}

void BackupRestoreService::require_password(const SavedConnection& loaded) {
  if (!password_needed(loaded)) return;
  throw AppError(ErrorCode::CONN_012, "The password of " + loaded.name +
                                          " is needed: it is not saved, and none was given in this session.");
}

// Tests the flag before the slot, so a run cancelled during its checks ends as cancelled even
// while another run is active. Test and take happen under one lock, the same one cancel() uses, so
// a cancel falls either before the test or after the slot is taken and is seen in both cases.
BackupRestoreService::Take BackupRestoreService::take_slot(const br::CancelFlag& flag) {
  std::lock_guard lock(slot_mutex_);
  if (flag->load()) return Take::Cancelled;
  if (active_) return Take::Busy;
  active_ = flag;
  return Take::Taken;
}

void BackupRestoreService::free_slot() {
  std::lock_guard lock(slot_mutex_);
  active_.reset();
}

// Empties the slot however the engine's turn ends (also when the task is dropped).
struct BackupRestoreService::SlotRelease {
  BackupRestoreService& service;
  ~SlotRelease() { service.free_slot(); }
};

// Cancels every registered run, not just the active one. The active run's flag is normally in both
// places, and setting it twice changes nothing.
void BackupRestoreService::cancel() {
  std::lock_guard lock(slot_mutex_);
  if (active_) active_->store(true, std::memory_order_relaxed);
  for (const auto& flag : checking_) flag->store(true, std::memory_order_relaxed);
}

void BackupRestoreService::record(const BackupHistoryEntry& entry) const {
  try {
    insert_backup_history(parts_.store, entry);
  } catch (const std::exception&) {
    // A run's outcome never depends on its history row.
  }
}

std::vector<BackupHistoryEntry> BackupRestoreService::history(const std::optional<std::string>& connection_id,
                                                              std::uint32_t limit) const {
  return list_backup_history(parts_.store, connection_id, limit);
}

// The version is optional knowledge: with no detector set, or when detection throws, the run goes
// on without it.
Task<std::optional<std::uint32_t>> BackupRestoreService::detect_server_major(std::string connection_id) {
  if (!parts_.server_major) co_return std::nullopt;
  try {
    co_return co_await parts_.server_major(std::move(connection_id));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The detection runs on by itself (it releases what it opened); a cancel
// stops the waiting for it, and the run then ends cancelled at its slot.
Task<std::optional<std::uint32_t>> BackupRestoreService::detect_unless_cancelled(std::string connection_id,
                                                                                 br::CancelFlag flag) {
  struct Detection {
    std::atomic<bool> done{false};
    std::optional<std::uint32_t> major;
  };
  // Shared with the detached detection, which may still write its result after this coroutine has
  // returned.
  auto state = std::make_shared<Detection>();
  // Held by the detection, which may outlive the run's wait.
  auto self = shared_from_this();
  auto detect = [self, state, id = std::move(connection_id)]() -> Task<void> {
    auto detecting = self->detect_server_major(id);
    state->major = co_await std::move(detecting);
    // The release store pairs with the acquire loads below: whoever sees done as true also sees
    // the major written before it.
    state->done.store(true, std::memory_order_release);
  };
  spawn_detached(std::move(detect));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls every 50 ms, so a cancel is noticed after at most about that long, however slow the
  // server is to answer.
  while (!state->done.load(std::memory_order_acquire) && !flag->load()) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // After a cancel the detection may still be writing major, so it is read only once done is set.
  if (!state->done.load(std::memory_order_acquire)) co_return std::nullopt;
  co_return state->major;
}

Task<BackupResult> BackupRestoreService::start_backup(br::BackupConfig config, br::ProgressCallback progress) {
  // Registered before the detection starts, so a cancel during that wait already reaches this run.
  RunRegistration run(*this);
  // A version given by the caller is kept and saves the detection.
  if (!config.server_major) config.server_major = co_await detect_unless_cancelled(config.connection_id, run.flag());
  co_return co_await backup_run(std::move(config), std::move(progress), run.flag());
}

Task<BackupResult> BackupRestoreService::start_restore(br::RestoreConfig config, br::ProgressCallback progress) {
  RunRegistration run(*this);
  if (!config.server_major) config.server_major = co_await detect_unless_cancelled(config.connection_id, run.flag());
  co_return co_await restore_run(std::move(config), std::move(progress), run.flag());
}

// Same run without the detection: server_major reaches the engine as the caller left it.
Task<BackupResult> BackupRestoreService::backup(br::BackupConfig config, br::ProgressCallback progress) {
  RunRegistration run(*this);
  co_return co_await backup_run(std::move(config), std::move(progress), run.flag());
}

Task<BackupResult> BackupRestoreService::restore(br::RestoreConfig config, br::ProgressCallback progress) {
  RunRegistration run(*this);
  co_return co_await restore_run(std::move(config), std::move(progress), run.flag());
}

std::string output_exists_message(const std::string& path) {
  return "The output path '" + path +
         "' already exists and is not a backup of this format that Korvanest wrote there. Choose another path, or "
         "confirm that it may be replaced.";
}

// Tells ahead of a run whether the user must be asked. A free path or an empty folder is answered
// without loading the connection; otherwise a question is needed only if a yes could permit the
// replacement and the entry is not the recorded backup.
Task<OutputCheck> BackupRestoreService::check_output(br::BackupConfig config) {
  refuse_relative(config.output_path, "output path", ErrorCode::BACKUP_001);
  OutputCheck out;
  out.exists = path_taken(config.output_path);
  if (!out.exists || empty_folder(config.output_path)) co_return out;
  auto loaded = co_await load_engine(config.connection_id);
  const std::string format = backup_output_format(loaded.connection.database_type, config);
  if (!replaceable_with_yes(config.output_path, format)) co_return out;  // the run says why not
  // Captures by reference, which holds because this coroutine keeps config and format in its frame
  // while it awaits the lookup.
  auto look_up = [this, &config, &format] { return recorded_backup_output(parts_.store, config.output_path, format); };
  out.needs_confirmation = !(co_await run_blocking(look_up));
  co_return out;
}

// Checks come first and throw without a history row. Once the slot has been asked for, a
// cancelled, failed or finished run is cleaned up and recorded, and only then returned or thrown.
Task<BackupResult> BackupRestoreService::backup_run(br::BackupConfig config, br::ProgressCallback progress,
                                                    br::CancelFlag flag) {
  auto loaded = co_await load_engine(config.connection_id);
  const SavedConnection& connection = loaded.connection;
  require_password(connection);
  std::string url = std::move(loaded.url);
  // Replaced before the availability check, so the check and the engine both work with the chosen
  // database.
  if (config.database) url = domain::backup_restore::build_tool_connection_url(url, *config.database);
  auto& engine = loaded.engine;
  const br::BackupSupport support = co_await engine->check_availability(url);
  if (!support.supported) {
    throw AppError(ErrorCode::BACKUP_001, support.reason.value_or("Backup is not supported for this connection"));
  }
  refuse_relative(config.output_path, "output path", ErrorCode::BACKUP_001);
  // Noted before the engine runs; the clean-up after a failure relies on it to spare an entry that
  // was there already.
  const bool existed = path_taken(config.output_path);
  const std::string format = backup_output_format(connection.database_type, config);
  if (existed && !config.overwrite) {
    auto look_up = [this, &config, &format] { return recorded_backup_output(parts_.store, config.output_path, format); };
    // The recorded identity goes to the engine with the config, so it receives the device and
    // inode of the entry found here, not just a yes.
    config.replaceable = co_await run_blocking(look_up);
    // What no yes would let it replace is the engine's to refuse: it names why.
    if (!config.replaceable && replaceable_with_yes(config.output_path, format)) {
      throw AppError(ErrorCode::BACKUP_001, output_exists_message(config.output_path));
    }
  }
  // Comes after the refusals above, so a run refused by them creates no folders.
  create_parent_folders(config.output_path);

  RunOutcome outcome = BackupResult{};
  switch (take_slot(flag)) {
    // Thrown directly, so a run turned away because another is active leaves no history row, while
    // a cancelled one goes on to the recording below.
    case Take::Busy: throw AppError::from_code(ErrorCode::BACKUP_011);
    case Take::Cancelled: outcome = cancelled_result(AppError::from_code(ErrorCode::BACKUP_005)); break;
    case Take::Taken: {
      auto make = [&]() {
        return engine->backup_database(config, url, connection.config, progress, flag);
      };
      // Lives only in this case block: the slot is free again before the output is recorded and
      // the history row is written, and also when the coroutine is destroyed during the engine's
      // turn.
      SlotRelease release{*this};
      outcome = co_await run_engine(make, ErrorCode::BACKUP_001);
      break;
    }
  }

  const bool failed = std::holds_alternative<AppError>(outcome) || is_cancelled(outcome);
  if (failed && !existed) remove_partial_output(config.output_path);
  bool written = false;
  if (auto* r = std::get_if<BackupResult>(&outcome); r && r->success && !r->cancelled) {
    // Done before the output is recorded. A mode change does not alter the size or modification
    // time that the record compares.
    if (r->output_path) make_owner_only(*r->output_path);
    if (!r->warning) r->warning = kPlaintextWarning;
    // An empty output_path compares unequal, so a backup that reports only a remote location is
    // not recorded as a local output.
    written = r->output_path == config.output_path;
  }
  if (written) {
    auto note = [this, &config, &format] { record_backup_output(parts_.store, config.output_path, format); };
    co_await run_blocking(note);
  }

  BackupHistoryEntry entry = base_entry(config.connection_id, connection, "backup");
  std::optional<std::string> result_path;
  // A local path wins over a remote location; with neither, the history row gets an empty path.
  if (const auto* r = std::get_if<BackupResult>(&outcome)) result_path = r->output_path ? r->output_path : r->remote_location;
  fill_from_outcome(entry, outcome, config.output_path, result_path);
  auto write = [this, &entry] { record(entry); };
  co_await run_blocking(write);
  co_return finish(std::move(outcome));
}

Task<BackupResult> BackupRestoreService::restore_run(br::RestoreConfig config, br::ProgressCallback progress,
                                                     br::CancelFlag flag) {
  auto loaded = co_await load_engine(config.connection_id);
  const SavedConnection& connection = loaded.connection;
  // Refused before the password check and before the engine is asked anything.
  domain::connection::refuse_when_read_only(connection.read_only, connection.name, "Restoring a backup");
  require_password(connection);
  auto& engine = loaded.engine;
  // The URL the engine gives for this restore may differ from the connection's own; the
  // availability check and the restore both use it.
  const std::string target = co_await engine->restore_connection_url(config, loaded.url);
  const br::BackupSupport support = co_await engine->check_availability(target);
  if (!support.supported) {
    throw AppError(ErrorCode::BACKUP_001, support.reason.value_or("Restore is not supported for this connection"));
  }
  // Engines that do not need a local file skip these checks, so the path is not required to exist
  // on this machine.
  if (engine->restore_needs_local_file()) {
    refuse_relative(config.input_path, "backup file", ErrorCode::BACKUP_002);
    if (!path_exists(config.input_path)) throw AppError(ErrorCode::BACKUP_006, "Backup file not found: " + config.input_path);
    std::error_code ec;
    // status follows links, so a link to a regular backup file is accepted, while a link to a pipe
    // is refused.
    const auto kind = fs::status(config.input_path, ec).type();
    if (kind != fs::file_type::regular && kind != fs::file_type::directory) {
      throw AppError(ErrorCode::BACKUP_002, "The backup '" + config.input_path +
                                                "' is not a regular file or folder (a pipe or a device); only files "
                                                "and backup folders are restored");
    }
  }

  RunOutcome outcome = BackupResult{};
  switch (take_slot(flag)) {
    case Take::Busy: throw AppError::from_code(ErrorCode::BACKUP_011);
    case Take::Cancelled: outcome = cancelled_result(AppError::from_code(ErrorCode::BACKUP_005)); break;
    case Take::Taken: {
      // Replacing a SQLite file under the program's own open connection
      // would leave that connection writing to the unlinked old file.
      const bool replaces_file = connection.database_type == domain::DatabaseType::Sqlite &&
                                 (!config.sqlite || config.sqlite->replace_database);
      // The release sits inside make, so it happens only once the slot is taken, and a failure in
      // it becomes a recorded outcome of the run. Absent SQLite options count as replacing the
      // file.
      auto make = [&]() -> Task<BackupResult> {
        if (replaces_file && parts_.release_connection) co_await parts_.release_connection(config.connection_id);
        co_return co_await engine->restore_database(config, target, connection.config, progress, flag);
      };
      SlotRelease release{*this};
      outcome = co_await run_engine(make, ErrorCode::BACKUP_002);
      break;
    }
  }

  BackupHistoryEntry entry = base_entry(config.connection_id, connection, "restore");
  std::optional<std::string> result_path;
  // A restore that returned a result records the path it reports, while one that ended in an error
  // records the input path.
  if (const auto* r = std::get_if<BackupResult>(&outcome)) result_path = r->output_path;
  fill_from_outcome(entry, outcome, config.input_path, result_path);
  auto write = [this, &entry] { record(entry); };
  co_await run_blocking(write);
  co_return finish(std::move(outcome));
}

}  // namespace korvanest::services::backup_restore
