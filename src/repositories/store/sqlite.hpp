// A thin owning wrapper over libsqlite3: one database handle, prepared
// statements, positional binding and column reading by storage class.
//
// Every failure is a StoreError carrying the text that the store's error
// mapping turns into an AppError; nothing here knows AppError codes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvanest::repositories::store {

using SystemTime = std::chrono::system_clock::time_point;

class StoreError : public std::exception {
 public:
  enum class Kind {
    Sqlite,      // reported by SQLite itself
    NoRow,       // a single-row query found nothing
    Column,      // a column could not be read (type, range, conversion, index)
    Parameters,  // wrong number of parameters
  };
  StoreError(Kind kind, std::string text, int sqlite_code = 0)
      : kind_(kind), text_(std::move(text)), sqlite_code_(sqlite_code) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  int sqlite_code() const noexcept { return sqlite_code_; }
  const char* what() const noexcept override { return text_.c_str(); }

  static StoreError no_row() { return StoreError(Kind::NoRow, "Query returned no rows"); }

 private:
  Kind kind_;
  std::string text_;
  int sqlite_code_;
};

// "Null", "Integer", "Real", "Text" or "Blob".
std::string_view storage_class_name(int sqlite_type);

// Empty when valid; otherwise the description of the first bad sequence.
std::optional<std::string> utf8_error(std::string_view bytes);
// Replaces invalid sequences by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

class Database;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  void bind(int index, std::string_view text);
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, std::uint32_t value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, bool value) { bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  void bind(int index, std::nullopt_t);
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) bind(index, *value);
    else bind(index, std::nullopt);
  }

  // Binds ?1..?n in order, after checking that n is the statement's count.
  template <class... A>
  void bind_all(const A&... args) {
    check_parameter_count(static_cast<int>(sizeof...(A)));
    int i = 0;
    (bind(++i, args), ...);
  }
  void check_parameter_count(int given) const;

  // True when a row is ready, false when done.
  bool step();
  // Runs to completion (for statements without rows).
  void run() {
    while (step()) {
    }
  }
  void reset() noexcept;

  // Column access by position, following the store's conversion rules.
  int column_count() const;
  int column_type(int index) const;  // bounds-checked
  std::string column_name(int index) const;

  std::string text(int index) const;
  std::optional<std::string> optional_text(int index) const;
  std::int64_t integer(int index) const;
  std::optional<std::int64_t> optional_integer(int index) const;
  std::int32_t int32(int index) const;
  std::optional<std::int32_t> optional_int32(int index) const;
  std::uint32_t uint32(int index) const;
  bool boolean(int index) const;
  std::optional<bool> optional_boolean(int index) const;
  std::optional<double> optional_real(int index) const;
  SystemTime timestamp(int index) const;
  std::optional<SystemTime> optional_timestamp(int index) const;

  [[noreturn]] void fail_wrong_type(int index) const;
  [[noreturn]] void fail_conversion(int index, int type, std::string_view cause) const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  void check_index(int index) const;
  void check(int rc) const;
  std::string raw_text(int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Database {
 public:
  Database() = default;
  // Opens with the given sqlite3_open_v2 flags; throws StoreError.
  static Database open(const std::string& path, int flags);
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* handle() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }

  Statement prepare(std::string_view sql) const;
  // A statement kept on the connection for reuse; it is reset (and its
  // bindings cleared) when the returned guard goes away.
  class CachedStatement {
   public:
    explicit CachedStatement(Statement& s) : s_(&s) {}
    CachedStatement(CachedStatement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();
    Statement* operator->() const { return s_; }
    Statement& operator*() const { return *s_; }

   private:
    Statement* s_;
  };
  CachedStatement cached(std::string_view sql);

  // One statement without parameters, stepped to completion.
  void execute(std::string_view sql) const;
  // Each statement of a batch in turn; `after_each` (optional) runs after every
  // statement with its index, so a caller can observe progress.
  void execute_batch(std::string_view sql, const std::function<void(std::size_t)>& after_each = {}) const;

  std::int64_t changes() const;
  bool in_transaction() const;
  std::string last_error_text() const;

  // Runs a single-row query: the mapper's result for the first row, or the
  // no-row failure.
  template <class Mapper, class... A>
  auto query_row(std::string_view sql, Mapper&& mapper, const A&... args) const {
    Statement s = prepare(sql);
    s.bind_all(args...);
    if (!s.step()) throw StoreError::no_row();
    return mapper(s);
  }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// The error text of a SQLite result: the connection's message when it has
// one for this result, else the description of the code.
std::string sqlite_error_text(sqlite3* db, int rc);

// The store's time-stamp rule: date, "T" or a space, time with an optional
// fraction and an optional offset (Z, +hh, +hhmm, +hh:mm); no offset is UTC.
// Nullopt with the cause when it does not read.
std::optional<SystemTime> parse_store_timestamp(std::string_view text, std::string* cause = nullptr);

}  // namespace korvanest::repositories::store
