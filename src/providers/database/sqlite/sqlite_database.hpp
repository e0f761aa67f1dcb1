// A thin owning layer over one libsqlite3 connection and its statements.
//
// Thread rule: a SqliteDatabase and every statement prepared on it are used by
// one thread only, the connection's worker (connection_worker.hpp). The
// connection is opened in no-mutex mode, so SQLite itself does no locking.
//
// Failures are SqliteError: the text SQLite reports for the connection (or
// our own reason), without any prefix; the provider adds the prefix and code.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvanest::providers::database::sqlite {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(std::string text, int code) : std::runtime_error(std::move(text)), code_(code) {}
  // The (extended) SQLite result code; SQLITE_ERROR for our own reasons.
  int code() const noexcept { return code_; }
  bool interrupted() const noexcept { return (code_ & 0xff) == SQLITE_INTERRUPT; }

 private:
  int code_;
};

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement() { finalize(); }

  sqlite3_stmt* get() const noexcept { return stmt_; }
  explicit operator bool() const noexcept { return stmt_ != nullptr; }
  int column_count() const noexcept { return sqlite3_column_count(stmt_); }
  int parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

  // Fails unless the statement takes exactly `given` parameters.
  void expect_parameters(int given) const;
  void bind_text(int index, std::string_view text);
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_blob(int index, const void* data, std::size_t size);
  void bind_null(int index);

  // true: a row is ready; false: done. A failure throws with the
  // connection's message.
  bool step();
  void reset() noexcept { sqlite3_reset(stmt_); }
  void finalize() noexcept;

  // Column readers for catalogue statements: nullopt-like "absent" is modelled
  // by the callers through column_type().
  int column_type(int index) const noexcept { return sqlite3_column_type(stmt_, index); }
  std::int64_t column_int64(int index) const noexcept { return sqlite3_column_int64(stmt_, index); }
  // The bytes of a TEXT value (empty for NULL).
  std::string_view column_text(int index) const noexcept;

 private:
  void check_bind(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

struct OpenOptions {
  // SQLITE_OPEN_READONLY and PRAGMA query_only: no write reaches the file.
  bool read_only = false;
};

class SqliteDatabase {
 public:
  // Opens `path` as SQLite reads it (":memory:", "" and "file:" URIs
  // included). A file that cannot be opened gives SQLite's message followed
  // by ": " and the path; a file that is not a database fails here as well.
  static SqliteDatabase open(const std::string& path, const OpenOptions& options);

  SqliteDatabase() = default;
  SqliteDatabase(SqliteDatabase&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  ~SqliteDatabase() { close(); }

  sqlite3* get() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }
  void close() noexcept;

  // The connection's current error text.
  std::string error_message() const;

  // Prepares the first statement of `sql`. What follows it may only be
  // blanks, comments and empty statements; anything else is refused, so that
  // no operation silently drops the rest of a text. An empty text (or one of
  // comments only) is refused too.
  SqliteStatement prepare(std::string_view sql) const;

  // Runs a statement that takes no parameters and returns no row (transaction
  // control, ATTACH, DETACH); returns the number of rows it changed.
  std::uint64_t run(std::string_view sql) const;

  // Whether an explicit transaction is open on the connection.
  bool in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  // The absolute file name of an attached schema ("main"); empty for
  // in-memory and temporary databases.
  std::string file_name(const char* schema = "main") const;

 private:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The part of a statement text that follows its first statement and is
// neither blank nor a comment nor an empty statement: empty when there is
// none. Used on the tail SQLite leaves after preparing.
std::string_view significant_tail(std::string_view tail);

}  // namespace korvanest::providers::database::sqlite
