/*
 * Wraps a libsqlite3 connection and its prepared statements in move-only owners that turn failing
 * result codes into SqliteError. Opening a path yields a connection whose schema has already been
 * read once; prepare() then hands out a statement that holds its own handle and the connection's,
 * because SQLite keeps error texts on the connection. Callers bind values, step until false and
 * read columns between steps. run() bundles prepare, the parameter check and a single step for
 * statements that return no rows.
 */
#include "providers/database/sqlite/sqlite_database.hpp"

#include <string>

namespace korvanest::providers::database::sqlite {
namespace {

// Milliseconds SQLite keeps retrying a lock held by another connection before the call fails with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// Read-write, create, URI file names, no SQLite-side mutex (one thread uses
// the connection), extended result codes.
int open_flags(const OpenOptions& options) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
#ifdef SQLITE_OPEN_EXRESCODE
  // The macro only proves that the header knows the flag; the library loaded at run time may be
  // older than 3.37.0. open() tests the same threshold the other way round and then switches
  // extended codes on by a call.
  if (sqlite3_libversion_number() >= 3037000) flags |= SQLITE_OPEN_EXRESCODE;
#endif
  return flags;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// ---- statement -------------------------------------------------------------

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
  // Exactly one object may finalize the handle; with a null stmt_ the source's destructor does
  // nothing.
  other.stmt_ = nullptr;
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The handle held so far is released before it is overwritten, or it would leak. The
    // self-assignment test keeps this from finalizing the very handle about to be copied.
    finalize();
    stmt_ = other.stmt_;
    db_ = other.db_;
    other.stmt_ = nullptr;
  }
  return *this;
}

void SqliteStatement::finalize() noexcept {
  // The result is ignored because sqlite3_finalize only repeats the error of the last step, which
  // step() has already thrown.
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

void SqliteStatement::expect_parameters(int given) const {
  // SQLite reports the largest parameter index, not the number of markers: a text whose only
  // parameter is ?3 needs 3 values. Without this check a parameter left unbound would silently
  // read as NULL.
  const int needed = parameter_count();
  if (needed != given) {
    throw SqliteError("Wrong number of parameters passed to query. Got " + std::to_string(given) + ", needed " +
                          std::to_string(needed),
                      SQLITE_RANGE);
  }
}

void SqliteStatement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db_), rc);
}

void SqliteStatement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed text may go away
  // before the statement runs.
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void SqliteStatement::bind_int64(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
}
void SqliteStatement::bind_double(int index, double value) { check_bind(sqlite3_bind_double(stmt_, index, value)); }
void SqliteStatement::bind_blob(int index, const void* data, std::size_t size) {
  // A zero-length blob must still bind as a blob, not as NULL.
  if (size == 0) {
    check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
    return;
  }
  check_bind(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
}
void SqliteStatement::bind_null(int index) { check_bind(sqlite3_bind_null(stmt_, index)); }

bool SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Every code but ROW and DONE ends here, including SQLITE_BUSY once the busy time-out has run
  // out.
  throw SqliteError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

std::string_view SqliteStatement::column_text(int index) const noexcept {
  // The text must be fetched before its size: this call may convert the value to UTF-8, and
  // sqlite3_column_bytes then gives the length of the converted form. The returned view points
  // into SQLite's memory and ends with the next step, reset or finalize.
  const auto* text = sqlite3_column_text(stmt_, index);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

// ---- connection ------------------------------------------------------------

SqliteDatabase SqliteDatabase::open(const std::string& path, const OpenOptions& options) {
  // c_str() would end at the first NUL, so "a.db", NUL, "x" would quietly open a.db instead of
  // failing.
  if (path.find('\0') != std::string::npos) {
    throw SqliteError("the path contains a NUL byte: " + path.substr(0, path.find('\0')), SQLITE_CANTOPEN);
  }
  if (!sqlite3_threadsafe()) throw SqliteError("the SQLite library is not built thread-safe", SQLITE_MISUSE);

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, open_flags(options), nullptr);
  // Ownership is taken before rc is looked at, because SQLite usually returns a handle even from a
  // failed open and that handle must be closed too. Each throw below relies on this.
  SqliteDatabase db(raw);
  if (rc != SQLITE_OK) {
    // raw is null only when SQLite could not allocate the connection; sqlite3_errstr needs none.
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    // The low byte of an extended code is its primary code: SQLITE_CANTOPEN_ISDIR is 526, and 526
    // & 0xff is 14, SQLITE_CANTOPEN.
    if ((rc & 0xff) == SQLITE_CANTOPEN) text += ": " + path;
    throw SqliteError(std::move(text), rc);
  }
#ifndef SQLITE_OPEN_EXRESCODE
  sqlite3_extended_result_codes(raw, 1);
#else
  if (sqlite3_libversion_number() < 3037000) sqlite3_extended_result_codes(raw, 1);
#endif
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) throw SqliteError(db.error_message(), SQLITE_ERROR);
  if (options.read_only) db.run("PRAGMA query_only = 1");

  // SQLite opens lazily: read the schema now so that a file that is not a
  // database (or is locked past the busy time-out) fails the connect itself.
  char* error = nullptr;
  if (sqlite3_exec(raw, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, &error) != SQLITE_OK) {
    // Text and code are copied out first, since the message is memory allocated by sqlite3_exec
    // that has to be freed before the throw.
    std::string text = error ? error : db.error_message();
    const int code = sqlite3_extended_errcode(raw);
    sqlite3_free(error);
    throw SqliteError(text + ": " + path, code);
  }
  return db;
}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

void SqliteDatabase::close() noexcept {
  // close_v2 defers the close until every statement is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::string SqliteDatabase::error_message() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }

SqliteStatement SqliteDatabase::prepare(std::string_view sql) const {
  // The length is passed on as an int; this bound, one below the largest int, keeps the cast from
  // turning negative.
  if (sql.size() > 2147483646u) throw SqliteError("the statement text is too long", SQLITE_TOOBIG);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
  SqliteStatement stmt(raw, db_);
  if (rc != SQLITE_OK) throw SqliteError(error_message(), sqlite3_extended_errcode(db_));
  // For an empty text or one of comments only, SQLite reports success with a null handle, so rc
  // alone does not catch it.
  if (!stmt) throw SqliteError("the statement text holds no statement", SQLITE_MISUSE);
  // tail points into sql, so the difference is an offset. "SELECT 1; -- x" leaves only a comment
  // and is accepted; "SELECT 1; SELECT 2" leaves "SELECT 2" and is refused, and stmt's destructor
  // finalizes the first statement.
  const std::string_view rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view{};
  const std::string_view extra = significant_tail(rest);
  if (!extra.empty()) {
    constexpr std::size_t kShown = 60;
    std::string shown(extra.substr(0, kShown));
    if (extra.size() > kShown) shown += "...";
    throw SqliteError("only one statement can run at a time; more text follows the first statement: " + shown,
                      SQLITE_MISUSE);
  }
  return stmt;
}

std::uint64_t SqliteDatabase::run(std::string_view sql) const {
  SqliteStatement stmt = prepare(sql);
  stmt.expect_parameters(0);
  if (stmt.step()) throw SqliteError("the statement returned rows where none were expected", SQLITE_MISUSE);
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

std::string SqliteDatabase::file_name(const char* schema) const {
  // SQLite gives null for a schema name it does not know; that ends as an empty string, just like
  // an in-memory database.
  const char* name = db_ ? sqlite3_db_filename(db_, schema) : nullptr;
  return name ? std::string(name) : std::string();
}

std::string_view significant_tail(std::string_view tail) {
  std::size_t i = 0;
  const std::size_t n = tail.size();
  while (i < n) {
    const char c = tail[i];
    if (is_space(c) || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < n && tail[i + 1] == '-') {
      while (i < n && tail[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && tail[i + 1] == '*') {
      // SQLite's block comments do not nest; an unclosed one runs to the end.
      const std::size_t end = tail.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else {
      return tail.substr(i);
    }
  }
  return {};
}

}  // namespace korvanest::providers::database::sqlite
