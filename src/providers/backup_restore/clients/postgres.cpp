/*
 * Runs PostgreSQL backups and restores through pg_dump, pg_restore and psql, and judges each main
 * run by its exit code. A backup settles the selected names, asks for table sizes, lets pg_dump
 * write to a staged path and finishes that output after a successful exit. A restore sends plain
 * scripts to psql and other inputs to pg_restore; a script is copied and checked first, and psql
 * gets the checked copy, not the file. The client's coroutines copy their arguments into jobs that
 * do this blocking work, and progress goes out through line callbacks while a tool runs.
 */
#include "providers/backup_restore/clients/postgres.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "providers/backup_restore/clients/engine_support.hpp"
#include "providers/backup_restore/utils/output_staging.hpp"
#include "providers/backup_restore/utils/psql_script_scan.hpp"
#include "providers/backup_restore/utils/script_copy.hpp"
#include "sql/sql_quote.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using br::PgBackupFormat;
// Bounds the side questions (sizes, name lookup, archive listing, psql's help), which must not
// hold up the real work; the dump and restore runs set no limit.
constexpr auto kPgSideQueryLimit = std::chrono::seconds(10);

// A path that is not valid UTF-8 is replaced by the bare tool name.
std::string tool_program(const std::string& path, const char* name) { return is_valid_utf8(path) ? path : name; }

// The first bytes of a regular file; none for anything else (a FIFO is
// not waited on).
std::string read_prefix(const std::string& path, std::size_t n) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string buf(n, '\0');
  struct stat st {};
  // The type is checked on the open descriptor, so the file tested is the one read even if the
  // path is replaced in between.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t got = regular ? ::pread(fd, buf.data(), n, 0) : -1;
  ::close(fd);
  // A file shorter than n counts as having no prefix, so callers see either n bytes or an empty
  // string.
  if (got != static_cast<ssize_t>(n)) return {};
  return buf;
}

// Object sizes for progress; none when psql is missing, fails, is cancelled
// or takes longer than the bound (a size query can wait on another
// session's lock).
struct PgSizes {
  // Keyed by schema.table without quotes, as pg_size_query writes the name.
  std::map<std::string, std::uint64_t> map;
  std::uint64_t total = 0;
};
PgSizes query_sizes(CliToolManager& tools, const std::vector<PgTableName>& tables,
                   const br::PostgresToolTarget& target, const br::ToolEnv& env, const StopToken& stop) {
  PgSizes sizes;
  std::string psql;
  // Sizes serve progress alone, so a missing psql gives an empty result and the backup goes on.
  try {
    psql = tools.resolve_cli_tool({std::nullopt, "postgresql", "psql"});
  } catch (const AppError&) {
    return sizes;
  }
  ToolRunRequest req;
  req.program = tool_program(psql, "psql");
  // The bar is the separator parse_pg_sizes splits at. A status line psql may print for the
  // leading SET holds no bar and is skipped there.
  req.arguments = {"-X", "-t", "-A", "-F|", "-c", pg_size_query(tables)};
  for (auto& a : br::postgres_target_args(target)) req.arguments.push_back(a);
  req.environment = env;
  req.stop = stop;
  req.time_limit = kPgSideQueryLimit;
  auto out = run_tool_process_blocking(req);  // a stop request propagates as BACKUP_005
  if (out.timed_out || out.exit_code != 0) return sizes;
  sizes.map = parse_pg_sizes(out.stdout_text);
  for (auto& [name, size] : sizes.map) sizes.total += size;
  return sizes;
}

// Which of an item's readings the catalogue holds; none when psql cannot
// be asked.
std::optional<std::vector<PgTableName>> look_up_tables(CliToolManager& tools, const std::vector<PgTableName>& readings,
                                                       const br::PostgresToolTarget& target, const br::ToolEnv& env,
                                                       const StopToken& stop) {
  std::string psql;
  try {
    psql = tools.resolve_cli_tool({std::nullopt, "postgresql", "psql"});
  } catch (const AppError&) {
    return std::nullopt;
  }
  ToolRunRequest req;
  req.program = tool_program(psql, "psql");
  // Control characters as separators keep names with dots, bars or line feeds whole. -q matters
  // here: the status line of the leading SET would otherwise be read as the start of the first
  // row's schema.
  req.arguments = {"-X", "-q", "-t", "-A", "-F", "\x1f", "-R", "\x1e", "-c", pg_table_lookup_query(readings)};
  for (auto& a : br::postgres_target_args(target)) req.arguments.push_back(a);
  req.environment = env;
  req.stop = stop;
  req.time_limit = kPgSideQueryLimit;
  const auto out = run_tool_process_blocking(req);
  // None means the question could not be answered, which selected_tables treats differently from
  // an empty answer, where no such table exists.
  if (out.timed_out || out.exit_code != 0) return std::nullopt;
  return parse_pg_table_lookup(out.stdout_text);
}

// The selected items as exact tables: an item with one reading is taken as
// written; of an unquoted dotted one, the reading the catalogue holds.
std::vector<PgTableName> selected_tables(CliToolManager& tools, const BackupConfig& config,
                                         const br::PostgresToolTarget& target, const br::ToolEnv& env,
                                         const StopToken& stop) {
  std::vector<PgTableName> tables;
  for (const std::string& item : config.selected_items) {
    std::vector<PgTableName> readings;
    try {
      readings = pg_table_readings(item);
    } catch (const std::invalid_argument& e) {
      throw AppError(ErrorCode::BACKUP_001, std::string("Invalid table name: ") + e.what());
    }
    // A single reading is not looked up here, so a name that does not exist is left for pg_dump to
    // report.
    if (readings.size() == 1) {
      tables.push_back(readings.front());
      continue;
    }
    const auto found = look_up_tables(tools, readings, target, env, stop);
    if (!found) {
      // Without an answer from the catalogue, sales.2024.q1 is taken as schema sales and table
      // 2024.q1.
      tables.push_back(readings.front());  // schema before the first dot
    } else if (found->empty()) {
      throw AppError(ErrorCode::BACKUP_001, "Table not found: " + item);
    } else if (found->size() > 1) {
      // Happens for a.b when schema a has a table b and the search path also has a table named
      // a.b. Dumping either one could be the wrong choice, so the user has to say which.
      throw AppError(ErrorCode::BACKUP_001, "The table name " + item + " names " + std::to_string(found->size()) +
                                                " tables; write it with double quotes around the schema and the "
                                                "table (\"schema\".\"table\")");
    } else {
      tables.push_back(found->front());
    }
  }
  return tables;
}

// Tool, target and selection are settled before the staged output is made. The names must be
// resolved before the arguments and the size query are built, because both use the same exact
// tables. A failing pg_dump throws before finish_staged_backup is reached.
BackupResult pg_backup(CliToolManager& tools, const BackupConfig& config, const ConnectionConfig& connection,
                       const ProgressCallback& progress, const StopToken& stop) {
  const auto start = SteadyClock::now();
  std::string pg_dump = tools.resolve_cli_tool({config.server_major, "postgresql", "pg_dump"});
  auto target = br::postgres_tool_target(connection, config.database);
  check_selection(config);
  // Without PostgreSQL options this is a single file, in line with the custom format
  // pg_dump_arguments falls back to.
  const bool folder = config.postgres && config.postgres->format == PgBackupFormat::Directory;
  StagedOutput staged(config.output_path, output_replacement(config), folder, is_pg_dump_folder);
  auto env = br::postgres_tool_env(connection);
  const std::vector<PgTableName> tables = selected_tables(tools, config, target, env, stop);
  auto args = pg_dump_arguments(config, target, staged.path(), tables);
  PgSizes sizes = query_sizes(tools, tables, target, env, stop);
  // Counted before the map is moved into the tracker. Zero means the sizes are unknown or no table
  // matched, and the start record then carries no total.
  auto objects_total = static_cast<std::uint32_t>(sizes.map.size());
  send(progress, start_record("Starting pg_dump...", objects_total ? std::optional(objects_total) : std::nullopt));

  ProgressTracker tracker;
  tracker.rule = NameRule::DoubleQuoted;
  tracker.output_path = staged.path();
  tracker.output_is_folder = folder;
  tracker.start = start;
  // The text pg_dump prints before each table's data when run with --verbose; the name after it is
  // in double quotes, hence the name rule above.
  tracker.marker = "dumping contents of table";
  tracker.sizes = std::move(sizes.map);
  tracker.total_bytes = sizes.total;
  tracker.objects_total = objects_total;

  ToolRunRequest req;
  req.program = tool_program(pg_dump, "pg_dump");
  req.arguments = std::move(args);
  req.environment = std::move(env);
  req.stop = stop;
  // Captures the tracker and the progress callback by reference, which holds because the blocking
  // run ends before they go out of scope.
  req.line_callback = [&](const std::string& line) {
    auto p = track_tool_progress(tracker, line);
    send(progress, std::move(p));
  };
  auto out = run_tool_process_blocking(req);
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_001,
                   "pg_dump failed (exit code " + std::to_string(out.exit_code) + "): " + out.stderr_text);
  }
  BackupResult r = finish_staged_backup(staged, progress, start);
  // pg_dump writes its verbose log to standard error, so a successful backup usually has text here
  // too.
  r.cli_output = non_empty(out.stderr_text);
  return r;
}

// Gives the total for restore progress. Zero stands for unknown: no pg_restore, a listing that
// fails, or one that exceeds the limit. None of these stops the restore.
std::uint32_t count_toc_entries(CliToolManager& tools, const std::string& input, const StopToken& stop) {
  std::string pg_restore;
  try {
    pg_restore = tools.resolve_cli_tool({std::nullopt, "postgresql", "pg_restore"});
  } catch (const AppError&) {
    return 0;
  }
  ToolRunRequest req;
  req.program = tool_program(pg_restore, "pg_restore");
  // --list prints the archive's table of contents without connecting to a database, so neither
  // target nor password is passed.
  req.arguments = {"--list", "--", input};
  req.stop = stop;
  req.time_limit = kPgSideQueryLimit;
  auto out = run_tool_process_blocking(req);
  if (out.timed_out || out.exit_code != 0) return 0;
  std::uint32_t n = 0;
  std::size_t start = 0;
  const std::string& text = out.stdout_text;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Header lines of the listing start with a semicolon. An entry such as "215; 1259 16386 TABLE
    // public users" starts with its number and is counted.
    if (!line.empty() && line[0] != ';' && !trim_copy(line).empty()) ++n;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return n;
}

// The gzip header is tested before the name, so a compressed script counts as plain even when it
// is called x.dump. A folder yields no prefix and is judged by its extension.
bool plain_script(const PostgresBackupClient& engine, const std::string& path) {
  return is_gzip_file(path) || engine.format_for_extension(path) == std::optional<std::string>("plain");
}

// Whether this psql has a restricted mode (\restrict), in which it refuses
// every backslash command but \unrestrict with the key: its own list of
// backslash commands names it.
bool psql_has_restricted_mode(const std::string& psql) {
  ToolRunRequest req;
  req.program = tool_program(psql, "psql");
  // psql prints this help and exits without connecting.
  req.arguments = {"--help=commands"};
  req.time_limit = kPgSideQueryLimit;
  try {
    const auto out = run_tool_process_blocking(req);
    return !out.timed_out && out.exit_code == 0 && out.stdout_text.find("\\restrict") != std::string::npos;
  } catch (const AppError&) {
    return false;
  }
}

// A key no script can know: drawn after the script was read.
std::string restrict_key() {
  // Letters and digits alone, so the key can follow \restrict without quoting.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[40];
  // A failed draw ends the restore, because the buffer would then hold no usable key.
  if (RAND_bytes(raw, sizeof raw) != 1) throw AppError(ErrorCode::BACKUP_002, "Failed to draw a random key");
  std::string key;
  // One character per byte, 40 in all: a byte of 200 gives index 14, the letter o.
  for (unsigned char b : raw) key += kAlphabet[b % 62];
  return key;
}

// The password in a private libpq password file (0600), removed as soon as
// psql has logged in: a script that reached a shell could otherwise read it
// from psql's environment or from the file.
class PasswordFile {
 public:
  explicit PasswordFile(const std::string& password) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/korvanest-pgpass-XXXXXX";
    // mkostemp creates the file with mode 0600 and writes the final name into tmpl, so path_ is
    // taken afterwards. O_CLOEXEC keeps this descriptor out of the tools started later.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throw AppError(ErrorCode::BACKUP_002, "Failed to pass the password to psql: " + std::string(std::strerror(errno)));
    path_ = tmpl;
    // The four stars match any host, port, database and user, so the entry applies to whatever
    // connection psql opens.
    std::string line = "*:*:*:*:";
    for (char c : password) {
      // Colon separates fields and backslash escapes in this format, so the password a:b\c is
      // written as a\:b\\c.
      if (c == '\\' || c == ':') line += '\\';
      line += c;
    }
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    bool ok = true;
    // write may take just part of the line or be interrupted by a signal; the loop goes on with
    // the rest. Any other failure, or a write of zero bytes, ends it.
    while (left > 0 && ok) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) {
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    std::fill(line.begin(), line.end(), '\0');
    ::close(fd);
    if (!ok) {
      // The destructor does not run when a constructor throws, so the file has to be removed here.
      remove();
      throw AppError(ErrorCode::BACKUP_002, "Failed to pass the password to psql");
    }
  }
  ~PasswordFile() { remove(); }
  // A copy would unlink the file while the other object still needs it.
  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;
  const std::string& path() const { return path_; }
  // Can run twice, once from after_first_byte and once from the destructor. The result of unlink
  // is not looked at, so a file that is already gone does no harm.
  void remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
};

// What psql is given on standard input: the checked script, each backslash
// line pg_dump wrote (\restrict, \unrestrict, \connect to the database psql
// is already connected to) left as an empty line, so psql's line numbers
// stay those of the file.
std::vector<std::string_view> psql_input_pieces(std::string_view script, const PsqlScriptScan& scan) {
  static constexpr std::string_view kLineFeed = "\n";
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (const auto& [begin, end] : scan.allowed_lines) {
    // Ranges are half open and expected in ascending order. One that begins before the text
    // already handled, or ends past the script, is passed over, and its text stays in the input.
    if (begin < at || end > script.size()) continue;
    pieces.push_back(script.substr(at, begin - at));
    if (end > begin && script[end - 1] == '\n') pieces.push_back(kLineFeed);
    at = end;
  }
  pieces.push_back(script.substr(at));
  // Adjacent removed lines leave empty views between them. The result may be empty as a whole,
  // which pg_plain_restore handles.
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  return pieces;
}

// What one check of a script found. The ranges in scan are offsets into the text held by script,
// so the two belong together, and the copy must live until psql has read it. A set refusal means
// the script must not be run.
struct PlainCheck {
  std::unique_ptr<ScriptCopy> script;
  PsqlScriptScan scan;
  bool restricted = false;
  std::optional<std::string> refusal;
};

// A plain script runs through psql, which would also run its backslash
// commands on this machine: refused before anything is restored unless
// they are the lines pg_dump writes, and, where psql has no restricted
// mode, also when it holds what makes psql read its bytes otherwise.
PlainCheck check_plain_script(CliToolManager& tools, const RestoreConfig& config, const ConnectionConfig& connection) {
  PlainCheck check;
  const auto target = br::postgres_tool_target(connection, config.database);
  // The scan and the later input to psql both use this copy, so a change to the file after the
  // check does not reach psql.
  check.script = std::make_unique<ScriptCopy>(config.input_path);
  // The database name is needed to tell a \connect to the current database from one that leads
  // elsewhere.
  check.scan = scan_psql_script(check.script->text(), target.database);
  try {
    // Asks for the same server version as pg_plain_restore does, because the answer has to hold
    // for the psql that will run the script.
    check.restricted = psql_has_restricted_mode(tools.resolve_cli_tool({config.server_major, "postgresql", "psql"}));
  } catch (const AppError&) {
    check.restricted = false;  // no psql: the run says so
  }
  check.refusal = psql_script_refusal(check.scan, check.restricted);
  return check;
}

// The common end of both restore paths. A non-zero exit throws with the tool's error text, so the
// final progress record goes out on success alone. The reported size is that of the input, not of
// the restored data.
BackupResult restore_outcome(const std::string& input_path, const ToolRunOutput& out, SteadyClock::time_point start,
                             const ProgressCallback& progress) {
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_002,
                   "Restore failed (exit code " + std::to_string(out.exit_code) + "): " + out.stderr_text);
  }
  const std::uint64_t size = path_size(input_path);
  send(progress, final_record("Restore completed", size, start));
  BackupResult r;
  r.success = true;
  r.output_path = input_path;
  r.file_size = size;
  r.duration_ms = elapsed_ms(start);
  r.cli_output = non_empty(out.stderr_text);
  return r;
}

// Feeds the checked script to psql on standard input. The order matters: the refusal is raised
// before a key is drawn, a password file is written or psql is started. The copy, the password
// file and the counter are locals that must last through the run, since the request refers to
// them.
BackupResult pg_plain_restore(CliToolManager& tools, const RestoreConfig& config, const ConnectionConfig& connection,
                              const ProgressCallback& progress, const StopToken& stop) {
  const auto start = SteadyClock::now();
  const auto target = br::postgres_tool_target(connection, config.database);
  const std::string psql = tools.resolve_cli_tool({config.server_major, "postgresql", "psql"});
  PlainCheck check = check_plain_script(tools, config, connection);
  if (check.refusal) throw AppError(ErrorCode::BACKUP_002, *check.refusal);

  // -X: no psqlrc; -w: never ask for a password (it would read the script's
  // first line as one).
  std::vector<std::string> args = {"-X", "-w", "-v", "ON_ERROR_STOP=1"};
  const auto& o = config.postgres;
  // Without options the script runs in one transaction. Together with ON_ERROR_STOP, which makes
  // psql end with a non-zero code at the first SQL error, a failed script is then rolled back.
  if (!o || o->single_transaction) args.push_back("--single-transaction");
  const std::string key = check.restricted ? restrict_key() : std::string();
  // psql carries out -c and -f in the order given, so restricted mode is on before the first line
  // of the script is read.
  if (check.restricted) args.insert(args.end(), {"-c", "\\restrict " + key});
  // Once -c is present, psql reads standard input only when told to, so "-f -" is required.
  args.insert(args.end(), {"-f", "-"});
  for (auto& a : br::postgres_target_args(target)) args.push_back(a);

  ToolRunRequest req;
  req.program = tool_program(psql, "psql");
  req.arguments = std::move(args);
  req.environment = br::postgres_tool_env(connection);
  // Keeps values inherited from this process away from psql. PGPASSFILE may be set again below, so
  // an entry in environment has to win over its name in this list.
  req.unset_environment = {"PGPASSWORD", "PGPASSFILE"};
  std::optional<PasswordFile> password_file;
  // Without a password no file is made, and -w makes psql fail rather than ask if the server wants
  // one.
  if (auto it = req.environment.find("PGPASSWORD"); it != req.environment.end()) {
    password_file.emplace(it->second);
    // Erased after the password has been written to the file, because the iterator's value is used
    // up to that point. psql's environment then holds the path alone.
    req.environment.erase(it);
    req.environment["PGPASSFILE"] = password_file->path();
    // psql connects before it reads its input, so by the first byte the file has served its
    // purpose. The destructor covers runs that end earlier.
    req.input.after_first_byte = [&password_file] { password_file->remove(); };
  }
  req.input.pieces = psql_input_pieces(check.script->text(), check.scan);
  // With no piece left, an empty string is set as the input, since "-f -" makes psql read standard
  // input even then.
  if (req.input.pieces.empty()) req.input.bytes = std::string();
  req.stop = stop;
  send(progress, start_record("Starting restore..."));
  // No object total is set on this path: a script has no table of contents to count beforehand.
  LineCounter counter;
  counter.progress = progress;
  counter.start = start;
  counter.measured_path = config.input_path;
  req.line_callback = [&](const std::string& line) { count_line(counter, line); };
  const auto out = run_tool_process_blocking(req);
  return restore_outcome(config.input_path, out, start, progress);
}

// Chooses the tool by content and name, then restores an archive directly from its file. Entries
// are counted before the run to give progress a total; that count may take up to the side limit
// and can fail without ending the restore.
BackupResult pg_restore(CliToolManager& tools, const PostgresBackupClient& engine, const RestoreConfig& config,
                        const ConnectionConfig& connection, const ProgressCallback& progress, const StopToken& stop) {
  if (plain_script(engine, config.input_path)) return pg_plain_restore(tools, config, connection, progress, stop);
  const auto start = SteadyClock::now();
  auto target = br::postgres_tool_target(connection, config.database);
  std::string tool = tools.resolve_cli_tool({config.server_major, "postgresql", "pg_restore"});
  const auto& o = config.postgres;
  // Missing options mean a single transaction and none of the other switches.
  const bool single = !o || o->single_transaction;
  std::vector<std::string> args;
  // pg_restore accepts --if-exists only along with --clean, so the two go together.
  if (o && o->drop_existing) { args.push_back("--clean"); args.push_back("--if-exists"); }
  if (o && o->create_database) args.push_back("--create");
  if (single) args.push_back("--single-transaction");
  if (o && o->no_owner) args.push_back("--no-owner");
  if (o && o->no_privileges) args.push_back("--no-privileges");
  if (o && o->parallel_jobs) args.push_back("--jobs=" + std::to_string(*o->parallel_jobs));
  // Verbose output gives count_line its lines; without it a successful restore prints next to
  // nothing.
  args.push_back("--verbose");
  for (auto& a : br::postgres_target_args(target)) args.push_back(a);
  // After "--" the path is never read as an option.
  args.push_back("--");
  args.push_back(config.input_path);
  const std::uint32_t total = count_toc_entries(tools, config.input_path, stop);
  // A count of zero is sent as no total, so progress does not claim there is nothing to restore.
  send(progress, start_record("Starting restore...", total ? std::optional(total) : std::nullopt));

  LineCounter counter;
  counter.progress = progress;
  counter.start = start;
  counter.measured_path = config.input_path;
  counter.objects_total = total;
  ToolRunRequest req;
  req.program = tool_program(tool, "pg_restore");
  req.arguments = std::move(args);
  req.environment = br::postgres_tool_env(connection);
  req.stop = stop;
  req.line_callback = [&](const std::string& line) { count_line(counter, line); };
  const auto out = run_tool_process_blocking(req);
  return restore_outcome(config.input_path, out, start, progress);
}

// Runs psql on a connection URL. The URL on the command line, which other processes may see, has
// its password taken out; the environment is built from the full URL. A missing psql throws, the
// exit code is left to the caller, and neither a stop token nor a time limit is set.
ToolRunOutput run_psql_url(CliToolManager& tools, std::vector<std::string> args, const std::string& url) {
  std::string psql = tools.resolve_cli_tool({std::nullopt, "postgresql", "psql"});
  ToolRunRequest req;
  req.program = tool_program(psql, "psql");
  req.arguments = std::move(args);
  req.arguments.push_back(br::url_without_password(url));
  req.environment = br::postgres_url_env(url);
  return run_tool_process_blocking(req);
}

}  // namespace

bool is_gzip_file(const std::string& path) {
  std::string head = read_prefix(path, 2);
  // The two bytes that open a gzip file. The casts are needed because 0x8b is negative as a plain
  // char where char is signed and would never compare equal.
  return head.size() == 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;
}

// Builds the command line without running anything. The format chosen here must agree with the
// folder test in pg_backup: the directory format needs a folder as its output.
std::vector<std::string> pg_dump_arguments(const BackupConfig& config, const br::PostgresToolTarget& target,
                                           const std::string& file, const std::vector<PgTableName>& tables) {
  std::vector<std::string> args;
  const auto& o = config.postgres;
  const PgBackupFormat format = o ? o->format : PgBackupFormat::Custom;
  switch (format) {
    case PgBackupFormat::Custom: args.push_back("-Fc"); break;
    case PgBackupFormat::Plain: args.push_back("-Fp"); break;
    case PgBackupFormat::Tar: args.push_back("-Ft"); break;
    case PgBackupFormat::Directory: args.push_back("-Fd"); break;
  }
  switch (config.compression) {
    // A bare number is a compression level, which pg_dump takes as gzip; the other two methods
    // have to be named.
    case br::BackupCompression::Gzip: args.push_back("--compress=6"); break;
    case br::BackupCompression::Lz4: args.push_back("--compress=lz4"); break;
    case br::BackupCompression::Zstd: args.push_back("--compress=zstd:3"); break;
    case br::BackupCompression::None: break;
  }
  if (config.scope == br::BackupScope::SchemaOnly) args.push_back("--schema-only");
  if (config.scope == br::BackupScope::DataOnly) args.push_back("--data-only");
  if (o && o->no_owner) args.push_back("--no-owner");
  if (o && o->no_privileges) args.push_back("--no-privileges");
  if (o && o->use_inserts) args.push_back("--inserts");
  // pg_dump dumps in parallel in the directory format alone and rejects several jobs for the
  // others, so the setting is dropped there.
  if (o && o->parallel_jobs && format == PgBackupFormat::Directory) {
    args.push_back("--jobs=" + std::to_string(*o->parallel_jobs));
  }
  args.push_back("--verbose");
  // With no tables the option is absent and pg_dump takes the whole database. The joined form
  // keeps option and pattern in one argument.
  for (const auto& table : tables) args.push_back("--table=" + pg_dump_table_pattern(table));
  args.push_back("--file=" + file);
  for (auto& a : br::postgres_target_args(target)) args.push_back(a);
  return args;
}

// Asks for one row per table, name and total size with indexes. pg_tables lists no views or
// sequences, so a selected one adds nothing to the totals.
std::string pg_size_query(const std::vector<PgTableName>& tables) {
  // The first column is the plain name used as the map key; the size function needs it quoted.
  // Table Users in schema app gives the key app.Users and the argument app."Users", which without
  // quotes would be folded to users.
  static const std::string kSelect =
      "SELECT schemaname || '.' || tablename, pg_total_relation_size(quote_ident(schemaname) || '.' || "
      "quote_ident(tablename)) FROM pg_tables WHERE ";
  if (tables.empty()) return kSelect + "schemaname NOT IN ('pg_catalog', 'information_schema')";
  // Makes a backslash in the names below an ordinary character, whatever the server's own setting
  // is.
  std::string sql = "SET standard_conforming_strings = on; " + kSelect;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i) sql += " OR ";
    const PgTableName& t = tables[i];
    sql += "(tablename = " + sql_text_literal(t.name, false) + " AND ";
    // Follows the same search path rule as pg_table_lookup_query, so both mean the same table.
    sql += t.schema ? "schemaname = " + sql_text_literal(*t.schema, false)
                    : std::string("schemaname = ANY (current_schemas(false))");
    sql += ")";
  }
  return sql;
}

// The line public.users|8192 becomes the key public.users with 8192. Lines that do not fit are
// skipped rather than reported, since the sizes merely feed progress.
std::map<std::string, std::uint64_t> parse_pg_sizes(const std::string& text) {
  std::map<std::string, std::uint64_t> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = trim_copy(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    auto bar = line.find('|');
    // A second bar means the name itself holds one, and the line is dropped instead of being split
    // at the wrong place.
    if (bar == std::string::npos || line.find('|', bar + 1) != std::string::npos) continue;
    auto size = parse_u64(trim_copy(std::string_view(line).substr(bar + 1)));
    if (!size) continue;
    out[trim_copy(std::string_view(line).substr(0, bar))] = *size;
  }
  return out;
}

// The extension decides first and the content is read when it says nothing. None is a valid
// answer: plain_script then sends the input to pg_restore.
std::optional<std::string> PostgresBackupClient::format_for_extension(const std::string& path) const {
  auto ext = br::file_extension_of(path);
  if (ext == "backup" || ext == "dump") return "custom";
  if (ext == "sql") return "plain";
  if (ext == "tar") return "tar";
  // The opening bytes of a custom archive, so a dump named nightly.bak is still recognised.
  if (read_prefix(path, 5) == "PGDMP") return "custom";
  return std::nullopt;
}

br::BackupCapabilities PostgresBackupClient::capabilities() const {
  // Filled by position, so a change in the order of the struct's members would silently change
  // what the flags mean.
  return {true, true, true, true, true, {"custom", "plain", "tar", "directory"}};
}

Task<BackupResult> PostgresBackupClient::backup_database(BackupConfig config, std::string, ConnectionConfig connection,
                                                         ProgressCallback progress, br::CancelFlag cancel) {
  // The job takes its own copy of this handle and of the arguments, and does not use this, so it
  // does not depend on the client object while it runs.
  auto tools = tools_;
  auto job = [=](const StopToken& stop) {
    return pg_backup(*tools, config, connection, progress, stop);
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

Task<BackupResult> PostgresBackupClient::restore_database(RestoreConfig config, std::string,
                                                          ConnectionConfig connection, ProgressCallback progress,
                                                          br::CancelFlag cancel) {
  auto tools = tools_;
  // Unlike the backup job this one captures this, because plain_script calls the engine; the
  // client must stay alive until the job has ended.
  auto job = [=, this](const StopToken& stop) {
    return pg_restore(*tools, *this, config, connection, progress, stop);
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

std::optional<std::string> PostgresBackupClient::restore_tool(const std::string& input_path) const {
  // Uses the same test as pg_restore above, so the tool named here is the one that will run.
  return plain_script(*this, input_path) ? "psql" : "pg_restore";
}

// Tells in advance whether a restore would be refused. The copy and scan made here are dropped
// afterwards, and pg_plain_restore checks again, so an earlier answer is not relied on when the
// script runs.
Task<std::optional<std::string>> PostgresBackupClient::restore_refusal(RestoreConfig config, ConnectionConfig connection) {
  auto tools = tools_;
  auto job = [=, this](const StopToken&) -> std::optional<std::string> {
    // Archives go to pg_restore and are not scanned.
    if (!plain_script(*this, config.input_path)) return std::nullopt;
    try {
      return check_plain_script(*tools, config, connection).refusal;
    } catch (const AppError& e) {
      return e.message();  // not a regular file, unreadable
    }
  };
  // No cancel flag is passed and the job ignores its stop token, so the check runs to its end.
  co_return co_await run_engine_job(nullptr, std::move(job));
}

Task<std::optional<br::InstalledToolStatus>> PostgresBackupClient::tool_status(std::optional<std::uint32_t> major) {
  auto tools = tools_;
  // Read before the job is built, so the job need not refer to the client.
  auto required = required_tools();
  auto job = [=]() -> std::optional<br::InstalledToolStatus> {
    // Starts out as not found, so the early return below needs no further changes. pg_dump stands
    // for the whole tool set.
    br::InstalledToolStatus s{"postgresql", "pg_dump", required, std::nullopt, std::nullopt, "not_found"};
    try {
      s.path = tools->resolve_cli_tool({major, "postgresql", "pg_dump"});
    } catch (const AppError&) {
      return s;
    }
    s.version = probe_tool_version(*s.path, "pg_dump");
    s.status = "found";
    return s;
  };
  co_return co_await run_blocking(std::move(job));
}

Task<std::vector<std::string>> PostgresBackupClient::list_backup_databases(std::string url) {
  auto tools = tools_;
  auto job = [=]() {
    // Template databases are left out. -t and -A strip headers and padding, which leaves one name
    // per line for the loop below.
    auto out = run_psql_url(*tools,
                            {"-t", "-A", "-c", "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname"},
                            url);
    if (out.exit_code != 0) throw AppError(ErrorCode::BACKUP_001, "psql failed: " + out.stderr_text);
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < out.stdout_text.size()) {
      auto nl = out.stdout_text.find('\n', start);
      auto line = trim_copy(std::string_view(out.stdout_text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (!line.empty()) names.push_back(line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return names;
  };
  co_return co_await run_blocking(std::move(job));
}

Task<void> PostgresBackupClient::create_backup_database(std::string url, std::string name) {
  auto tools = tools_;
  auto job = [=]() {
    namespace sql = korvanest::sql;
    // Quoting makes the name a single identifier, so capitals, spaces and quotes in it are kept.
    std::string stmt = "CREATE DATABASE " + sql::quote_identifier(sql::SqlDialect::Postgresql, name);
    // Connects to the postgres database, because the one to be created cannot be connected to yet.
    // The statement goes alone in its -c, as CREATE DATABASE cannot run inside a transaction
    // block. An existing name makes psql fail and ends in the error below.
    auto out = run_psql_url(*tools, {"-c", stmt}, br::build_tool_connection_url(url, "postgres"));
    if (out.exit_code != 0) {
      throw AppError(ErrorCode::BACKUP_001, "Failed to create database '" + name + "': " + out.stderr_text);
    }
  };
  co_await run_blocking(std::move(job));
}

}  // namespace korvanest::providers::backup_restore
