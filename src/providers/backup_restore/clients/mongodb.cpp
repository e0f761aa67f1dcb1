/*
 * Backs up and restores MongoDB by running mongodump and mongorestore, and uses the Mongo shell to
 * list databases and estimate sizes. Backup and restore each wrap a blocking body in a job for the
 * blocking pool; the body resolves the tool, parses the URL, sets up the credentials file, builds
 * the arguments, runs the tool and turns its lines into progress. A backup goes to a staged path
 * that is finished only after exit code 0. A restore into another database needs
 * restore_connection_url to run first, because that writes the namespace rename into the config
 * the restore reads.
 */
#include "providers/backup_restore/clients/mongodb.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "providers/backup_restore/clients/engine_support.hpp"
#include "providers/backup_restore/clients/postgres.hpp"
#include "providers/backup_restore/utils/output_staging.hpp"
#include "support/redact.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::backup_restore {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFamily = "mongodb";
// Counted after decompression for a gzip archive. A database name that starts beyond this many
// bytes is not found by read_archive_database.
constexpr std::size_t kArchiveProbe = 8192;
constexpr auto kSizeLimit = std::chrono::seconds(60);
// Appended to an array expression of collection names. It prints one "name, tab, size" line for
// each, which is the form size_estimate splits; a missing size prints as 0.
constexpr const char* kSizeLoop =
    ".forEach(function(c) { var s = db.getCollection(c).stats(); print(c + '\\t' + (s.size || 0)); })";
constexpr const char* kListScript = "db.adminCommand('listDatabases').databases.forEach(d => print(d.name))";
constexpr const char* kRestoreWarning =
    "Restore is not transactional: on failure the target database may be left partially modified.";

// A path that is not valid UTF-8 is replaced by the bare program name, which leaves finding the
// program to the process start.
std::string mongo_program_of(const std::string& path, const std::string& name) { return is_valid_utf8(path) ? path : name; }

// A value the tool would read as one of its options is refused before it
// is passed as the argument after an option.
void refuse_option_like(const std::string& value, const char* what, ErrorCode code) {
  if (!value.empty() && value.front() == '-') {
    throw AppError(code, redact_secrets(std::string("Invalid ") + what + " '" + value + "': it must not start with '-'"));
  }
}

// Trimming also drops the "\r" of Windows line ends, and blank lines vanish: "a\r\n\nb" gives "a"
// and "b". A last line without a newline is kept.
std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto line = trim_copy(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// Quotes a collection name for use inside the shell script. Without the escapes, a quote or
// backslash in a name would end the string early and the rest would run as script.
std::string json_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // The unsigned view matters: where char is signed, the bytes of a non-ASCII character would be
    // negative, pass the c < 0x20 test and be escaped as control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          // The two hex digits of the byte: 0x1f gives 1 and f, so the escape ends in 001f.
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// mongosh when installed, else the legacy shell; both are looked up.
std::optional<std::pair<std::string, std::string>> find_shell(CliToolManager& tools) {
  // Each lookup has its own try block, so a missing mongosh does not keep mongo from being looked
  // up.
  std::optional<std::string> mongosh, mongo;
  try {
    mongosh = tools.resolve_cli_tool({std::nullopt, kFamily, "mongosh"});
  } catch (const AppError&) {
  }
  try {
    mongo = tools.resolve_cli_tool({std::nullopt, kFamily, "mongo"});
  } catch (const AppError&) {
  }
  if (mongosh) return std::pair{mongo_program_of(*mongosh, "mongosh"), std::string("mongosh")};
  if (mongo) return std::pair{mongo_program_of(*mongo, "mongosh"), std::string("mongo")};
  return std::nullopt;
}

ToolRunOutput run_shell(const std::string& program, const MongoUriParts& uri, const std::string& script,
                        const StopToken& stop = {}, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  ToolRunRequest req;
  req.stop = stop;
  req.time_limit = limit;
  req.program = program;
  req.arguments = mongosh_args(uri, script);
  // The password goes through standard input as one line, answering the bare --password that
  // mongosh_args adds, so it does not appear in the argument list.
  if (uri.password) req.input.bytes = *uri.password + "\n";
  return run_tool_process_blocking(req);
}

// Collection names with their sizes, and the sum of those sizes. Both stay empty or zero when no
// estimate could be made, and the backup then runs without a known total.
struct MongoSizes {
  std::map<std::string, std::uint64_t> map;
  std::uint64_t total = 0;
};

// Only sizes progress: it never fails the backup. A cancel during it is
// seen again by the dump run, which then stops at once.
MongoSizes size_estimate(CliToolManager& tools, const BackupConfig& config, const MongoUriParts& uri,
                    const StopToken& stop) {
  MongoSizes sizes;
  auto shell = find_shell(tools);
  // An encrypted TLS key needs a passphrase the shell cannot be given, so the estimate is skipped
  // here, while list_backup_databases reports the same case as an error.
  if (!shell || uri.tls_key_password) return sizes;
  ToolRunOutput out;
  try {
    out = run_shell(shell->first, uri, mongo_size_script(config.selected_items), stop, kSizeLimit);
  } catch (const AppError&) {
    return sizes;
  }
  if (out.timed_out || out.exit_code != 0) return sizes;
  for (const auto& line : output_lines(out.stdout_text)) {
    auto tab = line.find('\t');
    // Only lines with exactly one tab count; other text the shell prints, or a name that itself
    // holds a tab, is passed over.
    if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) continue;
    auto n = parse_u64(trim_copy(std::string_view(line).substr(tab + 1)));
    if (!n) continue;
    sizes.map[trim_copy(std::string_view(line).substr(0, tab))] = *n;
    sizes.total += *n;
  }
  return sizes;
}

BackupResult mongodb_backup(CliToolManager& tools, const BackupConfig& config, const std::string& url,
                            const ProgressCallback& progress, const StopToken& stop) {
  const auto start = SteadyClock::now();
  std::string dump = tools.resolve_cli_tool({std::nullopt, kFamily, "mongodump"});
  MongoUriParts uri = parse_mongo_uri(url);
  MongoCredentialsFile credentials(uri);
  // Must come before the arguments are built: an empty selection adds no --collection, so the dump
  // would cover the whole database instead of the chosen part.
  check_selection(config);
  for (const auto& item : config.selected_items) refuse_option_like(item, "collection name", ErrorCode::BACKUP_001);
  if (const auto& o = config.mongodb) {
    if (o->read_preference) refuse_option_like(*o->read_preference, "read preference", ErrorCode::BACKUP_001);
    if (o->query_filter) refuse_option_like(*o->query_filter, "query filter", ErrorCode::BACKUP_001);
  }
  // Has to agree with the same test in mongodump_args: one decides whether the staged output is a
  // folder, the other whether the tool is told --out or --archive.
  const bool folder = config.mongodb && config.mongodb->format == br::MongodbBackupFormat::Directory;
  // The tool writes into a private sibling; the output path only ever
  // holds a finished backup.
  StagedOutput staged(config.output_path, output_replacement(config), folder, is_mongodump_folder);
  auto args = mongodump_args(config, uri, credentials.path(), staged.path());

  MongoSizes sizes = size_estimate(tools, config, uri, stop);
  auto total = static_cast<std::uint32_t>(sizes.map.size());
  // With no estimate the total is left out rather than sent as 0.
  send(progress, start_record("Starting mongodump...", total ? std::optional(total) : std::nullopt));
  ProgressTracker tracker;
  tracker.rule = NameRule::AfterPrefix;
  tracker.prefix = "done dumping ";
  tracker.marker = "done dumping";
  tracker.sizes = std::move(sizes.map);
  tracker.total_bytes = sizes.total;
  tracker.objects_total = total;
  tracker.output_path = staged.path();
  tracker.output_is_folder = true;
  tracker.start = start;

  ToolRunRequest req;
  req.program = mongo_program_of(dump, "mongodump");
  req.arguments = std::move(args);
  req.stop = stop;
  // Captures the tracker and the callback by reference, which holds because the run below blocks
  // until the tool has ended. The tracker is updated for each line even when no callback is set.
  req.line_callback = [&](const std::string& line) { send(progress, track_tool_progress(tracker, line)); };
  ToolRunOutput out;
  try {
    out = run_tool_process_blocking(req);
  } catch (...) {
    // The credentials file is removed as soon as the run ends, on this path as on the normal one,
    // before the exit code is looked at.
    credentials.remove();
    throw;
  }
  credentials.remove();
  // This check must stay ahead of finish_staged_backup, so that a failed dump is never put in
  // place as a finished backup.
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_001,
                   redact_secrets("mongodump failed (exit code " + std::to_string(out.exit_code) + "): " + out.stderr_text));
  }
  BackupResult r = finish_staged_backup(staged, progress, start);
  r.cli_output = non_empty(out.stderr_text);
  return r;
}

// What the backup at `path` holds: an archive's first namespace, or a dump
// folder's one database.
std::optional<std::string> backup_source_database(const std::string& path) {
  std::error_code ec;
  // A path that is missing or cannot be examined counts as no directory and goes to the archive
  // reader, which then gives none.
  if (fs::is_directory(path, ec)) return read_dump_folder_database(path);
  return read_archive_database(path);
}

BackupResult mongodb_restore(CliToolManager& tools, const RestoreConfig& config, const std::string& url,
                             const ProgressCallback& progress, const StopToken& stop) {
  const auto start = SteadyClock::now();
  std::string restore = tools.resolve_cli_tool({std::nullopt, kFamily, "mongorestore"});
  MongoUriParts uri = parse_mongo_uri(url);
  refuse_option_like(config.input_path, "input path", ErrorCode::BACKUP_002);

  // Without a source to rename from, mongorestore ignores the target: say
  // so rather than report a restore into it.
  std::optional<std::string> warning_extra;
  // Both ends are needed, as in mongorestore_args, which leaves the rename out when either is
  // missing. The test below reads the backup only when a target is named and no rename is set.
  const bool renamed = config.mongodb && config.mongodb->ns_from && config.mongodb->ns_to;
  if (config.database && !config.database->empty() && !renamed && !backup_source_database(config.input_path)) {
    warning_extra = "The backup's database could not be read, so it was restored under the names it holds, not into '" +
                    *config.database + "'.";
  }
  if (const auto& o = config.mongodb; o && o->ns_from && o->ns_to) {
    refuse_option_like(*o->ns_from, "source namespace", ErrorCode::BACKUP_002);
    refuse_option_like(*o->ns_to, "target namespace", ErrorCode::BACKUP_002);
  }

  MongoCredentialsFile credentials(uri);
  auto args = mongorestore_args(config, uri, credentials.path());
  send(progress, start_record("Starting mongorestore..."));

  std::atomic<std::uint64_t> finished{0};
  // Measured once before the run and reused for the progress records, the final record and the
  // result.
  const std::uint64_t input_size = path_size(config.input_path);  // read, never written
  ToolRunRequest req;
  req.program = mongo_program_of(restore, "mongorestore");
  req.arguments = std::move(args);
  req.stop = stop;
  req.line_callback = [&](const std::string& line) {
    // Counted before the check for a callback. One line can raise the count by one at most, and
    // the percentage is derived from this count alone, not from bytes.
    if (line.find("finished restoring") != std::string::npos) finished.fetch_add(1);
    if (!progress) return;
    const std::uint64_t n = finished.load();
    BackupProgress p;
    p.current_object = line;
    p.percent = count_curve(n);
    p.objects_completed = static_cast<std::uint32_t>(n);
    p.bytes_processed = input_size;
    p.elapsed_ms = elapsed_ms(start);
    progress(std::move(p));
  };
  ToolRunOutput out;
  try {
    out = run_tool_process_blocking(req);
  } catch (...) {
    credentials.remove();
    throw;
  }
  credentials.remove();
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_002, redact_secrets("mongorestore failed (exit code " +
                                                         std::to_string(out.exit_code) + "): " + out.stderr_text));
  }
  const std::uint64_t size = input_size;
  send(progress, final_record("Restore completed", size, start));
  BackupResult r;
  r.success = true;
  r.output_path = config.input_path;
  r.file_size = size;
  r.duration_ms = elapsed_ms(start);
  r.cli_output = non_empty(out.stderr_text);
  // The general warning is part of each successful result; the note about an ignored target
  // follows it when there is one.
  r.warning = std::string(kRestoreWarning) + (warning_extra ? " " + *warning_extra : "");
  return r;
}

// Reads four bytes with the lowest first, whatever the machine's byte order or the pointer's
// alignment: 10 01 00 00 in hex gives 0x110, or 272. The casts come before the shifts so that a
// high top byte does not shift into the sign bit of an int.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One read of at most `limit` bytes, through gzip when the file is gzip.
std::optional<std::string> read_head(const std::string& path, std::size_t limit) {
  std::string buf(limit, '\0');
  if (is_gzip_file(path)) {
    gzFile f = ::gzopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    int got = ::gzread(f, buf.data(), static_cast<unsigned>(limit));
    ::gzclose(f);
    if (got < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(got));
    return buf;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.read(buf.data(), static_cast<std::streamsize>(limit));
  // A file shorter than the limit sets the end and fail flags but not bad, so it is no error; the
  // buffer is cut to what was read.
  if (in.bad()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return buf;
}

}  // namespace

// Builds the script whose output size_estimate reads. No items means the collections the server
// lists; items a and b give ["a","b"] followed by the loop.
std::string mongo_size_script(const std::vector<std::string>& items) {
  if (items.empty()) return std::string("db.getCollectionNames()") + kSizeLoop;
  std::string list = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) list += ",";
    list += json_string(items[i]);
  }
  return list + "]" + kSizeLoop;
}

std::vector<std::string> mongosh_args(const MongoUriParts& uri, const std::string& script) {
  std::vector<std::string> args = {uri.uri};
  // The option carries no value on purpose: the next argument is another option, so the shell asks
  // for the password and run_shell supplies it.
  if (uri.password) args.push_back("--password");
  args.insert(args.end(), {"--quiet", "--eval", script});
  return args;
}

std::vector<std::string> mongodump_args(const BackupConfig& config, const MongoUriParts& uri,
                                        const std::optional<std::string>& config_file, const std::string& output_path) {
  std::vector<std::string> args;
  if (config_file) args.insert(args.end(), {"--config", *config_file});
  args.insert(args.end(), {"--uri", uri.uri});
  const auto& o = config.mongodb;
  if (o && o->format == br::MongodbBackupFormat::Directory) {
    args.insert(args.end(), {"--out", output_path});
  } else {
    // Joined with "=" because --archive may also stand without a value; a path given as a separate
    // argument would not be taken as its file.
    args.push_back("--archive=" + output_path);
  }
  if (o) {
    if (o->include_oplog) args.push_back("--oplog");
    if (o->read_preference) args.insert(args.end(), {"--readPreference", *o->read_preference});
    if (o->query_filter && !o->query_filter->empty()) args.insert(args.end(), {"--query", *o->query_filter});
    if (o->parallel_collections) args.push_back("--numParallelCollections=" + std::to_string(*o->parallel_collections));
  }
  if (config.compression == br::BackupCompression::Gzip) args.push_back("--gzip");
  for (const auto& item : config.selected_items) args.insert(args.end(), {"--collection", item});
  return args;
}

std::vector<std::string> mongorestore_args(const RestoreConfig& config, const MongoUriParts& uri,
                                           const std::optional<std::string>& config_file) {
  std::vector<std::string> args;
  if (config_file) args.insert(args.end(), {"--config", *config_file});
  args.insert(args.end(), {"--uri", uri.uri});
  std::error_code ec;
  // Decides between the two input forms. Anything but a regular file, a missing path included, is
  // passed as --dir, which leaves the error to mongorestore.
  if (fs::is_regular_file(config.input_path, ec)) {
    args.push_back("--archive=" + config.input_path);
    if (is_gzip_file(config.input_path)) args.push_back("--gzip");
  } else {
    args.insert(args.end(), {"--dir", config.input_path});
    if (folder_has_gz_file(config.input_path)) args.push_back("--gzip");
  }
  if (const auto& o = config.mongodb) {
    if (o->drop_collections) args.push_back("--drop");
    if (o->bypass_validation) args.push_back("--bypassDocumentValidation");
    if (o->ns_from && o->ns_to) args.insert(args.end(), {"--nsFrom", *o->ns_from, "--nsTo", *o->ns_to});
  }
  return args;
}

std::optional<std::string> mongo_url_database(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(sep + 3);
  // The query is cut first, so that an "@", "/" or ";" inside it cannot be taken for a part of the
  // address.
  rest = rest.substr(0, rest.find('?'));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string name;
  auto semi = rest.find(';');
  auto slash = rest.find('/');
  // A semicolon ahead of the first slash, or with no slash at all, selects the key=value form:
  // "h:27017;User=a;Database=shop" gives "shop". Keys are compared in lower case, and the first
  // match wins.
  if (semi != std::string_view::npos && (slash == std::string_view::npos || slash > semi)) {
    std::size_t pos = 0;
    while (pos <= rest.size()) {
      auto next = rest.find(';', pos);
      std::string_view piece = rest.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
      // After the last piece the position moves past the end, which stops the loop; stopping at
      // rest.size() would examine one more empty piece.
      pos = next == std::string_view::npos ? rest.size() + 1 : next + 1;
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(piece.substr(0, eq));
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "database") {
        name = std::string(piece.substr(eq + 1));
        break;
      }
    }
  } else if (slash != std::string_view::npos) {
    name = std::string(rest.substr(slash + 1));
  }
  if (name.empty()) return std::nullopt;
  return name;
}

// Looks for the first "db" string in the head of an archive. Four bytes are skipped, then a
// document that starts with its own length: a length of 100 puts the start of the scan at byte
// 104. The name is preceded by its length, which counts one closing byte more than the name.
std::optional<std::string> read_archive_database(const std::string& path) {
  auto head = read_head(path, kArchiveProbe);
  // Ensures that the length in bytes 4 to 7 can be read.
  if (!head || head->size() < 9) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(head->data());
  const std::size_t size = head->size();
  // The scan starts after the header document; its length is read as
  // 64-bit so that a huge length cannot wrap around.
  const std::uint64_t begin = 4 + static_cast<std::uint64_t>(le32(b + 4));
  // The header document reaches past the bytes that were read, so there is nothing to scan.
  if (begin + 4 > size) return std::nullopt;
  static constexpr unsigned char kDbKey[] = {0x02, 'd', 'b', 0x00};
  for (std::size_t i = static_cast<std::size_t>(begin); i + 4 <= size; ++i) {
    if (std::memcmp(b + i, kDbKey, 4) != 0) continue;
    const std::size_t at = i + 4;
    if (at + 4 > size) return std::nullopt;
    const std::uint64_t n = le32(b + at);
    // A key at byte 200 has its length at 204 and its name from 208. A length of 5 takes 4 bytes;
    // 0 is refused before n - 1 could wrap, and a name running past the buffer gives none. The
    // first match decides: a bad one ends the search.
    if (n == 0 || at + 4 + (n - 1) > size) return std::nullopt;
    std::string name(head->data() + at + 4, static_cast<std::size_t>(n - 1));
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// Gives a name only when exactly one subfolder holds .bson or .bson.gz files. With two such
// folders the source is ambiguous and the result is none, as it is for a folder that cannot be
// opened.
std::optional<std::string> read_dump_folder_database(const std::string& path) {
  std::optional<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Linked folders are left out, so a link beside the real folder does not make a second
    // candidate.
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    bool holds_data = false;
    for (fs::directory_iterator in(it->path(), e2), stop; !e2 && in != stop; in.increment(e2)) {
      auto name = in->path().filename().string();
      auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0; };
      if (ends(".bson") || ends(".bson.gz")) holds_data = true;
    }
    if (!holds_data) continue;
    if (found) return std::nullopt;
    found = it->path().filename().string();
  }
  return found;
}

bool folder_has_gz_file(const std::string& folder) {
  std::error_code ec;
  // The default options do not follow directory links: every folder is
  // entered at most once, even with a link cycle below it.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Skips real folders, so a folder whose name ends in ".gz" does not count as compressed data.
    if (it->symlink_status(e2).type() == fs::file_type::directory) continue;
    if (it->path().extension() == ".gz") return true;
  }
  return false;
}

// A directory is recognised first, whatever its extension; a path that does not exist yet is
// judged by its extension alone.
std::optional<std::string> MongodbBackupClient::format_for_extension(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "directory";
  if (br::file_extension_of(path) == "bson") return "bson";
  return "archive";
}

// The connection argument is not used: everything comes from the URL. The job owns its config, URL
// and callback and captures tools_ instead of this, so it does not reach back into the client
// while it runs.
Task<BackupResult> MongodbBackupClient::backup_database(BackupConfig config, std::string tool_url, ConnectionConfig,
                                                        ProgressCallback progress, br::CancelFlag cancel) {
  auto job = [config = std::move(config), url = std::move(tool_url), progress = std::move(progress),
              tools = tools_](const StopToken& stop) { return mongodb_backup(*tools, config, url, progress, stop); };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

Task<BackupResult> MongodbBackupClient::restore_database(RestoreConfig config, std::string tool_url, ConnectionConfig,
                                                         ProgressCallback progress, br::CancelFlag cancel) {
  auto job = [config = std::move(config), url = std::move(tool_url), progress = std::move(progress),
              tools = tools_](const StopToken& stop) { return mongodb_restore(*tools, config, url, progress, stop); };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

// Starts from "not_found" with no path or version, and that record is returned as it is when the
// lookup throws. Only mongodump is looked up, and the version argument is ignored.
Task<std::optional<br::InstalledToolStatus>> MongodbBackupClient::tool_status(std::optional<std::uint32_t>) {
  auto job = [tools = tools_, required = required_tools()]() -> std::optional<br::InstalledToolStatus> {
    br::InstalledToolStatus s{kFamily, "mongodump", required, std::nullopt, std::nullopt, "not_found"};
    try {
      s.path = tools->resolve_cli_tool({std::nullopt, kFamily, "mongodump"});
    } catch (const AppError&) {
      return s;
    }
    s.version = probe_tool_version(*s.path, "mongodump");
    s.status = "found";
    return s;
  };
  co_return co_await run_blocking(std::move(job));
}

Task<std::vector<std::string>> MongodbBackupClient::list_backup_databases(std::string tool_url) {
  auto job = [tools = tools_, url = std::move(tool_url)]() {
    auto shell = find_shell(*tools);
    if (!shell) {
      throw AppError(ErrorCode::BACKUP_003, "mongosh or mongo shell not found. Install mongosh to list databases.");
    }
    MongoUriParts uri = parse_mongo_uri(url);
    // The password is sent as one line, so a line break inside it would end it early and leave the
    // rest as further input.
    refuse_line_breaks_in_secrets(uri);
    if (uri.tls_key_password) {
      throw AppError(ErrorCode::RES_003,
                     "Cannot list databases: mongosh cannot supply the encrypted TLS client-key passphrase.");
    }
    auto out = run_shell(shell->first, uri, kListScript);
    if (out.exit_code != 0) throw AppError(ErrorCode::BACKUP_001, redact_secrets("mongosh failed: " + out.stderr_text));
    return output_lines(out.stdout_text);
  };
  co_return co_await run_blocking(std::move(job));
}

// Changes the caller's config, so config must outlive the task, and the call must be finished
// before that config goes to restore_database. With source "shop" and target "shop_copy" it sets
// "shop.*" to "shop_copy.*".
Task<std::string> MongodbBackupClient::restore_connection_url(RestoreConfig& config, std::string tool_url) {
  if (config.database) {
    // A dump folder names its database too; without it a restore "into"
    // another database would go into (and with --drop replace) the source.
    auto source = mongo_url_database(tool_url);
    // The backup is read only when the URL names no database.
    if (!source) source = backup_source_database(config.input_path);
    // Equal names need no rename. An unknown source leaves the config as it was, and
    // mongodb_restore then adds its warning.
    if (source && *source != *config.database) {
      if (!config.mongodb) config.mongodb.emplace();
      config.mongodb->ns_from = *source + ".*";
      config.mongodb->ns_to = *config.database + ".*";
    }
  }
  co_return br::build_tool_connection_url(tool_url, "");
}

}  // namespace korvanest::providers::backup_restore
