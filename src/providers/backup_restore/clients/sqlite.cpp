/*
 * Backs up a SQLite file, either through SQLite's online backup API or as an SQL script, and
 * restores one by swapping in a checked copy or by running a script against the target. Backup
 * writes to a staged output and hands it to finish_staged_backup once the copy is complete. A
 * replacing restore makes its own temporary file in the target's directory and checks it before
 * the rename. Each connection is held by a small owner, so an error thrown midway still closes it.
 * A stop can interrupt a backup, but a restore runs to its end.
 */
#include "providers/backup_restore/clients/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "providers/backup_restore/clients/engine_support.hpp"
#include "domain/backup_restore/url.hpp"
#include "providers/backup_restore/utils/output_staging.hpp"
#include "providers/database/sqlite/sqlite_file_guard.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::backup_restore {
namespace {
namespace fs = std::filesystem;

// Shared by the plain timeout set on each connection and by the stoppable handler that replaces it
// during backups.
constexpr int kBusyTimeoutMs = 5000;

// Owns one connection; copying is disabled because two owners would close the same handle. It is
// opened without SQLite's mutex, so one connection must not be used by two threads at once.
class Db {
 public:
  Db(const std::string& path, int flags, ErrorCode code, const std::string& prefix) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // A failed open usually still yields a handle, which holds the message and must be closed.
      // The text is copied out before that, and by hand, because a throwing constructor does not
      // run its destructor.
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw AppError(code, prefix + msg);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  // SQLite refuses to close a connection that still has open statements or backups, so users of
  // this class finish those first.
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Compares device and inode, so symbolic and hard links to the same file are recognised. If either
// path does not exist the answer is false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The source is opened read-only and never created: a missing file is an
// error, not an empty database.
std::unique_ptr<Db> open_source(const std::string& path, const std::string& prefix) {
  struct stat st;
  // Checked ahead of the open so that the message carries the system's reason.
  if (::stat(path.c_str(), &st) != 0) {
    throw AppError(ErrorCode::BACKUP_001, prefix + "unable to open database file: " + std::strerror(errno));
  }
  return std::make_unique<Db>(path, SQLITE_OPEN_READONLY, ErrorCode::BACKUP_001, prefix);
}

void sleep_checking(const StopToken& stop, int ms) {
  // Sleeps in slices of 10 ms, so a stop is noticed quickly; the caller then tests the token again
  // itself.
  for (int waited = 0; waited < ms; waited += 10) {
    if (stop.requested()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SQLite's own busy wait, given up as soon as a stop is requested, so a
// locked source never holds a cancelled copy for the full timeout.
int busy_until_stopped(void* token, int attempts) {
  // SQLite passes the number of earlier calls for the same lock: after 500 waits of 10 ms the
  // product reaches 5000 and the 0 returned makes the operation fail as busy.
  if (static_cast<const StopToken*>(token)->requested() || attempts * 10 >= kBusyTimeoutMs) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 1;
}

void binary_copy(const std::string& source, const std::string& dest, const StopToken& stop) {
  auto src = open_source(source, "Failed to open source database: ");
  // This takes the place of the timeout set on opening, since a connection has one busy handler.
  // It keeps a pointer to the token, which must therefore outlive the connection.
  sqlite3_busy_handler(src->get(), busy_until_stopped, const_cast<StopToken*>(&stop));
  Db dst(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, ErrorCode::BACKUP_001, "Failed to create backup file: ");
  // Errors of the backup are recorded on the destination connection, which is why the messages
  // below are read from there.
  sqlite3_backup* b = sqlite3_backup_init(dst.get(), "main", src->get(), "main");
  if (!b) throw AppError(ErrorCode::BACKUP_001, std::string("Failed to initialize backup: ") + sqlite3_errmsg(dst.get()));
  int busy_steps = 0;
  // Each way out of this loop must lead to sqlite3_backup_finish before the connections are
  // closed.
  while (true) {
    if (stop.requested()) {
      sqlite3_backup_finish(b);
      throw AppError::from_code(ErrorCode::BACKUP_005);
    }
    // Copies at most 100 pages, then lets go of the source lock, so other connections can write in
    // between and a stop is seen even on a large database.
    int rc = sqlite3_backup_step(b, 100);
    if (rc == SQLITE_OK) {
      busy_steps = 0;
      continue;
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      // Back off while another connection holds the lock instead of spinning.
      sleep_checking(stop, std::min(250, 50 * ++busy_steps));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    sqlite3_backup_finish(b);
    throw AppError(ErrorCode::BACKUP_001, std::string("Backup step failed: ") + sqlite3_errmsg(dst.get()));
  }
  if (sqlite3_backup_finish(b) != SQLITE_OK) {
    throw AppError(ErrorCode::BACKUP_001, std::string("Backup step failed: ") + sqlite3_errmsg(dst.get()));
  }
}

void sql_dump(const std::string& source, const std::string& dest, const StopToken& stop) {
  auto src = open_source(source, "Failed to open database: ");
  sqlite3_busy_handler(src->get(), busy_until_stopped, const_cast<StopToken*>(&stop));
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) throw AppError(ErrorCode::BACKUP_001, std::string("Failed to write SQL dump: ") + std::strerror(errno));
  std::vector<char> buffer(1 << 16);
  out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  sqlite_dump_sql(src->get(), out, stop);
  // Flushed by hand because a failed write of buffered data would go unnoticed in the destructor.
  out.flush();
  if (!out) throw AppError(ErrorCode::BACKUP_001, "Failed to write SQL dump: write error");
}

BackupResult sqlite_backup(const BackupConfig& config, const std::string& url, const ProgressCallback& progress,
                           const StopToken& stop) {
  check_selection(config);
  const auto start = SteadyClock::now();
  std::string path = sqlite_database_path(url);
  send(progress, start_record("Starting SQLite backup..."));
  // Refused before staging, since the finished backup would take the place of the database it was
  // read from.
  if (same_file(path, config.output_path)) {
    throw AppError(ErrorCode::BACKUP_001, "The output path is the database file itself");
  }
  StagedOutput staged(config.output_path, output_replacement(config), false);
  // Without SQLite options the backup is a binary copy.
  if (config.sqlite && config.sqlite->format == br::SqliteBackupFormat::SqlDump) {
    sql_dump(path, staged.path(), stop);
  } else {
    binary_copy(path, staged.path(), stop);
  }
  BackupResult r = finish_staged_backup(staged, progress, start);
  return r;
}

[[noreturn]] void fail2(const std::string& msg) { throw AppError(ErrorCode::BACKUP_002, msg); }

std::string quick_check(const std::string& path, const char* pragma, const std::string& open_prefix,
                        const std::string& run_prefix) {
  Db db(path, SQLITE_OPEN_READONLY, ErrorCode::BACKUP_002, open_prefix);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db.get(), pragma, -1, &s, nullptr) != SQLITE_OK) fail2(run_prefix + sqlite3_errmsg(db.get()));
  std::string text;
  int rc = sqlite3_step(s);
  // A null column leaves the text empty, which the callers also reject.
  if (rc == SQLITE_ROW && sqlite3_column_text(s, 0)) text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  else if (rc != SQLITE_ROW) {
    // The message is copied first, since finalizing the statement can change it, and the statement
    // must be gone before the connection closes.
    std::string err = sqlite3_errmsg(db.get());
    sqlite3_finalize(s);
    fail2(run_prefix + err);
  }
  sqlite3_finalize(s);
  return text;
}

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 gen{std::random_device{}()};
  // The upper bound is 61 because there are 62 characters; index 62 would be the string's
  // terminator.
  std::uniform_int_distribution<int> d(0, 61);
  std::string s;
  for (int i = 0; i < 6; ++i) s.push_back(kChars[d(gen)]);
  return s;
}

// Copies the input next to the target, checks it and renames it over the
// target; a failure before the rename leaves the target untouched.
std::optional<std::string> replace_database(const std::string& target, const std::string& input) {
  if (!is_sqlite_file(input)) fail2("Source file is not a valid SQLite database");
  std::error_code ec;
  fs::path dir = fs::path(target).parent_path();
  // A bare file name has no parent, so the current directory is used. Staging beside the target
  // matters because rename cannot cross file systems.
  if (dir.empty()) dir = fs::current_path(ec);
  else if (dir.is_relative()) dir = fs::current_path(ec) / dir;
  if (ec) fail2("Failed to stage restore file: " + ec.message());
  std::string staged;
  int fd = -1;
  for (int attempt = 0; attempt < 65536 && fd < 0; ++attempt) {
    staged = (dir / (".restore-" + random_suffix() + ".tmp")).string();
    // O_EXCL makes creation fail if the name is taken, so an existing file is never overwritten.
    // That one error leads to a new name, and others end the restore at once.
    fd = ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) fail2(std::string("Failed to stage restore file: ") + std::strerror(errno));
  }
  if (fd < 0) fail2("Failed to stage restore file: too many temporary files exist");
  // From here on each exit closes the descriptor and deletes the temporary file, unless keep is
  // set.
  struct Cleanup {
    std::string path;
    int fd;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{staged, fd};
  int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail2(std::string("Failed to open restore source: ") + std::strerror(errno));
  char buf[8192];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite errno before the message is built.
      int err = errno;
      ::close(in);
      fail2(std::string("Failed to stage restore file: ") + std::strerror(err));
    }
    if (n == 0) break;
    // A write may take less than it was given: of 8192 bytes it might accept 5000, and the next
    // pass sends the remaining 3192 from that offset.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(in);
        fail2(std::string("Failed to stage restore file: ") + std::strerror(err));
      }
      off += w;
    }
  }
  ::close(in);
  // The database keeps the access the user gave its file (a new file
  // would be 0600).
  struct stat original {};
  // The mask keeps the permission bits and drops the file type. If there is no target yet, the
  // stat fails, the second half is skipped and the new file stays at 0600.
  if (::stat(target.c_str(), &original) == 0 && ::fchmod(fd, original.st_mode & 07777) != 0) {
    fail2(std::string("Failed to stage restore file: ") + std::strerror(errno));
  }
  if (!is_sqlite_file(staged)) fail2("Staged restore file is not a valid SQLite database");
  // Contents must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file with missing data.
  if (::fsync(fd) != 0) fail2(std::string("Failed to fsync staged file: ") + std::strerror(errno));
  std::string check = quick_check(staged, "PRAGMA quick_check", "Staged restore file is not a valid SQLite database: ",
                                  "Staged restore file is not a valid SQLite database: ");
  if (check != "ok") fail2("Staged restore file is not a valid SQLite database: " + check);
  // The swap is atomic: whoever opens the target finds either the old file or the complete new
  // one.
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    fail2(std::string("Failed to replace database: ") + std::strerror(errno));
  }
  // The temporary name now belongs to the target, so the cleanup has nothing left to delete.
  cleanup.keep = true;
  std::optional<std::string> warning;
  // These sidecars belong to the replaced database, and SQLite could apply an old log to the new
  // file. Their absence is normal. The swap has already happened, so another error yields a
  // warning and not a failure.
  for (const char* side : {"-wal", "-shm"}) {
    if (::unlink((target + side).c_str()) != 0 && errno != ENOENT) {
      warning =
          "Restore completed but a stale WAL/SHM sidecar could not be removed; the database may be inconsistent on "
          "reopen.";
    }
  }
  // Syncing the directory makes the rename itself durable; this is best effort, and a failure is
  // not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return warning;
}

void execute_sql(const std::string& target, const std::string& input) {
  std::ifstream in(input, std::ios::binary);
  if (!in) fail2(std::string("Failed to read SQL file: ") + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked before the open below, which would create a missing target even for a script that is
  // then refused.
  if (!is_valid_utf8(text)) fail2("Failed to read SQL file: stream did not contain valid UTF-8");
  Db db(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, ErrorCode::BACKUP_002, "Failed to open database: ");
  // The script writes into this database only: never a file elsewhere.
  database::sqlite::guard_other_database_files(db.get());
  char* err = nullptr;
  // Execution stops at the first error. Statements already committed stay in the database unless
  // the script wrapped them in a transaction.
  const int rc = sqlite3_exec(db.get(), text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // SQLITE_AUTH means a statement was denied by an authorizer, so the specific refusal text
    // replaces SQLite's general one. The message is copied before err is freed, and freeing a null
    // pointer does nothing.
    std::string msg = rc == SQLITE_AUTH ? database::sqlite::kOtherDatabaseFilesRefused : (err ? err : sqlite3_errmsg(db.get()));
    sqlite3_free(err);
    fail2("Failed to execute SQL restore: " + msg);
  }
}

BackupResult sqlite_restore(const SqliteBackupClient& engine, const RestoreConfig& config, const std::string& url,
                            const ProgressCallback& progress) {
  const auto start = SteadyClock::now();
  std::string target = sqlite_database_path(url);
  send(progress, start_record("Starting SQLite restore..."));
  auto format = engine.format_for_extension(config.input_path);
  // Replacing is the default when no SQLite options are given. A format that could not be
  // determined passes both mode checks and is left to the chosen path to accept or reject.
  const bool replace = !config.sqlite || config.sqlite->replace_database;
  std::optional<std::string> warning;
  if (replace) {
    if (format == "sql") fail2("Cannot replace database with an SQL file. Use 'Execute SQL' mode instead.");
    warning = replace_database(target, config.input_path);
  } else {
    if (format == "binary") fail2("Cannot execute a binary SQLite file as SQL. Use 'Replace Database' mode instead.");
    execute_sql(target, config.input_path);
  }
  // This runs on the target after it was changed, so a failure is reported but does not bring the
  // former contents back.
  if (config.sqlite && config.sqlite->verify_integrity) {
    std::string check = quick_check(target, "PRAGMA integrity_check",
                                    "Failed to open restored database for integrity check: ",
                                    "Integrity check failed to run: ");
    if (check != "ok") fail2("Restored database failed integrity check: " + check);
  }
  const std::uint64_t size = path_size(config.input_path);
  send(progress, final_record("Restore completed", size, start));
  BackupResult r;
  r.success = true;
  r.output_path = config.input_path;
  r.file_size = size;
  r.duration_ms = elapsed_ms(start);
  r.warning = warning;
  return r;
}

std::string read_file_prefix(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string buf(n, '\0');
  // A file shorter than n gives an empty string, not a partial prefix.
  if (!in.read(buf.data(), static_cast<std::streamsize>(n))) return {};
  return buf;
}

}  // namespace

std::string sqlite_database_path(const std::string& url) {
  if (url.empty()) throw AppError(ErrorCode::BACKUP_001, "Empty SQLite database path");
  if (url.size() > 8 && url.rfind("sqlite://", 0) == 0) {
    // The URL builder percent-encodes "?", "#" and "%" of the path.
    std::string rest = br::percent_decode_bytes(url.substr(9));
    if (rest.empty()) throw AppError(ErrorCode::BACKUP_001, "Empty SQLite database path");
    return rest;
  }
  if (url == "sqlite://") throw AppError(ErrorCode::BACKUP_001, "Empty SQLite database path");
  return url;
}

bool is_sqlite_file(const std::string& path) {
  // The length is given because the signature ends in a zero byte; built from the literal alone
  // the string would have 15 bytes and never equal the 16 read.
  static const std::string kMagic("SQLite format 3\0", 16);
  return read_file_prefix(path, 16) == kMagic;
}

std::optional<std::string> SqliteBackupClient::format_for_extension(const std::string& path) const {
  // The extension wins over the content, so a .sql name is never probed. Other names are judged by
  // the file header, and a missing or short file gives no format.
  auto ext = br::file_extension_of(path);
  if (ext == "db" || ext == "sqlite" || ext == "sqlite3") return "binary";
  if (ext == "sql") return "sql";
  if (is_sqlite_file(path)) return "binary";
  return std::nullopt;
}

br::BackupCapabilities SqliteBackupClient::capabilities() const {
  return {false, false, false, false, false, {"binary_copy", "sql_dump"}};
}

Task<BackupResult> SqliteBackupClient::backup_database(BackupConfig config, std::string url, ConnectionConfig,
                                                       ProgressCallback progress, br::CancelFlag cancel) {
  auto job = [=](const StopToken& stop) {
    return sqlite_backup(config, url, progress, stop);
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

Task<BackupResult> SqliteBackupClient::restore_database(RestoreConfig config, std::string url, ConnectionConfig,
                                                        ProgressCallback progress, br::CancelFlag) {
  // The job captures this for its format lookup, so the client must stay alive until the task has
  // finished.
  auto job = [=, this](const StopToken&) {
    return sqlite_restore(*this, config, url, progress);
  };
  // The cancel flag is left unnamed above and null is passed here, so a restore that has begun is
  // not interrupted halfway.
  co_return co_await run_engine_job(nullptr, std::move(job));
}

}  // namespace korvanest::providers::backup_restore
