// Connection and transaction operations of the SQLite provider.
#include "providers/database/sqlite/sqlite_provider.hpp"

#include "support/app_error.hpp"

namespace korvanest::providers::database::sqlite {

namespace {
constexpr std::string_view kScheme = "sqlite://";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL builder escapes "%", "?" and "#" in the path; undoing every "%XX"
// gives back the file the user chose. A "%" without two hex digits is kept.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. "a%23b"
    // becomes "a#b": 2 * 16 + 3 is 35, the code of "#".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // With the loop's own step this passes all three characters, so decoded output is never
        // decoded again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}
}  // namespace

std::string sqlite_path_from_connection_string(std::string_view connection_string) {
  // A string shorter than the prefix simply compares unequal. A path given without the prefix is
  // not decoded, so a file really named "a%20b.db" keeps its name.
  if (connection_string.substr(0, kScheme.size()) != kScheme) return std::string(connection_string);
  return percent_decoded(connection_string.substr(kScheme.size()));
}

std::shared_ptr<DatabaseProvider> make_sqlite_provider(DatabaseType, const ProviderConfig& config) {
  return std::make_shared<SqliteProvider>(config);
}

SqliteProvider::SqliteProvider(ProviderConfig config)
    : options_(std::move(config)),
      read_only_(std::make_shared<std::atomic<bool>>(options_.read_only)),
      active_queries_(std::make_shared<QueryRegistry>()) {}

SqliteProvider::~SqliteProvider() = default;

std::shared_ptr<ConnectionWorker> SqliteProvider::require_connection() const {
  std::lock_guard lock(mutex_);
  if (!connection_) throw AppError::from_code(ErrorCode::CONN_008);
  // The caller gets its own shared reference, which keeps the worker alive while an operation
  // waits on it, even if disconnect() or a new connect drops connection_ meanwhile.
  return connection_;
}

Task<void> SqliteProvider::connect(std::string connection_string) const {
  co_await connect_with_config(std::move(connection_string), domain::default_connection_config());
}

Task<void> SqliteProvider::connect_with_config(std::string connection_string, ProviderConfig config) const {
  options_ = std::move(config);
  std::string path = sqlite_path_from_connection_string(connection_string);
  std::shared_ptr<ConnectionWorker> worker;
  try {
    const OpenOptions open_options{options_.read_only};
    // The worker is handed this same shared flag, so the new value has to be in place before it
    // starts.
    read_only_->store(options_.read_only);
    worker = co_await ConnectionWorker::open(path, open_options, read_only_);
  } catch (const SqliteError& e) {
    throw AppError(ErrorCode::CONN_001, std::string("Failed to connect to SQLite: ") + e.what());
  }
  std::shared_ptr<ConnectionWorker> previous;
  {
    std::lock_guard lock(mutex_);
    // The swap comes only after a successful open, so a failed connect leaves the earlier
    // connection in use. The lock covers just the exchange; the old worker is let go after it, so
    // closing never holds up others waiting for mutex_.
    previous = std::exchange(connection_, std::move(worker));
    database_path_ = std::move(path);
  }
  // The earlier connection closes when its last running operation ends.
  previous.reset();
}

void SqliteProvider::set_read_only(bool read_only) const {
  {
    std::lock_guard lock(mutex_);
    options_.read_only = read_only;
  }
  // Two copies are kept in step: options_ is what config() returns, the atomic is what the
  // worker's thread can read without taking mutex_.
  read_only_->store(read_only);
}

Task<void> SqliteProvider::disconnect() const {
  std::shared_ptr<ConnectionWorker> previous;
  {
    std::lock_guard lock(mutex_);
    // Moved into a local so that the last reference, if this is it, is dropped outside the lock.
    // Operations that already hold the worker keep it open until they finish.
    previous = std::move(connection_);
    connection_.reset();
    database_path_.reset();
  }
  active_queries_->clear();
  co_return;
}

Task<bool> SqliteProvider::is_connected() const {
  std::lock_guard lock(mutex_);
  co_return connection_ != nullptr;
}

Task<void> SqliteProvider::test_connection() const {
  auto worker = require_connection();
  auto job = [](SqliteDatabase& db) {
    // SqliteError is translated inside the job, so what reaches the awaiting caller already
    // carries its error code.
    try {
      SqliteStatement stmt = db.prepare("SELECT 1");
      stmt.expect_parameters(0);
      if (!stmt.step()) throw SqliteError("SELECT 1 returned no row", SQLITE_ERROR);
    } catch (const SqliteError& e) {
      throw AppError(ErrorCode::CONN_004, std::string("Connection test failed: ") + e.what());
    }
  };
  co_await worker->run(std::move(job));
}

Task<bool> SqliteProvider::ping() const {
  std::shared_ptr<ConnectionWorker> worker;
  {
    std::lock_guard lock(mutex_);
    worker = connection_;
  }
  if (!worker) co_return false;
  try {
    co_await test_connection();
  } catch (const AppError& e) {
    // Still possible after the check above: test_connection() looks up the connection again, and a
    // disconnect may have come in between. Errors other than these two codes are passed on to the
    // caller.
    if (e.has_code(ErrorCode::CONN_008)) co_return false;
    if (e.has_code(ErrorCode::CONN_004)) co_return false;
    throw;
  }
  co_return true;
}

// ---- transactions ------------------------------------------------------------

Task<void> SqliteProvider::run_transaction_statement(std::string sql, ErrorCode code, const char* prefix) const {
  auto worker = require_connection();
  // sql is moved into the job, but prefix stays a bare pointer: it must outlive the job, which
  // holds for the string literals passed by the three callers below.
  auto job = [sql = std::move(sql), code, prefix](SqliteDatabase& db) {
    try {
      db.run(sql);
    } catch (const SqliteError& e) {
      throw AppError(code, std::string(prefix) + e.what());
    }
  };
  co_await worker->run(std::move(job));
}

Task<void> SqliteProvider::begin_transaction() const {
  // A plain BEGIN is deferred: SQLite takes no lock until the first read or write, so a busy file
  // shows up there and not here.
  co_await run_transaction_statement("BEGIN TRANSACTION", ErrorCode::TX_002, "Failed to begin transaction: ");
}

// The user's own opening (BEGIN IMMEDIATE, ...): it must leave the
// connection inside a transaction, or nothing is kept of it.
Task<void> SqliteProvider::begin_transaction_with(std::string opening) const {
  auto worker = require_connection();
  auto job = [opening = std::move(opening)](SqliteDatabase& db) {
    try {
      // run() refuses a second statement and any returned row, so the opening has to be a single
      // statement without results.
      db.run(opening);
    } catch (const SqliteError& e) {
      throw AppError(ErrorCode::TX_002, std::string("Failed to begin transaction: ") + e.what());
    }
    if (!db.in_transaction()) {
      throw AppError(ErrorCode::TX_002, "Failed to begin transaction: the statement did not open one");
    }
  };
  co_await worker->run(std::move(job));
}

Task<void> SqliteProvider::commit_transaction() const {
  // A COMMIT that fails with SQLITE_BUSY leaves the transaction open, so it can be tried again or
  // rolled back.
  co_await run_transaction_statement("COMMIT", ErrorCode::TX_003, "Failed to commit transaction: ");
}

Task<void> SqliteProvider::rollback_transaction() const {
  // SQLite rejects ROLLBACK when no transaction is open, which can also happen after an error that
  // made it roll back by itself; the caller then gets TX_004.
  co_await run_transaction_statement("ROLLBACK", ErrorCode::TX_004, "Failed to rollback transaction: ");
}

// The connection's own state, not a flag of ours: it is false after a
// disconnect (SQLite rolled back), and it sees a BEGIN typed as a query too.
Task<bool> SqliteProvider::transaction_state() const {
  std::lock_guard lock(mutex_);
  co_return connection_ != nullptr && connection_->in_transaction();
}

}  // namespace korvanest::providers::database::sqlite
