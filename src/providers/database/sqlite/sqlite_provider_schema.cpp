// Databases, tables, columns, structure and DDL of the SQLite provider.
#include <filesystem>
#include <system_error>

#include "providers/database/sqlite/sqlite_catalog.hpp"
#include "providers/database/sqlite/sqlite_provider.hpp"
#include "support/app_error.hpp"
#include "support/time.hpp"

namespace korvanest::providers::database::sqlite {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateFailed = "Failed to create database: ";

// The refusals of create_database up to and including ATTACH pass through here and share
// SCHEMA_005; a failing DETACH has a code of its own.
[[noreturn]] void refuse_create(const std::string& why) { throw AppError(ErrorCode::SCHEMA_005, kCreateFailed + why); }

// Compares whole path components, so "a/../b" is caught while a file called "a..b" is not.
bool has_parent_step(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

// Where create_database puts the file: the "path" option, or the name with
// ".db"; a relative path lies beside the open file, never above it, and the
// name alone may not reach into another folder.
fs::path database_file(const SqliteDatabase& db, const std::string& name,
                       const std::optional<std::map<std::string, std::string>>& options) {
  std::string wanted;
  if (options && options->count("path")) {
    // The option takes precedence over the name, which then serves only as the schema name in
    // ATTACH.
    wanted = options->at("path");
    if (wanted.empty()) refuse_create("the path is empty");
  } else {
    // Both separators are refused on every platform, so the result is always a single component:
    // "sales" gives "sales.db".
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
      refuse_create("the name '" + name + "' cannot be a file name; it may not be empty, '.', '..' or contain '/'");
    }
    wanted = name + ".db";
  }
  // A file API that takes a C string stops at the first NUL, so the file opened could differ from
  // the path checked here.
  if (wanted.find('\0') != std::string::npos) refuse_create("the path contains a NUL byte");
  fs::path file(wanted);
  // An absolute path is taken as given, with any ".." folded in, and does not need the open file's
  // folder. It is the only form that works while the open database is in memory or temporary.
  if (file.is_absolute()) return file.lexically_normal();
  // Tested on the path as written, before it is joined and normalised, since normalising would
  // fold the ".." away. "sub/../x.db" is refused too, although it would stay in the folder.
  if (has_parent_step(file)) refuse_create("a relative path may not contain '..': " + wanted);
  const std::string open_file = db.file_name("main");
  if (open_file.empty()) {
    refuse_create("the open database has no folder (in memory or temporary); give an absolute path");
  }
  // With /data/app.db open, the name "sales" gives /data/sales.db, whatever the working directory
  // of the process is.
  return (fs::path(open_file).parent_path() / file).lexically_normal();
}

// Creates the database by attaching a path that does not exist yet, which makes SQLite create the
// file, and then detaches it. The connection thus ends with the databases it had before.
void attach_new_file(const SqliteDatabase& db, const std::string& name, const fs::path& file) {
  std::error_code ec;
  // ATTACH would quietly open an existing file, so that case is refused first. The error_code
  // overload does not throw: a path that cannot be examined counts as absent, and ATTACH then
  // reports the problem.
  if (fs::exists(file, ec)) refuse_create("a file already exists at " + file.string());
  try {
    // The file name is bound, never spliced; the schema name is quoted.
    SqliteStatement stmt = db.prepare("ATTACH DATABASE ?1 AS " + quote_identifier(name));
    stmt.expect_parameters(1);
    stmt.bind_text(1, file.string());
    // ATTACH produces no rows, so a row here is an error. It is thrown inside the try block and so
    // leaves as the same SCHEMA_005 refusal as other SQLite failures.
    if (stmt.step()) throw SqliteError("ATTACH returned rows", SQLITE_MISUSE);
  } catch (const SqliteError& e) {
    refuse_create(e.what());
  }
  try {
    // stmt has gone out of scope by now, so the ATTACH statement is no longer held when DETACH
    // runs. If this fails, the new database is still attached under name.
    db.run("DETACH DATABASE " + quote_identifier(name));
  } catch (const SqliteError& e) {
    throw AppError(ErrorCode::SCHEMA_004, std::string("Failed to detach database: ") + e.what());
  }
}

}  // namespace

Task<std::vector<std::string>> SqliteProvider::fetch_databases() const { co_return std::vector<std::string>{"main"}; }

// Echoes the name without checking it against the connection; all other fields keep their
// defaults.
Task<DatabaseInfo> SqliteProvider::get_database_info(std::string database) const {
  DatabaseInfo info;
  info.name = std::move(database);
  co_return info;
}

// The schema argument is ignored, since a connection lists one database. The job captures the flag
// by value and so does not depend on this frame.
Task<std::vector<SchemaObjectEntry>> SqliteProvider::fetch_tables(std::optional<std::string>,
                                                                  bool include_system) const {
  auto worker = require_connection();
  auto job = [include_system](SqliteDatabase& db) { return read_tables(db, include_system); };
  co_return co_await worker->run(std::move(job));
}

// Fills in only the name and the object type; no size is computed. Unlike its neighbours it does
// not call require_connection, so without a connection it answers "TABLE".
Task<TableInfo> SqliteProvider::get_table_size(std::optional<std::string>, std::string table) const {
  TableInfo info;
  info.type = "TABLE";
  // Without a file there is nothing to ask; with one, a view says so (the
  // object list and the table view show it as one).
  std::shared_ptr<ConnectionWorker> worker;
  {
    // The lock covers only the copying of the pointer. It must not be held across the co_await
    // below, because the coroutine may resume on another thread; the copied shared_ptr keeps the
    // worker alive meanwhile.
    std::lock_guard lock(mutex_);
    worker = connection_;
  }
  if (worker) {
    // table is copied into the job, not moved, because it is still needed for info.name after the
    // await.
    auto job = [table](SqliteDatabase& db) { return read_object_type(db, table); };
    info.type = co_await worker->run(std::move(job));
  }
  info.name = std::move(table);
  co_return info;
}

// The optional is always filled here; a failure arrives as an exception, not as nullopt.
Task<std::optional<std::int64_t>> SqliteProvider::get_estimated_count(std::optional<std::string>,
                                                                      std::string table) const {
  auto worker = require_connection();
  auto job = [table = std::move(table)](SqliteDatabase& db) { return count_rows(db, table); };
  const std::int64_t n = co_await worker->run(std::move(job));
  co_return n;
}

// Choosing the path and attaching happen in one job because both need the open connection:
// database_file asks it for the main file's name, which is the base for relative paths.
Task<void> SqliteProvider::create_database(std::string name,
                                           std::optional<std::map<std::string, std::string>> options) const {
  auto worker = require_connection();
  auto job = [name = std::move(name), options = std::move(options)](SqliteDatabase& db) {
    attach_new_file(db, name, database_file(db, name, options));
  };
  co_await worker->run(std::move(job));
}

Task<void> SqliteProvider::drop_database(std::string) const {
  throw AppError(ErrorCode::RES_003,
                 "SQLite does not support dropping databases. Delete the database file directly.");
  // Never reached, but a co_return is what makes this function a coroutine, so the error travels
  // through the Task instead of being thrown straight at the caller.
  co_return;
}

// A connection is one file; the only database it lists is "main", so
// choosing that is fine and anything else is refused rather than ignored.
Task<void> SqliteProvider::switch_database(std::string database) const {
  // Called only for its check; the returned worker is not used.
  require_connection();
  if (database == "main") co_return;
  {
    std::lock_guard lock(mutex_);
    // The path is compared as plain text, so another spelling of the same file, such as a relative
    // path, is refused.
    if (database_path_ && database == *database_path_) co_return;
  }
  throw AppError(ErrorCode::RES_003, "SQLite cannot switch databases: a connection is one database file ('" +
                                         database + "' was asked for). Open that file as a connection of its own.");
}

// Answers the file path, not "main", and an empty string when no path is set. Holding the lock for
// the whole body is possible because nothing is awaited.
Task<std::string> SqliteProvider::current_database() const {
  std::lock_guard lock(mutex_);
  co_return database_path_.value_or(std::string());
}

Task<DatabaseSchema> SqliteProvider::list_schema_objects(std::string database) const {
  DatabaseSchema schema;
  // database is passed as a copy here and moved only on the next line. The timestamp is taken
  // after the tables have been read.
  schema.tables = co_await list_tables_with_columns(database);
  schema.database_name = std::move(database);
  schema.last_updated = format_datetime_rfc3339(now_utc());
  co_return schema;
}

// Tables and their columns are read in a single job, not in one trip to the worker per table.
Task<std::vector<SchemaTable>> SqliteProvider::list_tables_with_columns(std::string) const {
  auto worker = require_connection();
  auto job = [](SqliteDatabase& db) { return read_tables_with_columns(db); };
  co_return co_await worker->run(std::move(job));
}

Task<std::vector<ColumnInfo>> SqliteProvider::get_columns(std::string, std::string table) const {
  auto worker = require_connection();
  auto job = [table = std::move(table)](SqliteDatabase& db) { return read_columns(db, table); };
  co_return co_await worker->run(std::move(job));
}

Task<std::vector<std::string>> SqliteProvider::primary_key_columns(std::string table) const {
  auto worker = require_connection();
  auto job = [table = std::move(table)](SqliteDatabase& db) { return read_primary_key(db, table); };
  co_return co_await worker->run(std::move(job));
}

Task<TableStructure> SqliteProvider::get_table_structure(std::string, std::string table) const {
  auto worker = require_connection();
  auto job = [table = std::move(table)](SqliteDatabase& db) { return read_table_structure(db, table); };
  // TableStructure can hold several kinds of structure; the tag selects the relational one and
  // builds it in place from the job's result.
  TableStructure structure(std::in_place_type<RelationalStructure>, co_await worker->run(std::move(job)));
  co_return structure;
}

Task<std::string> SqliteProvider::get_table_ddl(std::string, std::string table) const {
  auto worker = require_connection();
  auto job = [table = std::move(table)](SqliteDatabase& db) { return read_table_ddl(db, table); };
  co_return co_await worker->run(std::move(job));
}

Task<std::string> SqliteProvider::get_routine_ddl(std::string, std::string, std::string,
                                                  std::optional<std::string>) const {
  throw AppError(ErrorCode::RES_003, "SQLite: routine DDL generation not supported");
  co_return std::string();
}

}  // namespace korvanest::providers::database::sqlite
