/*
 * Backs up and restores SQL Server databases by sending T-SQL BACKUP and RESTORE statements to a
 * server on this machine, either installed directly or running in a container. The public methods
 * wrap their work in a job handed to run_engine_job; each job parses the tool URL, refuses a
 * remote host and talks to the server through one Session. The server reads and writes the .bak on
 * its own filesystem, so with a container the file goes through a temporary path inside it and is
 * copied across, and without one the path is used as given. A restore first plans where the
 * database files go, then takes the target offline and overwrites it. Driver errors become
 * AppError carrying the operation's code, with secrets masked.
 */
#include "providers/backup_restore/clients/mssql.hpp"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "providers/backup_restore/clients/engine_support.hpp"
#include "providers/backup_restore/utils/output_staging.hpp"
#include "providers/database/mssql/ms_client_config.hpp"
#include "providers/database/mssql/ms_connection.hpp"
#include "providers/database/mssql/ms_url.hpp"
#include "providers/database/mssql/ms_values.hpp"
#include "support/redact.hpp"
#include "support/uuid.hpp"

namespace korvanest::providers::backup_restore {
namespace ms = providers::database::mssql;

namespace {

// Serves both as the error text of local_params and as the reason check_availability reports, so
// the user reads the same explanation either way.
constexpr const char* kRemoteReason =
    "Backup/restore isn't available for a remote SQL Server. Native SQL Server backups are written on the server "
    "host, and Korvanest can't transfer files to/from a remote server. Run it on the server (e.g. SSMS), or use a "
    "local / Docker SQL Server.";
// Used by mssql_data_folder when the server reports no default data path; this is the usual data
// folder of SQL Server on Linux.
constexpr const char* kDefaultDataFolder = "/var/opt/mssql/data/";

// Every message that leaves the engine is masked: driver and Docker texts
// may quote a connection string.
[[noreturn]] void mssql_fail(ErrorCode code, const std::string& message) { throw AppError(code, redact_secrets(message)); }

// Text inside N'…'.
std::string mssql_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // T-SQL writes a quote inside a literal as two, so O'Brien becomes O''Brien; a single one
    // would end the literal early.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out;
}

bool iequals_ascii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower on a negative char, as bytes above 127 can be, is undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// An explicit name wins over the connection's database. An empty string counts as absent in both
// places, and with neither set the call throws.
std::string resolve_target(const std::optional<std::string>& explicit_name, const ConnectionConfig& connection) {
  if (explicit_name && !explicit_name->empty()) return *explicit_name;
  if (connection.database && !connection.database->empty()) return *connection.database;
  mssql_fail(ErrorCode::BACKUP_001, "MSSQL backup requires a target database; none was selected");
}

// The parsed tool URL of a server on this machine; any other host is
// refused here, before anything is contacted.
ms::SqlServerConnectParams local_params(const std::string& tool_url, ErrorCode code) {
  // The caller passes its own error code: BACKUP_001 when listing or backing up, BACKUP_002 when
  // restoring.
  ms::SqlServerConnectParams params = ms::parse_sqlserver_url(tool_url, ms::CertificateDefault::Verify);
  if (!is_this_machine(params.host)) mssql_fail(code, kRemoteReason);
  return params;
}

using Row = std::vector<std::optional<std::string>>;
// A result set as text. Cells in a row stand in the order of `columns`, so an index found by name
// applies to every row; an empty cell means NULL.
struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  // The match is exact, including letter case, and the first column of that name wins.
  std::optional<std::size_t> column(const std::string& name) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == name) return i;
    }
    return std::nullopt;
  }
};

// One session for the operation (the engine never needs a second).
class Session {
 public:
  // Building the client configuration and opening the connection fail with different exception
  // types; both leave here as AppError with `code`, so callers handle only one type.
  Session(const ms::SqlServerConnectParams& params, ErrorCode code) : code_(code) {
    ms::MsLoginParams login;
    try {
      login.section = ms::ensure_client_config_section(params);
    } catch (const AppError& e) {
      mssql_fail(code, "Failed to build MSSQL connection: " + e.message());
    }
    // A URL without user or password logs in with empty strings.
    login.user = params.user.value_or("");
    login.password = params.password.value_or("");
    login.database = params.database;
    try {
      conn_ = ms::MsConnection::open(login);
    } catch (const ms::MsError& e) {
      mssql_fail(code, "Failed to connect to MSSQL: " + e.text());
    }
  }

  // The rows of the first result set, every cell as text (NULL: none).
  Rows query(const std::string& sql) {
    Rows out;
    try {
      conn_->send(sql, {});
      bool first = true;
      while (conn_->next_result()) {
        // Sets without columns are drained and leave `first` true, so the set that is kept is the
        // first one that has columns. Anything after it is drained and dropped.
        if (!first || !conn_->has_columns()) {
          while (conn_->next_row()) {
          }
          continue;
        }
        first = false;
        for (const auto& c : conn_->columns()) out.columns.push_back(c.name);
        while (conn_->next_row()) {
          Row row;
          for (std::size_t i = 0; i < conn_->columns().size(); ++i) {
            const auto value = ms::mssql_cell(conn_->columns()[i], conn_->cell(static_cast<int>(i)));
            if (value.is_null()) row.emplace_back();
            else if (value.is_string()) row.emplace_back(value.get<std::string>());
            else row.emplace_back(value.dump());
          }
          out.rows.push_back(std::move(row));
        }
      }
    } catch (const ms::MsError& e) {
      mssql_fail(code_, "MSSQL query failed: " + e.text());
    }
    return out;
  }

  // Reads every result to its end, so the call returns only once the whole statement has been
  // worked through, and an MsError thrown on the way is still caught and converted.
  void execute(const std::string& sql) {
    try {
      conn_->send(sql, {});
      while (conn_->next_result()) {
        while (conn_->next_row()) {
        }
      }
    } catch (const ms::MsError& e) {
      mssql_fail(code_, "MSSQL statement failed: " + e.text());
    }
  }

 private:
  // Every failure after login is reported under this code, the same one the constructor used.
  ErrorCode code_;
  std::unique_ptr<ms::MsConnection> conn_;
};

// None when stat fails, for instance because the file doesn't exist on this machine.
std::optional<struct timespec> modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool later(const struct timespec& a, const struct timespec& b) {
  // Seconds decide first and nanoseconds break a tie: 10s 5ns is later than 10s 4ns. Equal times
  // are not later.
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat st;
  // A folder or device also has a size in stat, so anything but a regular file counts as no file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

BackupProgress mssql_running_record(const char* text) {
  BackupProgress p;
  p.current_object = text;
  return p;
}

// Removes the server-side copy inside the container when the scope ends,
// whatever path it ends by.
struct ContainerFile {
  ContainerFile(ContainerAccess* a, std::string c, std::string p)
      : access(a), container(std::move(c)), path(std::move(p)) {}
  // A copy would run the removal a second time, possibly while the first owner still needs the
  // file.
  ContainerFile(const ContainerFile&) = delete;
  ContainerFile& operator=(const ContainerFile&) = delete;
  // Borrowed, not owned: the jobs hold a shared_ptr to the same object that outlives this guard. A
  // null pointer turns the removal off.
  ContainerAccess* access;
  std::string container;
  std::string path;
  ~ContainerFile() {
    if (!access) return;
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    // A failed removal is therefore ignored and never hides the operation's own result.
    try {
      access->exec(container, {"rm", "-f", path});
    } catch (...) {
    }
  }
};

// Goes out with a successful result when the server accepted the backup but no fresh file is
// visible at the output path here.
const char* kNotHereWarning =
    "Backup succeeded, but the .bak is on the SQL Server's own filesystem, not on this machine. For a local Docker "
    "SQL Server, enable \"Copy .bak from local docker container to host\" in the backup options (and set the "
    "container name) to pull the file here. Otherwise the .bak stays on the SQL Server host - retrieve it there.";

// The MOVE clauses of a restore of the .bak at `server_path` into `target`:
// none in place (the backup's own database, any letter case), else every
// file under the target's names in the server's data folder. Throws BACKUP_002.
std::string plan_moves(Session& session, const std::string& server_path, const std::string& target) {
  const Rows header = session.query("RESTORE HEADERONLY FROM DISK = N'" + mssql_escaped(server_path) + "'");
  std::optional<std::string> source;
  // Only the first backup set in the file is consulted. Without a name, planning continues as for
  // a different database and the files are moved.
  if (const auto col = header.column("DatabaseName"); col && !header.rows.empty()) source = header.rows[0][*col];
  // No MOVE clauses means the server puts the files back at the paths recorded in the backup,
  // which is right when the database keeps its name.
  if (source && iequals_ascii(*source, target)) return {};
  // SERVERPROPERTY returns sql_variant, hence the conversion to plain text. A NULL answer leaves
  // `value` empty and mssql_data_folder falls back to its default.
  const Rows folder = session.query("SELECT CONVERT(nvarchar(4000), SERVERPROPERTY('InstanceDefaultDataPath'))");
  std::optional<std::string> value;
  if (!folder.rows.empty() && !folder.rows[0].empty()) value = folder.rows[0][0];
  const Rows list = session.query("RESTORE FILELISTONLY FROM DISK = N'" + mssql_escaped(server_path) + "'");
  std::vector<MssqlBackupFile> files;
  for (const auto& row : list.rows) {
    // FILELISTONLY is read by position: column 0 is the logical name, column 2 the file type. A
    // row too short for either yields none, which mssql_move_clauses then skips or refuses.
    files.push_back({row.size() > 0 ? row[0] : std::nullopt, row.size() > 2 ? row[2] : std::nullopt});
  }
  return mssql_move_clauses(target, mssql_data_folder(value), files);
}

// Takes the target offline, restores over it, and brings it back online
// when the restore fails. Answers the failure of either statement.
std::optional<AppError> restore_over(Session& session, const std::string& target, const std::string& server_path,
                                     const std::string& moves) {
  const std::string name = bracket_quote_identifier(target);
  try {
    // DB_ID is NULL for a database that doesn't exist yet, so a restore to a new name skips this
    // step. ROLLBACK IMMEDIATE cuts off other sessions' open transactions; without it the
    // statement would wait for them.
    session.execute("IF DB_ID(N'" + mssql_escaped(target) + "') IS NOT NULL ALTER DATABASE " + name +
                    " SET OFFLINE WITH ROLLBACK IMMEDIATE");
  } catch (const AppError& e) {
    return e;
  }
  try {
    // `moves` starts with a comma or is empty, so it can follow WITH REPLACE directly. REPLACE
    // lets the restore overwrite an existing database, even one that came from elsewhere.
    session.execute("RESTORE DATABASE " + name + " FROM DISK = N'" + mssql_escaped(server_path) + "' WITH REPLACE" + moves);
  } catch (const AppError& e) {
    try {
      // Best effort: this fails too if the target never existed or was left half restored. Its
      // error is dropped so that the caller sees why the restore itself failed.
      session.execute("ALTER DATABASE " + name + " SET ONLINE");
    } catch (const AppError&) {
    }
    return e;
  }
  return std::nullopt;
}

}  // namespace

std::string bracket_quote_identifier(const std::string& name) {
  std::string out = "[";
  for (char c : name) {
    // A closing bracket is doubled inside a bracketed identifier: a]b becomes [a]]b].
    if (c == ']') out.push_back(']');
    out.push_back(c);
  }
  return out + "]";
}

std::string mssql_backup_statement(const std::string& database, const std::string& server_path,
                                   const std::optional<br::MssqlBackupOptions>& options) {
  std::string sql = "BACKUP DATABASE " + bracket_quote_identifier(database) + " TO DISK = N'" + mssql_escaped(server_path) + "'";
  if (!options || !options->encryption) return sql;
  // Any encryptor type other than Key is treated as a certificate, and the name is read from the
  // matching option only.
  const bool key = options->encryptor_type == br::MssqlEncryptorType::Key;
  const auto& name = key ? options->encryption_key : options->encryption_certificate;
  if (!name || name->empty()) {
    mssql_fail(ErrorCode::BACKUP_001, "MSSQL backup encryption is enabled but no encryptor certificate/key name was provided");
  }
  // Everything but Aes128 and Aes192 ends up as AES_256.
  const char* algorithm = options->encryption_algorithm == br::MssqlEncryptionAlgorithm::Aes128   ? "AES_128"
                          : options->encryption_algorithm == br::MssqlEncryptionAlgorithm::Aes192 ? "AES_192"
                                                                                                  : "AES_256";
  // With a certificate named BackupCert and the fallback algorithm this appends: WITH ENCRYPTION
  // (ALGORITHM = AES_256, SERVER CERTIFICATE = [BackupCert]).
  return sql + " WITH ENCRYPTION (ALGORITHM = " + algorithm + ", " +
         (key ? "SERVER ASYMMETRIC KEY" : "SERVER CERTIFICATE") + " = " + bracket_quote_identifier(*name) + ")";
}

std::string mssql_data_folder(const std::optional<std::string>& server_value) {
  std::string folder = server_value && !server_value->empty() ? *server_value : kDefaultDataFolder;
  // The separator follows the server's path style, not this machine's: C:\Data gets a closing
  // backslash, /data a slash. The folder is never empty here, so back() is valid.
  const char sep = folder.find('\\') != std::string::npos ? '\\' : '/';
  if (folder.back() != sep) folder.push_back(sep);
  return folder;
}

std::string mssql_move_clauses(const std::string& target, const std::string& folder,
                               const std::vector<MssqlBackupFile>& files) {
  std::string base;
  for (char c : target) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) == 0x80) continue;  // one "_" per character, not per byte
    // Keeps ASCII letters, digits and hyphens; any other character becomes one underscore. "Größe
    // 1" gives "Gr__e_1".
    const bool keep = (b < 0x80 && std::isalnum(b)) || c == '-';
    base.push_back(keep ? c : '_');
  }
  if (base.empty()) base = "restore";
  std::string moves;
  // Data and log files are numbered separately so that each gets its own name within the folder.
  int data = 0;
  int logs = 0;
  for (const auto& f : files) {
    // MOVE addresses a file by its logical name, so an entry without one can't be given a clause.
    if (!f.logical_name || f.logical_name->empty()) continue;
    const std::string type = f.type ? trim_copy(*f.type) : std::string();
    if (type.empty()) {
      mssql_fail(ErrorCode::BACKUP_002, "Cannot determine the file type of '" + *f.logical_name +
                                      "' from the backup; refusing to restore it under a different database name.");
    }
    std::string file;
    if (type[0] == 'D') {
      ++data;
      // For target "sales" the data files become sales.mdf, sales_2.ndf, sales_3.ndf and the logs
      // sales_log.ldf, sales_log_2.ldf.
      file = data == 1 ? base + ".mdf" : base + "_" + std::to_string(data) + ".ndf";
    } else if (type[0] == 'L') {
      ++logs;
      file = logs == 1 ? base + "_log.ldf" : base + "_log_" + std::to_string(logs) + ".ldf";
    } else {
      mssql_fail(ErrorCode::BACKUP_002,
           "Restoring this backup under a different database name isn't supported: it contains full-text/FILESTREAM "
           "files (type '" + type.substr(0, 1) +
               "') that require directory relocation. Restore it in-place (same database name) instead.");
    }
    // The leading comma lets the clauses be appended to an existing WITH list.
    moves += ", MOVE N'" + mssql_escaped(*f.logical_name) + "' TO N'" + mssql_escaped(folder + file) + "'";
  }
  return moves;
}

MssqlBackupClient::MssqlBackupClient(std::shared_ptr<ContainerAccess> containers)
    : containers_(containers ? std::move(containers) : no_container_access()) {}

std::optional<std::string> MssqlBackupClient::format_for_extension(const std::string& path) const {
  if (br::file_extension_of(path) == "bak") return "bak";
  return std::nullopt;
}

Task<br::BackupSupport> MssqlBackupClient::check_availability(std::string tool_url) {
  const auto params = ms::parse_sqlserver_url(tool_url, ms::CertificateDefault::Verify);
  br::BackupSupport support;
  // Reports a remote host as unsupported instead of throwing, and decides from the URL alone
  // without logging in.
  if (!is_this_machine(params.host)) {
    support.supported = false;
    support.reason = kRemoteReason;
  }
  co_return support;
}

Task<std::vector<std::string>> MssqlBackupClient::list_backup_databases(std::string tool_url) {
  // A named job: GCC mis-destroys a lambda temporary inside co_await.
  auto job = [tool_url](const StopToken&) {
    // Like the backup and restore: no login to a server elsewhere.
    const auto params = local_params(tool_url, ErrorCode::BACKUP_001);
    Session session(params, ErrorCode::BACKUP_001);
    // Database ids 1 to 4 are master, tempdb, model and msdb, which are left out of the list.
    const Rows rows = session.query("SELECT name FROM sys.databases WHERE database_id > 4 ORDER BY name");
    std::vector<std::string> names;
    for (const auto& row : rows.rows) {
      if (row.empty() || !row[0]) mssql_fail(ErrorCode::BACKUP_001, "sys.databases returned a NULL database name");
      names.push_back(*row[0]);
    }
    return names;
  };
  // Listing takes no cancel flag from its caller, so the job gets a fresh one that stays false.
  co_return co_await run_engine_job(std::make_shared<std::atomic<bool>>(false), std::move(job));
}

Task<BackupResult> MssqlBackupClient::backup_database(BackupConfig config, std::string tool_url,
                                                      ConnectionConfig connection, ProgressCallback progress,
                                                      br::CancelFlag cancel) {
  // Copied to a local so that the job captures the shared_ptr itself and not `this`; the container
  // access then lives as long as the job.
  auto containers = containers_;
  auto job = [=](const StopToken&) {
    // Checked first, so an unsupported scope fails before a URL is parsed or a server contacted.
    if (config.scope != br::BackupScope::FullDatabase) {
      mssql_fail(ErrorCode::BACKUP_001, "MSSQL backup supports the full-database scope only; scope " +
                                      std::string(br::backup_scope_name(config.scope)) +
                                      " is not supported (BACKUP DATABASE has no schema-only / data-only mode).");
    }
    const auto start = SteadyClock::now();
    const std::string database = resolve_target(config.database, connection);
    send(progress, mssql_running_record("Starting MSSQL backup..."));
    const ms::SqlServerConnectParams params = local_params(tool_url, ErrorCode::BACKUP_001);
    const br::MssqlBackupOptions options = config.mssql.value_or(br::MssqlBackupOptions{});
    const auto container = containers->find_container_by_port(options.docker_container_name, options.copy_to_host,
                                                              true, params.host, params.port);
    // The random name keeps two backups running in the same container from writing to one file.
    const std::string server_path =
        container ? "/tmp/korvanest-backup-" + new_uuid_string() + ".bak" : config.output_path;
    // Built before login, so a missing encryptor name stops the backup before the server is asked
    // for anything.
    const std::string statement = mssql_backup_statement(database, server_path, config.mssql);

    BackupResult r;
    if (container) {
      // The file the server wrote is removed from the container however
      // the copy ends; on this machine it goes through the output staging.
      StagedOutput staged(config.output_path, output_replacement(config), false);
      {
        // Declared before the session, so it is destroyed after it: the connection closes first,
        // then the container's file is removed. The inner block ends both before the staged output
        // is finished.
        ContainerFile server_copy{containers.get(), *container, server_path};
        Session session(params, ErrorCode::BACKUP_001);
        session.execute(statement);
        containers->cp(*container + ":" + server_path, staged.path(), ErrorCode::BACKUP_001);
      }
      r = finish_staged_backup(staged, progress, start);
      return r;
    }
    // The server writes the file itself: a folder there is refused first.
    check_backup_output(config.output_path, output_replacement(config), false);
    // Taken before the statement runs, so that a file already lying at this path can be told apart
    // from a new one.
    const auto before = modification_time(config.output_path);
    {
      Session session(params, ErrorCode::BACKUP_001);
      session.execute(statement);
    }
    const auto size = regular_file_size(config.output_path);
    const auto after = modification_time(config.output_path);
    // The file counts as this backup if nothing was there before or its time moved forward. An old
    // file with an unchanged time means the server wrote to another filesystem, so the warning is
    // given and no path or size is reported.
    if (size && (!before || (after && later(*after, *before)))) {
      r.output_path = config.output_path;
      r.file_size = size;
    } else {
      r.warning = kNotHereWarning;
    }
    BackupProgress done = final_record("Backup completed", r.file_size.value_or(0), start);
    // Clears the zero that stood in for an unknown size, so it isn't shown as a real byte count.
    if (!r.file_size) done.bytes_processed.reset();
    send(progress, std::move(done));
    // Success even with the warning set, since the BACKUP statement itself finished without an
    // error.
    r.success = true;
    r.duration_ms = elapsed_ms(start);
    return r;
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

Task<BackupResult> MssqlBackupClient::restore_database(RestoreConfig config, std::string tool_url,
                                                       ConnectionConfig connection, ProgressCallback progress,
                                                       br::CancelFlag cancel) {
  auto containers = containers_;
  auto job = [=](const StopToken&) {
    const auto start = SteadyClock::now();
    const std::string target = resolve_target(config.database, connection);
    send(progress, mssql_running_record("Starting MSSQL restore..."));
    ms::SqlServerConnectParams params = local_params(tool_url, ErrorCode::BACKUP_002);
    // The session must not sit in the target, which is about to go offline and may not exist yet;
    // master is present on every server.
    params.database = "master";
    Session session(params, ErrorCode::BACKUP_002);
    const br::MssqlRestoreOptions options = config.mssql.value_or(br::MssqlRestoreOptions{});
    const auto container = containers->find_container_by_port(options.docker_container_name, options.copy_to_host,
                                                              true, params.host, params.port);
    std::string server_path = config.input_path;
    // Optional so that it stays empty without a container and can be reset before the outcome is
    // reported.
    std::optional<ContainerFile> server_copy;
    if (container) {
      server_path = "/tmp/korvanest-restore-" + new_uuid_string() + ".bak";
      // From here on every way out removes the copy (a failed copy may
      // have left part of it).
      server_copy.emplace(containers.get(), *container, server_path);
      containers->cp(config.input_path, *container + ":" + server_path, ErrorCode::BACKUP_002);
      try {
        // The server process may run as a different user than the owner of the copied file and
        // needs to read it. A failure here is ignored; if the file really is unreadable, the
        // RESTORE statements report it.
        containers->exec(*container, {"chmod", "644", server_path});
      } catch (...) {
      }
    }

    // Planning only reads the backup. A file type it refuses therefore throws while the target is
    // still online and untouched.
    const std::string moves = plan_moves(session, server_path, target);
    const std::optional<AppError> failure = restore_over(session, target, server_path, moves);
    // Removes the container's copy before a failure is thrown or completion is announced. The
    // restore has ended by now, so the server no longer needs it.
    server_copy.reset();
    if (failure) throw *failure;

    // None when the path isn't a regular file on this machine, as when it names a file only the
    // server can see; the restore still counts as done.
    const auto size = regular_file_size(config.input_path);
    BackupProgress done = final_record("Restore completed", size.value_or(0), start);
    if (!size) done.bytes_processed.reset();
    send(progress, std::move(done));
    BackupResult r;
    r.success = true;
    r.output_path = config.input_path;
    r.file_size = size;
    r.duration_ms = elapsed_ms(start);
    // Attached to every successful restore, not just to a doubtful one.
    r.warning = "Restore is not transactional: on failure the target database may be left partially modified. "
                "MSSQL restore overwrites database '" + target + "' in place with WITH REPLACE.";
    return r;
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

}  // namespace korvanest::providers::backup_restore
