/*
 * Backs up and restores a whole CockroachDB database by having the server run BACKUP and RESTORE
 * as detached jobs. Both operations pack their inputs into a lambda for run_engine_job, which
 * opens a session, starts the job, waits for it and turns the outcome into a BackupResult. The
 * collection is written on the node; a backup can then be copied to this machine through
 * ContainerAccess, and a copy that does not succeed becomes a warning rather than an error.
 * Collection names pass through parse_cockroach_collection before they reach SQL or a container
 * path, and the later steps rely on that.
 */
#include "providers/backup_restore/clients/cockroachdb.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "domain/backup_restore/url.hpp"
#include "providers/backup_restore/clients/engine_support.hpp"
#include "support/redact.hpp"
#include "support/uuid.hpp"

namespace korvanest::providers::backup_restore {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScheme = "nodelocal://1/";
constexpr const char* kExternFolder = "/cockroach/cockroach-data/extern";
// The one container whose files are copied out or deleted here; a collection in another container
// is left alone.
constexpr const char* kOwnContainer = "korvanest-cockroach";
constexpr const char* kDatabaseList =
    "SELECT database_name FROM [SHOW DATABASES] WHERE database_name NOT IN ('system', 'defaultdb', 'postgres') ORDER "
    "BY 1";

[[noreturn]] void fail(ErrorCode code, const std::string& message) { throw AppError(code, redact_secrets(message)); }

// Text inside '…'.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out;
}

// The code point at `i` (advancing `i`); an invalid byte reads as itself.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the number of continuation bytes, and each of them adds six bits. For C2
  // A0 that is (0x02 << 6) | 0x20 = 0xA0, the no-break space, which unicode_space then recognises.
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  // A sequence cut off by the end of the string is read as a single byte, so no access runs past
  // the end.
  if (extra && i + static_cast<std::size_t>(extra) >= s.size()) extra = 0;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // On a broken sequence just the lead byte is consumed, so the byte that broke it, perhaps a
    // quote or a space, is examined in its own right next.
    if ((c & 0xC0) != 0x80) {
      extra = 0;
      cp = b;
      break;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool unsafe_segment(const std::string& segment) {
  static constexpr std::string_view kShell = "\"$&'()*;<>?\\`|~";
  for (std::size_t i = 0; i < segment.size();) {
    const char32_t c = next_code_point(segment, i);
    if (unicode_space(c) || c < 32 || (c >= 127 && c <= 159)) return true;
    // The test for 128 must come before the cast: U+0124 cut to one byte would be 0x24, a dollar
    // sign, and an ordinary letter would be refused.
    if (c < 128 && kShell.find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

// The name in the request wins over the connection's database; an empty string counts as not given
// in both.
std::string crdb_resolve_target(const std::optional<std::string>& explicit_name, const ConnectionConfig& connection,
                           ErrorCode code) {
  if (explicit_name && !explicit_name->empty()) return *explicit_name;
  if (connection.database && !connection.database->empty()) return *connection.database;
  fail(code, "CockroachDB backup/restore requires a target database; none was selected");
}

BackupProgress running_record(const char* text) {
  BackupProgress p;
  p.current_object = text;
  return p;
}

std::string w1(const std::string& uri) {
  return "Backup succeeded, but the SST directory is on the CockroachDB node at '" + uri +
         "', not on this machine. For a local single-node Docker cluster, enable \"Copy backup from the container to "
         "this host\" (and set the container name) to pull the collection here. Otherwise the backup stays on the "
         "node - retrieve it there.";
}

// Whether a file of that name lies anywhere beneath the folder (links are
// not followed, so a link cycle cannot make the search endless).
bool holds_file_named(const std::string& folder, const std::string& name) {
  // An error while walking ends the search as not found. The separate `e2` keeps one unreadable
  // entry from ending it.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->path().filename() == name && it->is_regular_file(e2)) return true;
  }
  return false;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// lstat does not follow links, so a dangling link at the output path also counts as existing and
// is not replaced.
bool exists_any(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The pulled collection on this machine: its path and size, or the warning
// that says why it is not here.
struct Pulled {
  // Set only when the copy is complete, and then without a warning; the other ways out of
  // pull_collection set the warning alone.
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  std::optional<std::string> warning;
};

// Copies into a staging folder, checks it and then renames it, so a half-copied collection does
// not appear at the output path. A failed copy is answered with a warning, since the backup itself
// has already succeeded on the node.
Pulled pull_collection(ContainerAccess& containers, const std::string& container, const std::string& container_path,
                       const std::string& output, const std::string& uri) {
  Pulled out;
  if (container != kOwnContainer) {
    out.warning = w1(uri);
    return out;
  }
  if (exists_any(output)) {
    out.warning = "Copy-to-host was skipped: the output path '" + output +
                  "' already exists. Korvanest will not delete or overwrite it. Choose a new, empty destination to "
                  "pull the collection here; the backup stayed server-side at '" + uri + "'.";
    return out;
  }
  // Staging sits beside the output so that the rename stays within one file system: for "/data/b1"
  // it is a folder in "/data". A bare "b1" has no parent path, hence the ".".
  fs::path parent = fs::path(output).parent_path();
  if (parent.empty()) parent = ".";
  const std::string staging = (parent / ("korvanest-stage-" + new_uuid_string())).string();
  try {
    containers.cp(container + ":" + container_path, staging, ErrorCode::BACKUP_001);
  } catch (const AppError& e) {
    remove_quietly(staging);
    out.warning = "Copy-to-host failed while pulling the collection from container '" + container + "': " + e.message() +
                  ". The backup ran server-side and the SST collection stays on the node at '" + uri +
                  "'; retrieve it there.";
    return out;
  }
  std::error_code ec;
  // symlink_status reports on the entry itself, so a link to a folder is refused. The manifest is
  // sought at any depth, and without one the copy is not taken for a backup collection.
  if (!fs::is_directory(fs::symlink_status(staging, ec)) || !holds_file_named(staging, "BACKUP_MANIFEST")) {
    remove_quietly(staging);
    out.warning = w1(uri);
    return out;
  }
  if (std::rename(staging.c_str(), output.c_str()) != 0) {
    remove_quietly(staging);
    out.warning = w1(uri);
    return out;
  }
  if (!fs::is_directory(fs::symlink_status(output, ec))) {
    out.warning = w1(uri);
    return out;
  }
  out.path = output;
  out.size = path_size(output);
  return out;
}

// Ends a backup whose job failed (`failure`) or was cancelled (none). The
// partial collection is removed only when this run made it (`own`) in our
// own container: BACKUP … INTO appends to a named collection, which may hold
// earlier backups; that one is left and named in the error.
[[noreturn]] void abandon_backup(ContainerAccess& containers, const std::optional<std::string>& container,
                                 const CockroachCollection& collection, bool own, const std::optional<AppError>& failure) {
  std::string note;
  // An empty optional compares unequal, so no container means nothing to delete. The rm depends on
  // parse_cockroach_collection having refused an empty sub-path and `..`; otherwise it could reach
  // the whole extern folder or beyond.
  if (own && container == kOwnContainer) {
    containers.exec(*container, {"rm", "-rf", std::string(kExternFolder) + "/" + collection.sub_path});
  } else if (!own) {
    note = " The collection '" + collection.uri +
           "' was left as it is: it was named for this backup and may hold earlier backups, so any partial backup of "
           "this run stays in it.";
  }
  if (failure) fail(ErrorCode::BACKUP_001, failure->message() + note);
  const std::string cancelled = AppError::from_code(ErrorCode::BACKUP_005).message();
  fail(ErrorCode::BACKUP_005, note.empty() ? cancelled : cancelled + "." + note);
}

// The one database a collection holds. Throws BACKUP_002.
std::string backed_up_database(CockroachSession& session, const std::string& uri) {
  constexpr ErrorCode code = ErrorCode::BACKUP_002;
  std::set<std::string> sources;
  for (const auto& row : cockroach_query(
           session, "SELECT DISTINCT database_name FROM [SHOW BACKUP FROM LATEST IN '" + escaped(uri) + "']", code)) {
    if (auto name = row.get("database_name"); name && !name->empty()) sources.insert(*name);
  }
  if (sources.empty()) {
    fail(code, "The CockroachDB backup collection '" + uri +
                   "' contains no database to restore (SHOW BACKUP returned no database_name).");
  }
  if (sources.size() > 1) {
    std::string names;
    for (const auto& n : sources) names += (names.empty() ? "" : ", ") + n;
    fail(code, "The CockroachDB backup collection '" + uri + "' contains multiple databases (" + names +
                   "); whole-database restore needs exactly one.");
  }
  return *sources.begin();
}

// The built-in databases always exist; SHOW DATABASES as read here hides them.
bool database_exists(CockroachSession& session, const std::string& name) {
  if (name == "postgres" || name == "system" || name == "defaultdb") return true;
  for (const auto& row : cockroach_query(session, kDatabaseList, ErrorCode::BACKUP_002)) {
    if (row.get("database_name") == name) return true;
  }
  return false;
}

// After the job restored into `restored_as`: drops the old database and
// gives the restored one its name. A failure says where the data is.
void replace_with_restored(CockroachSession& session, const std::string& target, const std::string& restored_as) {
  constexpr ErrorCode code = ErrorCode::BACKUP_002;
  // The drop has to come first, as the rename needs the name to be free. The two are separate
  // statements, so each failure has its own message: after a failed drop both databases exist,
  // after a failed rename the data is under the temporary name.
  try {
    cockroach_execute(session, "DROP DATABASE " + double_quote_identifier(target) + " CASCADE", code);
  } catch (const AppError& e) {
    fail(code, "The backup was restored into database '" + restored_as + "', but dropping database '" + target +
                   "' failed, so '" + target + "' is unchanged and the restored copy stays in '" + restored_as +
                   "': " + e.message());
  }
  try {
    cockroach_execute(
        session, "ALTER DATABASE " + double_quote_identifier(restored_as) + " RENAME TO " + double_quote_identifier(target),
        code);
  } catch (const AppError& e) {
    fail(code, "Database '" + target + "' was dropped, but renaming the restored database '" + restored_as + "' to '" +
                   target + "' failed; the restored data is in '" + restored_as + "' (rename it to '" + target +
                   "'): " + e.message());
  }
}

}  // namespace

CockroachCollection parse_cockroach_collection(const std::string& text, ErrorCode code) {
  auto refuse = [&](const std::string& reason) {
    fail(code, "Invalid CockroachDB collection '" + text + "': " + reason +
                   ". v1 accepts only a nodelocal://1/<relative-path> collection.");
  };
  std::string s = trim_copy(text);
  if (s.size() > 13 && s.compare(0, kScheme.size(), kScheme) == 0) {
    s.erase(0, kScheme.size());
  } else if (s.find("://") != std::string::npos) {
    refuse("only the nodelocal://1/ scheme + node is supported");
  }
  // Slashes at both ends are dropped, those inside stay: "/a/b/" becomes "a/b", while "a//b" keeps
  // its empty segment and is refused in the loop.
  const auto b = s.find_first_not_of('/');
  if (b == std::string::npos) refuse("the collection sub-path is empty");
  s = s.substr(b, s.find_last_not_of('/') - b + 1);
  std::size_t start = 0;
  for (;;) {
    const auto slash = s.find('/', start);
    const std::string segment = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "." || segment == "..") refuse("`.`/`..` path traversal is not allowed");
    if (segment.empty()) refuse("an empty path segment (`//`) is not allowed");
    if (unsafe_segment(segment)) refuse("a path segment contains a whitespace or shell-unsafe character");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {std::string(kScheme) + s, s};
}

// Doubling the inner quotes keeps a name from ending the identifier early: my"db becomes "my""db".
std::string double_quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// A null `containers` is replaced by no_container_access(), so that the methods can call through
// the pointer without testing it.
CockroachdbBackupClient::CockroachdbBackupClient(std::shared_ptr<ContainerAccess> containers, JobTiming timing)
    : containers_(containers ? std::move(containers) : no_container_access()), timing_(timing) {}

// Parses the URL and does not contact the server, so a success says nothing about whether it can
// be reached.
Task<br::BackupSupport> CockroachdbBackupClient::check_availability(std::string tool_url) {
  if (auto error = cockroach_url_error(tool_url)) {
    fail(ErrorCode::BACKUP_001, "Invalid CockroachDB connection string: " + *error);
  }
  co_return br::BackupSupport{};
}

Task<std::vector<std::string>> CockroachdbBackupClient::list_backup_databases(std::string tool_url) {
  auto job = [tool_url](const StopToken&) {
    auto session = cockroach_connect(tool_url, ErrorCode::BACKUP_001);
    std::vector<std::string> names;
    for (const auto& row : cockroach_query(*session, kDatabaseList, ErrorCode::BACKUP_001)) {
      auto name = row.get("database_name");
      if (!name) {
        fail(ErrorCode::BACKUP_001, row.has("database_name")
                                        ? "Failed to decode database name from SHOW DATABASES: unexpected NULL"
                                        : "Failed to decode database name from SHOW DATABASES: no column database_name");
      }
      names.push_back(std::move(*name));
    }
    return names;
  };
  co_return co_await run_engine_job(std::make_shared<std::atomic<bool>>(false), std::move(job));
}

Task<BackupResult> CockroachdbBackupClient::backup_database(BackupConfig config, std::string tool_url,
                                                            ConnectionConfig connection, ProgressCallback progress,
                                                            br::CancelFlag cancel) {
  // Copied to locals so that the lambda's [=] takes the containers and the timing by value and
  // holds no pointer to this client.
  auto containers = containers_;
  const JobTiming timing = timing_;
  auto job = [=](const StopToken& stop) {
    constexpr ErrorCode code = ErrorCode::BACKUP_001;
    if (config.scope != br::BackupScope::FullDatabase) {
      fail(code, "CockroachDB backup supports the full-database scope only; scope " +
                     std::string(br::backup_scope_name(config.scope)) +
                     " is not supported (BACKUP DATABASE has no schema-only / data-only mode).");
    }
    const auto start = SteadyClock::now();
    const std::string database = crdb_resolve_target(config.database, connection, code);
    send(progress, running_record("Starting CockroachDB backup..."));
    const br::CockroachdbBackupOptions options = config.cockroachdb.value_or(br::CockroachdbBackupOptions{});
    // A blank collection counts as unnamed and gets a new UUID name. `named` later decides whether
    // a partial backup may be deleted, since a fresh name holds no earlier backups.
    const bool named = options.collection && !trim_copy(*options.collection).empty();
    const CockroachCollection collection =
        parse_cockroach_collection(named ? *options.collection : "korvanest-backup-" + new_uuid_string(), code);
    const std::string container_path = std::string(kExternFolder) + "/" + collection.sub_path;

    auto session = cockroach_connect(tool_url, code);
    // AS OF SYSTEM TIME '-10s' backs up the data as it stood ten seconds ago, so later writes are
    // not in the backup. DETACHED makes the statement return a job id instead of blocking until
    // the backup ends.
    const std::int64_t id = start_cockroach_job(
        *session,
        "BACKUP DATABASE " + double_quote_identifier(database) + " INTO '" + escaped(collection.uri) +
            "' AS OF SYSTEM TIME '-10s' WITH DETACHED",
        code);
    std::optional<CockroachJobOutcome> outcome;
    std::optional<AppError> failure;
    // The error is kept rather than passed on, because the container must be found first for
    // abandon_backup to clean up and add its note.
    try {
      outcome = wait_cockroach_job(*session, id, progress, [&stop] { return stop.requested(); }, code,
                                   system_job_clock(), timing);
    } catch (const AppError& e) {
      failure = e;
    }
    session.reset();

    const auto address = cockroach_address(tool_url).value_or(CockroachAddress{"", 26257});
    const bool local = is_this_machine(address.host);
    const auto container = containers->find_container_by_port(options.docker_container_name, options.copy_to_host,
                                                              local, address.host, address.port);

    // `outcome` is empty only with a failure, so past this point the job has succeeded;
    // abandon_backup does not return.
    if (failure || outcome == CockroachJobOutcome::Cancelled) {
      abandon_backup(*containers, container, collection, !named, failure);
    }

    BackupResult r;
    // Three endings: a copy is tried, a copy was asked for but is not possible here, or none was
    // asked for. The last two warn that the collection is still on the node.
    if (local && options.copy_to_host && container) {
      Pulled pulled = pull_collection(*containers, *container, container_path, config.output_path, collection.uri);
      r.output_path = pulled.path;
      r.file_size = pulled.size;
      r.warning = pulled.warning;
    } else if (options.copy_to_host) {
      r.warning =
          "Copy-to-host was requested, but this CockroachDB node is not a local / Docker node Korvanest can pull "
          "files from (docker cp is local-only). The backup ran server-side and the SST collection stays on the "
          "node; it was not copied to this machine. " + w1(collection.uri);
    } else {
      r.warning = w1(collection.uri);
    }
    BackupProgress done = final_record("Backup completed", r.file_size.value_or(0), start);
    // Without a local copy the size is unknown, and the 0 passed above must not be shown as a real
    // one.
    if (!r.file_size) done.bytes_processed.reset();
    send(progress, std::move(done));
    // A copy that failed does not change this: the backup exists on the node, and
    // `remote_location` names it either way.
    r.success = true;
    r.remote_location = collection.uri;
    r.duration_ms = elapsed_ms(start);
    if (r.warning) r.warning = redact_secrets(*r.warning);
    return r;
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

Task<BackupResult> CockroachdbBackupClient::restore_database(RestoreConfig config, std::string tool_url,
                                                             ConnectionConfig connection, ProgressCallback progress,
                                                             br::CancelFlag cancel) {
  const JobTiming timing = timing_;
  auto job = [=](const StopToken& stop) {
    constexpr ErrorCode code = ErrorCode::BACKUP_002;
    const auto start = SteadyClock::now();
    const br::CockroachdbRestoreOptions options = config.cockroachdb.value_or(br::CockroachdbRestoreOptions{});
    const std::string target = crdb_resolve_target(config.database, connection, code);
    if (trim_copy(options.collection).empty()) {
      fail(code, "CockroachDB restore requires the server-side collection to restore from");
    }
    const CockroachCollection collection = parse_cockroach_collection(options.collection, code);
    send(progress, running_record("Starting CockroachDB restore..."));
    // Connects to defaultdb because the target may not exist yet, or may be dropped later in this
    // same session.
    auto session = cockroach_connect(br::build_tool_connection_url(tool_url, "defaultdb"), code);

    const std::string source = backed_up_database(*session, collection.uri);
    const bool exists = database_exists(*session, target);
    // Checked before the job starts and with a code of its own, so that the caller can tell this
    // refusal from a failed restore.
    if (exists && !options.overwrite) {
      fail(ErrorCode::BACKUP_012, "Database '" + target +
                                      "' already exists. Restoring will DROP and recreate it; confirm the destructive "
                                      "overwrite to proceed.");
    }
    // Over an existing database the job restores into a new name first, so
    // that a failed or cancelled job leaves the user's database as it was.
    const std::string restored_as = exists ? target + "_korvanest_restore_" + new_uuid_string().substr(0, 8) : target;
    std::string statement = "RESTORE DATABASE " + double_quote_identifier(source) + " FROM LATEST IN '" +
                            escaped(collection.uri) + "' WITH DETACHED";
    // With source and target both "shop" and no such database yet, the names match and the option
    // is left out. If "shop" exists, new_db_name carries "shop_korvanest_restore_" plus eight
    // characters. It is a string literal, hence escaped rather than double_quote_identifier.
    if (source != restored_as) statement += ", new_db_name = '" + escaped(restored_as) + "'";
    const std::int64_t id = start_cockroach_job(*session, statement, code);
    const auto outcome =
        wait_cockroach_job(*session, id, progress, [&stop] { return stop.requested(); }, code, system_job_clock(), timing);
    // Has to stand before the swap: the old database may be dropped only after a job that
    // succeeded.
    if (outcome == CockroachJobOutcome::Cancelled) {
      fail(ErrorCode::BACKUP_005, AppError::from_code(ErrorCode::BACKUP_005).message());
    }

    // The cancel request is not read any more from here on, so it cannot come between the drop and
    // the rename.
    if (exists) replace_with_restored(*session, target, restored_as);

    send(progress, [&] {
      BackupProgress p = final_record("Restore completed", 0, start);
      p.bytes_processed.reset();
      return p;
    }());
    BackupResult r;
    r.success = true;
    r.duration_ms = elapsed_ms(start);
    if (exists) {
      r.warning = redact_secrets("CockroachDB restore replaced database '" + target +
                                 "' with the database restored from the backup collection (restored as '" +
                                 restored_as + "', then the old database was dropped and the new one renamed).");
    }
    return r;
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

}  // namespace korvanest::providers::backup_restore
