// The assistant's read-only mode on SQLite: the statement runs on a
// connection of its own, opened read-only on the same file (so it never
// joins a transaction open on the provider's connection and never sees its
// uncommitted rows), with PRAGMA query_only, the busy time-out, a progress
// limit for the time bound and an authorizer that refuses other database files
// (sqlite_file_guard.hpp).
#include <sqlite3.h>

#include <chrono>

#include "providers/database/sqlite/connection_worker.hpp"
#include "providers/database/sqlite/sqlite_file_guard.hpp"
#include "providers/database/sqlite/sqlite_provider.hpp"
#include "providers/database/sqlite/sqlite_statements.hpp"
#include "providers/database/sqlite/sqlite_values.hpp"
#include "sql/statement_helpers.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::sqlite {
namespace {

constexpr int kIsolatedProgressSteps = 1000;

using SteadyTime = std::chrono::steady_clock::time_point;

int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() >= *static_cast<const SteadyTime*>(deadline) ? 1 : 0;
}

bool is_memory_database(const std::string& path) {
  return path.empty() || path == ":memory:" || path.rfind("file::memory:", 0) == 0 ||
         path.find("mode=memory") != std::string::npos;
}

domain::QueryResult read_on_own_connection(const std::string& path, const std::string& sql,
                                           const std::vector<BindValue>& binds, std::chrono::milliseconds limit) {
  SqliteDatabase db;
  try {
    db = SqliteDatabase::open(path, OpenOptions{true});
  } catch (const SqliteError& e) {
    throw AppError(ErrorCode::QUERY_001, std::string("Query execution failed: ") + e.what());
  }
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  sqlite3_progress_handler(db.get(), kIsolatedProgressSteps, &past_deadline, const_cast<SteadyTime*>(&deadline));
  guard_other_database_files(db.get());
  try {
    return run_read(db, sql, binds, nullptr);
  } catch (const SqliteError& e) {
    throw AppError(ErrorCode::QUERY_001, std::string("Query execution failed: ") + e.what());
  }
}

}  // namespace

Task<QueryResult> SqliteProvider::execute_read_isolated(std::string sql, std::vector<DbValue> params,
                                                        std::chrono::milliseconds time_limit) const {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    if (!connection_ || !database_path_) throw AppError(ErrorCode::CONN_008, "Not connected to database");
    path = *database_path_;
  }
  // A second connection to an in-memory database would see another, empty
  // database: there is nothing safe to read.
  if (is_memory_database(path)) {
    throw AppError(ErrorCode::RES_003, "The assistant's read-only mode needs a database file, not an in-memory database");
  }
  auto binds = convert_params_to_sqlite(params);
  auto job = [path = std::move(path), sql = std::move(sql), binds = std::move(binds), time_limit] {
    return read_on_own_connection(path, sql, binds, time_limit);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace korvanest::providers::database::sqlite
