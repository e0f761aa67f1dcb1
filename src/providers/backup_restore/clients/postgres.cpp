#include "providers/backup_restore/clients/postgres.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "providers/backup_restore/clients/engine_support.hpp"
#include "providers/backup_restore/utils/output_staging.hpp"
#include "providers/backup_restore/utils/psql_script_scan.hpp"
#include "providers/database/utils/sql/sql_quote.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using br::PgBackupFormat;
constexpr auto kPgSideQueryLimit = std::chrono::seconds(10);

std::string tool_program(const std::string& path, const char* name) { return is_valid_utf8(path) ? path : name; }

std::string read_prefix(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string buf(n, '\0');
  if (!in.read(buf.data(), static_cast<std::streamsize>(n))) return {};
  return buf;
}

// Object sizes for progress; none when psql is missing, fails, is cancelled
// or takes longer than the bound (a size query can wait on another
// session's lock).
struct PgSizes {
  std::map<std::string, std::uint64_t> map;
  std::uint64_t total = 0;
};
PgSizes query_sizes(CliToolManager& tools, const BackupConfig& config, const br::PostgresToolTarget& target,
                  const br::ToolEnv& env, const StopToken& stop) {
  PgSizes sizes;
  std::string psql;
  try {
    psql = tools.resolve_cli_tool({std::nullopt, "postgresql", "psql"});
  } catch (const AppError&) {
    return sizes;
  }
  ToolRunRequest req;
  req.program = tool_program(psql, "psql");
  req.arguments = {"-t", "-A", "-F|", "-c", pg_size_query(config.selected_items)};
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

BackupResult pg_backup(CliToolManager& tools, const BackupConfig& config, const ConnectionConfig& connection,
                       const ProgressCallback& progress, const StopToken& stop) {
  const auto start = SteadyClock::now();
  std::string pg_dump = tools.resolve_cli_tool({config.server_major, "postgresql", "pg_dump"});
  auto target = br::postgres_tool_target(connection, config.database);
  check_selection(config);
  const bool folder = config.postgres && config.postgres->format == PgBackupFormat::Directory;
  StagedOutput staged(config.output_path, folder, is_pg_dump_folder);
  auto args = pg_dump_arguments(config, target, staged.path());
  auto env = br::postgres_tool_env(connection);
  PgSizes sizes = query_sizes(tools, config, target, env, stop);
  auto objects_total = static_cast<std::uint32_t>(sizes.map.size());
  send(progress, start_record("Starting pg_dump...", objects_total ? std::optional(objects_total) : std::nullopt));

  ProgressTracker tracker;
  tracker.rule = NameRule::DoubleQuoted;
  tracker.output_path = staged.path();
  tracker.output_is_folder = folder;
  tracker.start = start;
  tracker.marker = "dumping contents of table";
  tracker.sizes = std::move(sizes.map);
  tracker.total_bytes = sizes.total;
  tracker.objects_total = objects_total;

  ToolRunRequest req;
  req.program = tool_program(pg_dump, "pg_dump");
  req.arguments = std::move(args);
  req.environment = std::move(env);
  req.stop = stop;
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
  r.cli_output = non_empty(out.stderr_text);
  return r;
}

std::uint32_t count_toc_entries(CliToolManager& tools, const std::string& input, const StopToken& stop) {
  std::string pg_restore;
  try {
    pg_restore = tools.resolve_cli_tool({std::nullopt, "postgresql", "pg_restore"});
  } catch (const AppError&) {
    return 0;
  }
  ToolRunRequest req;
  req.program = tool_program(pg_restore, "pg_restore");
  req.arguments = {"--list", input};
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
    if (!line.empty() && line[0] != ';' && !trim_copy(line).empty()) ++n;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return n;
}

// The whole script in memory: mapped as it is, or decoded from gzip into an
// unnamed temporary file first.
class ScriptView {
 public:
  ScriptView(const std::string& path, bool gzip) {
    Fd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.fd < 0) fail("Failed to read the script: " + std::string(std::strerror(errno)));
    if (!gzip) {
      map(source.fd);
      return;
    }
    const std::string dir = std::filesystem::temp_directory_path().string();
    Fd decoded(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (decoded.fd < 0) {  // a file system without O_TMPFILE: a private file, unlinked at once
      std::string tmpl = dir + "/korvanest-script-XXXXXX";
      decoded.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (decoded.fd >= 0) ::unlink(tmpl.c_str());
    }
    if (decoded.fd < 0) fail("Failed to read the script: " + std::string(std::strerror(errno)));
    gzFile gz = ::gzdopen(::dup(source.fd), "rb");
    if (!gz) fail("Failed to read the script: gzip decoder");
    std::vector<char> buf(1 << 16);
    int n;
    while ((n = ::gzread(gz, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
      for (int off = 0; off < n;) {
        const ssize_t w = ::write(decoded.fd, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          ::gzclose(gz);
          fail("Failed to read the script: " + std::string(std::strerror(errno)));
        }
        off += static_cast<int>(w);
      }
    }
    const bool bad = n < 0;
    ::gzclose(gz);
    if (bad) fail("Failed to read the script: invalid gzip data");
    map(decoded.fd);
  }
  ~ScriptView() {
    if (data_) ::munmap(data_, size_);
  }
  ScriptView(const ScriptView&) = delete;
  ScriptView& operator=(const ScriptView&) = delete;
  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

 private:
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
  [[noreturn]] static void fail(const std::string& msg) { throw AppError(ErrorCode::BACKUP_002, msg); }
  void map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("Failed to read the script: " + std::string(std::strerror(errno)));
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) fail("Failed to read the script: " + std::string(std::strerror(errno)));
    data_ = p;
  }
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

bool plain_script(const PostgresBackupClient& engine, const std::string& path) {
  return is_gzip_file(path) || engine.format_for_extension(path) == std::optional<std::string>("plain");
}

// A plain script runs through psql, which would also run its backslash
// commands on this machine: refused, before anything is restored, unless
// they are the lines pg_dump writes.
std::optional<std::string> meta_command_refusal(const PostgresBackupClient& engine, const RestoreConfig& config,
                                                const ConnectionConfig& connection) {
  if (!plain_script(engine, config.input_path)) return std::nullopt;
  const auto target = br::postgres_tool_target(connection, config.database);
  ScriptView script(config.input_path, is_gzip_file(config.input_path));
  return psql_script_refusal(scan_psql_script(script.text(), target.database));
}

BackupResult pg_restore(CliToolManager& tools, const PostgresBackupClient& engine, const RestoreConfig& config,
                        const ConnectionConfig& connection, const ProgressCallback& progress, const StopToken& stop) {
  const auto start = SteadyClock::now();
  // A gzip file that is no pg_dump archive is a compressed plain script:
  // decoded as it streams into psql.
  const bool gzip_plain = is_gzip_file(config.input_path);
  const bool plain = plain_script(engine, config.input_path);
  auto target = br::postgres_tool_target(connection, config.database);
  const std::string tool_name = *engine.restore_tool(config.input_path);
  std::string tool = tools.resolve_cli_tool({config.server_major, "postgresql", tool_name});
  const auto& o = config.postgres;
  const bool single = !o || o->single_transaction;
  std::vector<std::string> args;
  ToolRunRequest req;
  if (plain) {
    args = {"-v", "ON_ERROR_STOP=1"};
    if (single) args.push_back("--single-transaction");
    args.push_back("-f");
    if (gzip_plain) {
      args.push_back("-");
      req.input.file_path = config.input_path;
      req.input.gunzip = true;
    } else {
      args.push_back(config.input_path);
    }
    for (auto& a : br::postgres_target_args(target)) args.push_back(a);
  } else {
    if (o && o->drop_existing) { args.push_back("--clean"); args.push_back("--if-exists"); }
    if (o && o->create_database) args.push_back("--create");
    if (single) args.push_back("--single-transaction");
    if (o && o->no_owner) args.push_back("--no-owner");
    if (o && o->no_privileges) args.push_back("--no-privileges");
    if (o && o->parallel_jobs) args.push_back("--jobs=" + std::to_string(*o->parallel_jobs));
    args.push_back("--verbose");
    for (auto& a : br::postgres_target_args(target)) args.push_back(a);
    args.push_back(config.input_path);
  }
  if (plain) {
    if (auto refusal = meta_command_refusal(engine, config, connection)) throw AppError(ErrorCode::BACKUP_002, *refusal);
  }
  const std::uint32_t total = plain ? 0 : count_toc_entries(tools, config.input_path, stop);
  send(progress, start_record("Starting restore...", total ? std::optional(total) : std::nullopt));

  LineCounter counter;
  counter.progress = progress;
  counter.start = start;
  counter.measured_path = config.input_path;
  counter.objects_total = total;
  req.program = tool_program(tool, tool_name.c_str());
  req.arguments = std::move(args);
  req.environment = br::postgres_tool_env(connection);
  req.stop = stop;
  req.line_callback = [&](const std::string& line) { count_line(counter, line); };
  auto out = run_tool_process_blocking(req);
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_002,
                   "Restore failed (exit code " + std::to_string(out.exit_code) + "): " + out.stderr_text);
  }
  const std::uint64_t size = path_size(config.input_path);
  send(progress, final_record("Restore completed", size, start));
  BackupResult r;
  r.success = true;
  r.output_path = config.input_path;
  r.file_size = size;
  r.duration_ms = elapsed_ms(start);
  r.cli_output = non_empty(out.stderr_text);
  return r;
}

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
  return head.size() == 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;
}

std::vector<std::string> pg_dump_arguments(const BackupConfig& config, const br::PostgresToolTarget& target,
                                           const std::string& file) {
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
  if (o && o->parallel_jobs && format == PgBackupFormat::Directory) {
    args.push_back("--jobs=" + std::to_string(*o->parallel_jobs));
  }
  args.push_back("--verbose");
  for (const auto& item : config.selected_items) {
    args.push_back("-t");
    args.push_back(item);
  }
  args.push_back("-f");
  args.push_back(file);
  for (auto& a : br::postgres_target_args(target)) args.push_back(a);
  return args;
}

std::string pg_size_query(const std::vector<std::string>& items) {
  static const std::string kSelect =
      "SELECT schemaname || '.' || tablename, pg_total_relation_size(schemaname || '.' || quote_ident(tablename)) "
      "FROM pg_tables WHERE ";
  if (items.empty()) return kSelect + "schemaname NOT IN ('pg_catalog', 'information_schema')";
  std::string sql = "SET standard_conforming_strings = on; " + kSelect;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) sql += " OR ";
    const std::string& item = items[i];
    auto dot = item.find('.');
    if (dot == std::string::npos) {
      sql += "tablename = " + sql_text_literal(item, false);
    } else {
      auto dot2 = item.find('.', dot + 1);
      std::string table = item.substr(dot + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot - 1);
      sql += "(schemaname = " + sql_text_literal(item.substr(0, dot), false) +
             " AND tablename = " + sql_text_literal(table, false) + ")";
    }
  }
  return sql;
}

std::map<std::string, std::uint64_t> parse_pg_sizes(const std::string& text) {
  std::map<std::string, std::uint64_t> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = trim_copy(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    auto bar = line.find('|');
    if (bar == std::string::npos || line.find('|', bar + 1) != std::string::npos) continue;
    auto size = parse_u64(trim_copy(std::string_view(line).substr(bar + 1)));
    if (!size) continue;
    out[trim_copy(std::string_view(line).substr(0, bar))] = *size;
  }
  return out;
}

std::optional<std::string> PostgresBackupClient::format_for_extension(const std::string& path) const {
  auto ext = br::file_extension_of(path);
  if (ext == "backup" || ext == "dump") return "custom";
  if (ext == "sql") return "plain";
  if (ext == "tar") return "tar";
  if (read_prefix(path, 5) == "PGDMP") return "custom";
  return std::nullopt;
}

br::BackupCapabilities PostgresBackupClient::capabilities() const {
  return {true, true, true, true, true, {"custom", "plain", "tar", "directory"}};
}

Task<BackupResult> PostgresBackupClient::backup_database(BackupConfig config, std::string, ConnectionConfig connection,
                                                         ProgressCallback progress, br::CancelFlag cancel) {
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
  auto job = [=, this](const StopToken& stop) {
    return pg_restore(*tools, *this, config, connection, progress, stop);
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

std::optional<std::string> PostgresBackupClient::restore_tool(const std::string& input_path) const {
  return plain_script(*this, input_path) ? "psql" : "pg_restore";
}

Task<std::optional<std::string>> PostgresBackupClient::restore_refusal(RestoreConfig config, ConnectionConfig connection) {
  auto job = [=, this](const StopToken&) { return meta_command_refusal(*this, config, connection); };
  co_return co_await run_engine_job(nullptr, std::move(job));
}

Task<std::optional<br::InstalledToolStatus>> PostgresBackupClient::tool_status(std::optional<std::uint32_t> major) {
  auto tools = tools_;
  auto required = required_tools();
  auto job = [=]() -> std::optional<br::InstalledToolStatus> {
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
    namespace sql = providers::database::utils::sql;
    std::string stmt = "CREATE DATABASE " + sql::quote_identifier(sql::SqlDialect::Postgresql, name);
    auto out = run_psql_url(*tools, {"-c", stmt}, br::build_tool_connection_url(url, "postgres"));
    if (out.exit_code != 0) {
      throw AppError(ErrorCode::BACKUP_001, "Failed to create database '" + name + "': " + out.stderr_text);
    }
  };
  co_await run_blocking(std::move(job));
}

}  // namespace korvanest::providers::backup_restore
