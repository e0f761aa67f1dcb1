/*
 * Runs the MySQL or MariaDB command-line tools for backup, restore, listing and database creation,
 * and turns their output into results. Backup and restore take a structured connection through
 * mysql_tool_target, while listing and creation take a URL through parse_mysql_url; both routes
 * carry TLS options in MySQL's spelling and respell them once the tool proves to be MariaDB's. The
 * member functions wrap blocking helpers in jobs and await them. A backup estimates table sizes
 * before the dump starts, and a restore starts its client only after the sandbox check has passed.
 * What was learned about each tool path is kept in mutex-guarded static maps.
 */
#include "providers/backup_restore/clients/mysql.hpp"

#include <map>
#include <mutex>

#include "providers/backup_restore/clients/engine_support.hpp"
#include "providers/backup_restore/clients/postgres.hpp"
#include "providers/backup_restore/utils/output_staging.hpp"
#include "sql/sql_quote.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::backup_restore {
namespace {

// Bounds the helper runs, the size query and the --help probe, so that a server or tool that hangs
// delays the real work by about ten seconds at most per run. The dump and the restore themselves
// get no limit.
constexpr auto kMysqlSideQueryLimit = std::chrono::seconds(10);
// Indexed by the integer value of the connection's TLS mode, so the order must follow that enum
// and each of its values needs an entry here.
constexpr const char* kModeNames[] = {"DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY"};

// Whether the resolved tool is MariaDB's, from its --version text (cached per path).
bool tool_is_mariadb(const std::string& path) {
  // The lock covers only the map, not the tool run, so a slow probe of one path does not block
  // lookups of others. Two threads may probe the same path at once; the later write then simply
  // replaces the earlier one.
  static std::mutex lock;
  static std::map<std::string, bool> seen;
  {
    std::lock_guard g(lock);
    if (auto it = seen.find(path); it != seen.end()) return it->second;
  }
  auto text = tool_version_text(path);
  // A tool whose version text could not be read counts as not MariaDB, and therefore gets the
  // MySQL spelling of the options.
  bool maria = text && text->find("MariaDB") != std::string::npos;
  std::lock_guard g(lock);
  seen[path] = maria;
  return maria;
}

// Whether the client offers --sandbox, which refuses the client commands
// that reach this machine (system, \!, source, tee, pager): from its --help
// text, cached per path.
bool client_has_sandbox(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, bool> seen;
  {
    std::lock_guard g(lock);
    if (auto it = seen.find(path); it != seen.end()) return it->second;
  }
  ToolRunRequest req;
  req.program = path;
  // MySQL-family tools accept --no-defaults only as the first argument. It keeps option files on
  // this machine from influencing the probe.
  req.arguments = {"--no-defaults", "--help"};
  req.time_limit = kMysqlSideQueryLimit;
  bool sandbox = false;
  try {
    auto out = run_tool_process_blocking(req);
    // The text of a run that hit the time limit may be cut short, so it counts as having no
    // --sandbox. A run that throws ends the same way, and a restore is then refused rather than
    // started without the option.
    sandbox = !out.timed_out && out.stdout_text.find("--sandbox") != std::string::npos;
  } catch (const AppError&) {
  }
  std::lock_guard g(lock);
  seen[path] = sandbox;
  return sandbox;
}

// Falls back to the bare tool name when the resolved path is not valid UTF-8.
std::string program_of(const std::string& path, const std::string& name) { return is_valid_utf8(path) ? path : name; }

// --protocol=TCP stops the client from using a Unix socket when the host is "localhost", and it is
// also the marker apply_tls searches for. An empty user adds no --user, which leaves the choice to
// the tool.
std::vector<std::string> connection_args(const std::string& host, std::uint16_t port, const std::string& user) {
  std::vector<std::string> a = {"--host=" + host, "--port=" + std::to_string(port), "--protocol=TCP"};
  if (!user.empty()) a.push_back("--user=" + user);
  return a;
}

// Inserts the TLS arguments after "--protocol=TCP" in the spelling the tool knows.
void apply_tls(std::vector<std::string>& args, const std::vector<std::string>& tls, bool maria_tool) {
  std::vector<std::string> spelled = maria_tool ? mariadb_tls_args(tls) : tls;
  auto at = std::find(args.begin(), args.end(), "--protocol=TCP");
  auto pos = at == args.end() ? args.begin() : at + 1;
  args.insert(pos, spelled.begin(), spelled.end());
}

// A positional that starts with "-" would be read as an option.
void mysql_refuse_option_like(const std::string& value, const char* what) {
  if (!value.empty() && value.front() == '-') {
    throw AppError(ErrorCode::BACKUP_001, std::string("Invalid ") + what + " name '" + value + "': it must not start with '-'");
  }
}

ToolRunOutput run_client(const MysqlBackupClient& e, const std::string& path, std::vector<std::string> args,
                         const std::string& password, const StopToken& stop,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  ToolRunRequest req;
  req.program = program_of(path, e.client_tool());
  req.arguments = std::move(args);
  // The environment keeps the password out of the argument list, which other processes can often
  // read. An empty password sets no variable at all.
  if (!password.empty()) req.environment["MYSQL_PWD"] = password;
  req.stop = stop;
  req.time_limit = limit;
  return run_tool_process_blocking(req);
}

struct MysqlSizes {
  std::map<std::string, std::uint64_t> map;
  std::uint64_t total = 0;
};

// The estimate only feeds the progress display, so a missing client, a timeout or a non-zero exit
// gives an empty result instead of failing the backup. It needs the client tool, whereas the dump
// itself needs only the dump tool.
MysqlSizes mysql_size_estimate(const MysqlBackupClient& e, const BackupConfig& config, const ConnectionConfig& connection,
                    const StopToken& stop) {
  MysqlSizes sizes;
  std::string client;
  try {
    client = e.tools().resolve_cli_tool({std::nullopt, e.family(), e.client_tool()});
  } catch (const AppError&) {
    return sizes;
  }
  std::string db = config.database ? *config.database : connection.database.value_or("");
  auto target = mysql_tool_target(connection, db);
  auto args = connection_args(target.host, target.port, target.user);
  auto spelled = tool_is_mariadb(client) ? mariadb_tls_args(target.tls_args) : target.tls_args;
  args.insert(args.end(), spelled.begin(), spelled.end());
  // Batch mode separates columns with tabs and the header row is dropped, which is the shape the
  // parser below expects. The statement must directly follow -e as its value.
  for (const char* a : {"--batch", "--skip-column-names", "-e"}) args.push_back(a);
  args.push_back(mysql_size_query(db, config.selected_items));
  auto out = run_client(e, client, std::move(args), target.password, stop, kMysqlSideQueryLimit);
  if (out.timed_out || out.exit_code != 0) return sizes;
  std::size_t start = 0;
  const std::string& text = out.stdout_text;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = trim_copy(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
    auto tab = line.find('\t');
    // A usable row has exactly one tab. For example, "orders\t16384" stores 16384 under orders and
    // adds it to the total, while a row with two tabs or a size that is not a number is skipped.
    if (line.empty() || tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) continue;
    auto n = parse_u64(trim_copy(std::string_view(line).substr(tab + 1)));
    if (!n) continue;
    sizes.map[trim_copy(std::string_view(line).substr(0, tab))] = *n;
    sizes.total += *n;
  }
  return sizes;
}

BackupResult mysql_backup(const MysqlBackupClient& e, const BackupConfig& config, const ConnectionConfig& connection,
                          const ProgressCallback& progress, const StopToken& stop) {
  const auto start = SteadyClock::now();
  std::string dump = e.tools().resolve_cli_tool({std::nullopt, e.family(), e.dump_tool()});
  check_selection(config);
  auto target = mysql_tool_target(connection, config.database);
  // The names are checked before the staged output is constructed, so a refused request ends
  // without touching the output location.
  mysql_refuse_option_like(target.database, "database");
  for (const auto& item : config.selected_items) mysql_refuse_option_like(item, "table");
  const bool maria_tool = tool_is_mariadb(dump);
  StagedOutput staged(config.output_path, output_replacement(config), false);

  const auto& o = config.mysql;
  auto args = connection_args(target.host, target.port, target.user);
  // When no options are given, the transaction, routines and triggers switches are on, while
  // events and drop-database are off. Given options decide each switch themselves.
  // --single-transaction reads InnoDB tables from one consistent snapshot without locking them.
  if (!o || o->single_transaction) args.push_back("--single-transaction");
  if (!o || o->include_routines) args.push_back("--routines");
  if (!o || o->include_triggers) args.push_back("--triggers");
  if (o && o->include_events) args.push_back("--events");
  if (o && o->add_drop_database) args.push_back("--add-drop-database");
  // MariaDB's dump tool (also installed as mysqldump) refuses this option.
  if (!e.mariadb() && !maria_tool) args.push_back("--column-statistics=0");
  if (config.scope == br::BackupScope::SchemaOnly) args.push_back("--no-data");
  if (config.scope == br::BackupScope::DataOnly) args.push_back("--no-create-info");
  // Progress depends on this option, since it makes the tool print the "Retrieving table
  // structure" lines that the tracker's marker matches.
  args.push_back("--verbose");
  args.push_back(target.database);
  for (const auto& item : config.selected_items) args.push_back(item);
  // The tool writes to the staged path rather than to output_path. The MySQL tools accept options
  // after positional names, so this may follow the table list.
  args.push_back("--result-file=" + staged.path());
  apply_tls(args, target.tls_args, maria_tool);

  MysqlSizes sizes = mysql_size_estimate(e, config, connection, stop);
  // The count is taken here because the map is moved into the tracker below. A zero count is sent
  // as no total, so a failed estimate is not reported as a backup of zero tables.
  auto total = static_cast<std::uint32_t>(sizes.map.size());
  send(progress, start_record("Starting " + e.dump_tool() + "...", total ? std::optional(total) : std::nullopt));
  ProgressTracker tracker;
  tracker.rule = NameRule::Backquoted;
  tracker.marker = "Retrieving table structure for table";
  tracker.sizes = std::move(sizes.map);
  tracker.total_bytes = sizes.total;
  tracker.objects_total = total;
  tracker.output_path = staged.path();
  tracker.start = start;

  ToolRunRequest req;
  req.program = program_of(dump, e.dump_tool());
  req.arguments = std::move(args);
  if (!target.password.empty()) req.environment["MYSQL_PWD"] = target.password;
  req.stop = stop;
  // The callback refers to the local tracker and progress by reference, which holds because the
  // tool run blocks until it is finished.
  req.line_callback = [&](const std::string& line) { send(progress, track_tool_progress(tracker, line)); };
  auto out = run_tool_process_blocking(req);
  // A failed dump throws before finish_staged_backup is reached, so a partial script is never
  // completed as a backup.
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_001, e.dump_tool() + " failed (exit code " + std::to_string(out.exit_code) +
                                              "): " + out.stderr_text);
  }
  BackupResult r = finish_staged_backup(staged, progress, start);
  // The script goes to the result file, so stderr holds the tool's verbose messages and warnings
  // even after a success.
  r.cli_output = non_empty(out.stderr_text);
  return r;
}

// A script's client commands would run here, with the password in the
// client's environment: only a client that can refuse them restores.
std::optional<std::string> sandbox_refusal(const MysqlBackupClient& e) {
  const std::string client = e.tools().resolve_cli_tool({std::nullopt, e.family(), e.client_tool()});
  if (client_has_sandbox(client)) return std::nullopt;
  return "The " + e.client_tool() + " client at " + client +
         " has no --sandbox option, so it would run the script's client commands (system, \\!) on this machine; "
         "install MariaDB's client 10.11.8 or later to restore. Nothing was restored.";
}

BackupResult mysql_restore(const MysqlBackupClient& e, const RestoreConfig& config, const ConnectionConfig& connection,
                           const ProgressCallback& progress, const StopToken& stop) {
  const auto start = SteadyClock::now();
  std::string client = e.tools().resolve_cli_tool({std::nullopt, e.family(), e.client_tool()});
  auto target = mysql_tool_target(connection, config.database);
  mysql_refuse_option_like(target.database, "database");
  const br::MysqlRestoreOptions o = config.mysql.value_or(br::MysqlRestoreOptions{});
  // The check is repeated here although restore_refusal offers it in advance, because a caller may
  // start a restore without asking first. It comes before the start record and before the client
  // is launched.
  if (auto refusal = sandbox_refusal(e)) throw AppError(ErrorCode::BACKUP_002, *refusal);
  auto args = connection_args(target.host, target.port, target.user);
  args.insert(args.begin(), "--sandbox");
  if (o.force_continue) args.push_back("--force");
  std::string init;
  // With both switches on, the option reads "--init-command=SET SESSION foreign_key_checks=0,
  // unique_checks=0". With only the second one on, the empty test leaves out the comma. The
  // settings apply to the client's session alone.
  if (o.disable_fk_checks) init = "foreign_key_checks=0";
  if (o.disable_unique_checks) init += std::string(init.empty() ? "" : ", ") + "unique_checks=0";
  if (!init.empty()) args.push_back("--init-command=SET SESSION " + init);
  args.push_back(target.database);
  apply_tls(args, target.tls_args, tool_is_mariadb(client));
  send(progress, start_record("Starting restore..."));

  LineCounter counter;
  counter.progress = progress;
  counter.start = start;
  counter.measured_path = config.input_path;
  ToolRunRequest req;
  req.program = program_of(client, e.client_tool());
  req.arguments = std::move(args);
  if (!target.password.empty()) req.environment["MYSQL_PWD"] = target.password;
  // The script reaches the client on its standard input: a path is never
  // parsed as client text.
  req.input.file_path = config.input_path;
  // The file is tested for gzip itself, without consulting format_for_extension, and decoded
  // before the client reads it, since the client understands only plain SQL.
  req.input.gunzip = is_gzip_file(config.input_path);
  req.stop = stop;
  req.line_callback = [&](const std::string& line) { count_line(counter, line); };
  auto out = run_tool_process_blocking(req);
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_002, e.client_tool() + " restore failed (exit code " +
                                              std::to_string(out.exit_code) + "): " + out.stderr_text);
  }
  const std::uint64_t size = path_size(config.input_path);
  send(progress, final_record("Restore completed", size, start));
  BackupResult r;
  r.success = true;
  r.output_path = config.input_path;
  r.file_size = size;
  r.duration_ms = elapsed_ms(start);
  r.cli_output = non_empty(out.stderr_text);
  // Set on success as well, since a failure throws and returns no result. MySQL commits implicitly
  // around most DDL statements, so a script cannot be rolled back as a whole.
  r.warning = "Restore is not transactional: on failure the target database may be left partially modified.";
  return r;
}

// Callers must check the exit code themselves. The run has no time limit and a token that nobody
// can trigger. The URL's database is not passed on, so a URL that names a database still to be
// created can be used to create it.
ToolRunOutput run_url_client(const MysqlBackupClient& e, const std::string& url, const std::string& statement) {
  auto parts = parse_mysql_url(url);
  std::string client;
  try {
    client = e.tools().resolve_cli_tool({std::nullopt, e.family(), e.client_tool()});
  } catch (const AppError&) {
    throw;
  }
  auto args = connection_args(parts.host, parts.port, parts.user);
  auto spelled = tool_is_mariadb(client) ? mariadb_tls_args(parts.tls_args) : parts.tls_args;
  args.insert(args.end(), spelled.begin(), spelled.end());
  for (const char* a : {"--batch", "--skip-column-names", "-e"}) args.push_back(a);
  args.push_back(statement);
  return run_client(e, is_valid_utf8(client) ? client : "mysql", std::move(args), parts.password, StopToken{});
}

// The range test must precede the cast, which would otherwise wrap: 70000 would become 4464. The
// URL parser replaces an empty result with 3306.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  auto n = parse_u64(s);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

}  // namespace

MysqlToolTarget mysql_tool_target(const ConnectionConfig& config, const std::optional<std::string>& database) {
  if (!config.host || config.host->empty()) {
    throw AppError(ErrorCode::BACKUP_001,
                   "MySQL backup requires a structured host/port; a raw connection_string is not supported");
  }
  MysqlToolTarget t;
  t.host = *config.host;
  t.port = config.port.value_or(3306);
  if (config.auth) {
    t.user = config.auth->username.value_or("");
    t.password = config.auth->password.value_or("");
  }
  // A database passed by the caller wins over the connection's own, even when it is an empty
  // string.
  if (database) t.database = *database;
  else if (config.database) t.database = *config.database;
  if (config.ssl) {
    t.tls_args.push_back(std::string("--ssl-mode=") + kModeNames[static_cast<int>(config.ssl->mode)]);
    if (config.ssl->ca_cert) t.tls_args.push_back("--ssl-ca=" + *config.ssl->ca_cert);
    if (config.ssl->client_cert) t.tls_args.push_back("--ssl-cert=" + *config.ssl->client_cert);
    if (config.ssl->client_key) t.tls_args.push_back("--ssl-key=" + *config.ssl->client_key);
  }
  return t;
}

std::vector<std::string> mariadb_tls_args(const std::vector<std::string>& tls) {
  std::vector<std::string> out;
  for (const auto& a : tls) {
    // Certificate options keep their spelling and only the mode is translated, so VERIFY_CA with a
    // CA file gives --ssl, --ssl-verify-server-cert and the unchanged --ssl-ca. Both verify modes
    // map to the same pair. PREFERRED adds nothing and leaves the choice to the tool.
    if (a.rfind("--ssl-mode=", 0) != 0) {
      out.push_back(a);
      continue;
    }
    std::string mode = a.substr(11);
    if (mode == "DISABLED") out.push_back("--skip-ssl");
    else if (mode == "REQUIRED") out.push_back("--ssl");
    else if (mode == "VERIFY_CA" || mode == "VERIFY_IDENTITY") {
      out.push_back("--ssl");
      out.push_back("--ssl-verify-server-cert");
    }
  }
  return out;
}

MysqlUrlParts parse_mysql_url(const std::string& url) {
  MysqlUrlParts p;
  std::string_view rest = url;
  if (rest.rfind("mysql://", 0) == 0) rest.remove_prefix(8);
  else if (rest.rfind("mariadb://", 0) == 0) rest.remove_prefix(10);
  std::string_view query;
  // The query is cut off first, so that an "@", "/" or ":" inside a parameter value cannot disturb
  // the host parsing.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Splitting at the last "@" lets a password contain an unescaped one. The first ":" in the user
  // part then ends the name, so later colons belong to the password.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = info.find(':');
    p.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) {
      std::string raw(info.substr(colon + 1));
      std::string decoded = br::percent_decode_bytes(raw);
      // A password whose decoded bytes are not valid UTF-8 is kept as written: "p%40s" becomes
      // "p@s", but "%FF" stays "%FF".
      p.password = is_valid_utf8(decoded) ? decoded : raw;
    }
  }
  std::string_view hostport = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    p.database = br::percent_decode_bytes(rest.substr(slash + 1));
  }
  auto colon = hostport.rfind(':');
  p.host = std::string(hostport.substr(0, colon));
  if (colon != std::string_view::npos) p.port = parse_port(hostport.substr(colon + 1)).value_or(3306);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(kv.substr(0, eq)), value = br::percent_decode_bytes(kv.substr(eq + 1));
    // The mode goes to the front and the certificate paths keep their query order. Other
    // parameters, and those without "=", are ignored.
    if (key == "ssl-mode") p.tls_args.insert(p.tls_args.begin(), "--ssl-mode=" + value);
    else if (key == "ssl-ca" || key == "ssl-cert" || key == "ssl-key") p.tls_args.push_back("--" + key + "=" + value);
  }
  return p;
}

std::string mysql_size_query(const std::string& database, const std::vector<std::string>& items) {
  std::string sql =
      "SELECT TABLE_NAME, COALESCE(DATA_LENGTH, 0) + COALESCE(INDEX_LENGTH, 0) FROM information_schema.TABLES WHERE "
      "TABLE_SCHEMA = " + sql_text_literal(database, true);
  if (!items.empty()) {
    sql += " AND TABLE_NAME IN (";
    for (std::size_t i = 0; i < items.size(); ++i) sql += (i ? "," : "") + sql_text_literal(items[i], true);
    sql += ")";
  }
  return sql;
}

std::optional<std::string> MysqlBackupClient::format_for_extension(const std::string& path) const {
  auto ext = br::file_extension_of(path);
  if (ext == "gz") return "compressed";
  if (ext == "sql") return "sql";
  return std::nullopt;
}

br::BackupCapabilities MysqlBackupClient::capabilities() const { return {true, false, true, true, true, {"sql"}}; }

Task<BackupResult> MysqlBackupClient::backup_database(BackupConfig config, std::string, ConnectionConfig connection,
                                                      ProgressCallback progress, br::CancelFlag cancel) {
  // The job copies the configuration and callbacks but holds only a plain pointer to this client,
  // so the client must outlive the task. The tool URL is ignored in favour of the structured
  // connection.
  auto job = [=, this](const StopToken& stop) {
    return mysql_backup(*this, config, connection, progress, stop);
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

Task<BackupResult> MysqlBackupClient::restore_database(RestoreConfig config, std::string, ConnectionConfig connection,
                                                       ProgressCallback progress, br::CancelFlag cancel) {
  auto job = [=, this](const StopToken& stop) {
    return mysql_restore(*this, config, connection, progress, stop);
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

// The answer depends only on the installed client, so both parameters are ignored and no server is
// contacted.
Task<std::optional<std::string>> MysqlBackupClient::restore_refusal(RestoreConfig, ConnectionConfig) {
  auto job = [this](const StopToken&) -> std::optional<std::string> {
    try {
      return sandbox_refusal(*this);
    } catch (const AppError&) {
      return std::nullopt;  // no client at all: the tool panel says so
    }
  };
  co_return co_await run_engine_job(nullptr, std::move(job));
}

Task<std::optional<br::InstalledToolStatus>> MysqlBackupClient::tool_status(std::optional<std::uint32_t>) {
  auto job = [this]() -> std::optional<br::InstalledToolStatus> {
    // Starts as "not_found", so the early return below needs no further changes. Only the dump
    // tool is looked up, so "found" says nothing about the client.
    br::InstalledToolStatus s{family(), dump_tool(), required_tools(), std::nullopt, std::nullopt, "not_found"};
    try {
      s.path = tools().resolve_cli_tool({std::nullopt, family(), dump_tool()});
    } catch (const AppError&) {
      return s;
    }
    s.version = probe_tool_version(*s.path, dump_tool());
    s.status = "found";
    return s;
  };
  co_return co_await run_blocking(std::move(job));
}

Task<std::vector<std::string>> MysqlBackupClient::list_backup_databases(std::string url) {
  auto job = [this, url]() {
    auto out = run_url_client(*this, url, "SHOW DATABASES");
    if (out.exit_code != 0) throw AppError(ErrorCode::BACKUP_001, "mysql failed: " + out.stderr_text);
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < out.stdout_text.size()) {
      auto nl = out.stdout_text.find('\n', start);
      auto line = trim_copy(std::string_view(out.stdout_text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      start = nl == std::string::npos ? out.stdout_text.size() : nl + 1;
      // These two schemas are virtual and hold no user data. The mysql and sys schemas are not
      // filtered out.
      if (!line.empty() && line != "information_schema" && line != "performance_schema") names.push_back(line);
    }
    return names;
  };
  co_return co_await run_blocking(std::move(job));
}

Task<void> MysqlBackupClient::create_backup_database(std::string url, std::string name) {
  auto job = [this, url, name]() {
    namespace sql = korvanest::sql;
    auto out = run_url_client(*this, url,
                              "CREATE DATABASE IF NOT EXISTS " + sql::quote_identifier(sql::SqlDialect::Mysql, name));
    if (out.exit_code != 0) {
      throw AppError(ErrorCode::BACKUP_001, "Failed to create database '" + name + "': " + out.stderr_text);
    }
  };
  co_await run_blocking(std::move(job));
}

}  // namespace korvanest::providers::backup_restore
