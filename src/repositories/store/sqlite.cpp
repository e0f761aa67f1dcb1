/*
 * Wraps the SQLite C interface in owning types and strict readers. Database owns the connection
 * and a cache of prepared statements; Statement owns one prepared statement, binds parameters,
 * steps through rows and reads columns. Readers check the storage class before fetching a value,
 * so SQLite's silent conversions do not hide bad data, and failures are raised as StoreError. Text
 * is checked as UTF-8, and time stamps are parsed by hand into SystemTime. Statements must be
 * finalized before their connection is closed, which is why the cache is cleared first.
 */
#include "repositories/store/sqlite.hpp"

#include <limits>

namespace korvanest::repositories::store {

std::string_view storage_class_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

namespace {

// Length of the UTF-8 sequence at i, or 0 when it is invalid; `bad` gets the
// number of bytes that make up the invalid prefix.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad, bool& incomplete) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  incomplete = false;
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  // These bounds apply to the second byte only. They are narrowed for E0 and F0 to refuse overlong
  // forms, for ED to refuse surrogates, and for F4 to refuse values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      // The input ended inside a sequence that was valid so far. For a final E2 82, k is 2, so bad
      // is 2 and covers exactly the remaining bytes.
      bad = k;
      return 0;
    }
    const unsigned char n = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) {
      // The offending byte is not counted, because it may start a sequence of its own. In E2 82 41
      // the bad prefix is two bytes and 41 is read next as "A".
      bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

// Returns the first error only, or nothing when the text is valid. The index is a byte offset, and
// everything before it is well formed.
std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    bool incomplete;
    const std::size_t n = utf8_sequence(s, i, bad, incomplete);
    if (n == 0) {
      if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
    }
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    bool incomplete;
    const std::size_t n = utf8_sequence(s, i, bad, incomplete);
    if (n == 0) {
      // Each invalid prefix becomes one U+FFFD, however many bytes it has. An "a" followed by a
      // cut-off E2 82 thus gives "a" and a single replacement character.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The connection keeps only its latest error, so its detailed message is used only when that error
// matches rc. Otherwise the generic text for the code is returned. The mask reduces an extended
// code to its primary one: 2067 (a unique constraint) & 0xff is 19 (a constraint).
std::string sqlite_error_text(sqlite3* db, int rc) {
  if (db && (sqlite3_extended_errcode(db) == rc || sqlite3_errcode(db) == (rc & 0xff))) {
    const char* msg = sqlite3_errmsg(db);
    if (msg && *msg) return msg;
  }
  return sqlite3_errstr(rc);
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
  // Clearing the source keeps its destructor from finalizing the same handle a second time.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its pointer is overwritten, or it would leak.
    // The connection pointer is only borrowed, so it is simply copied.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw StoreError(StoreError::Kind::Sqlite, sqlite_error_text(db_, rc), rc);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// SQLite reports the largest parameter index, so a statement that uses ?1 twice needs one value.
// Without this check an unbound parameter would silently act as NULL.
void Statement::check_parameter_count(int given) const {
  const int needed = parameter_count();
  if (given != needed) {
    throw StoreError(StoreError::Kind::Parameters, "Wrong number of parameters passed to query. Got " +
                                                       std::to_string(given) + ", needed " +
                                                       std::to_string(needed));
  }
}

// Parameter indexes start at 1, unlike column indexes, which start at 0. SQLITE_TRANSIENT makes
// SQLite copy the bytes, so the caller's text need not outlive the call.
void Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }

void Statement::bind(int index, std::nullopt_t) { check(sqlite3_bind_null(stmt_, index)); }

// True means a row is ready to read and false means the statement has finished. Column values
// belong to the current row, so they must be read before the next step.
bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's own error is the precise one (constraint names and the like).
  throw StoreError(StoreError::Kind::Sqlite, sqlite_error_text(db_, rc), rc);
}

// Resetting alone keeps the bound values, so they are cleared separately to stop them leaking into
// the next use. The result of the reset is ignored because it only repeats an error that step()
// has already thrown.
void Statement::reset() noexcept {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// SQLite leaves reads outside the column range undefined, so the index is refused before any value
// is fetched.
void Statement::check_index(int index) const {
  if (index < 0 || index >= column_count()) {
    throw StoreError(StoreError::Kind::Column, "Invalid column index: " + std::to_string(index));
  }
}

int Statement::column_type(int index) const {
  check_index(index);
  return sqlite3_column_type(stmt_, index);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

void Statement::fail_wrong_type(int index) const {
  throw StoreError(StoreError::Kind::Column, "Invalid column type " +
                                                 std::string(storage_class_name(sqlite3_column_type(stmt_, index))) +
                                                 " at index: " + std::to_string(index) +
                                                 ", name: " + column_name(index));
}

void Statement::fail_conversion(int index, int type, std::string_view cause) const {
  throw StoreError(StoreError::Kind::Column, "Conversion error from type " + std::string(storage_class_name(type)) +
                                                 " at index: " + std::to_string(index) + ", " + std::string(cause));
}

std::string Statement::raw_text(int index) const {
  // The text must be fetched before its byte count, because fetching may convert the value to
  // UTF-8 and change its length. Using the count also keeps embedded zero bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  std::string out = p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  if (auto err = utf8_error(out)) fail_conversion(index, SQLITE_TEXT, *err);
  return out;
}

std::string Statement::text(int index) const {
  // The type is tested before the text is fetched, since SQLite's type answer is undefined once a
  // value has been converted. An integer column therefore fails here instead of turning into
  // digits.
  if (column_type(index) != SQLITE_TEXT) fail_wrong_type(index);
  return raw_text(index);
}

std::optional<std::string> Statement::optional_text(int index) const {
  const int t = column_type(index);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_TEXT) fail_wrong_type(index);
  return raw_text(index);
}

std::int64_t Statement::integer(int index) const {
  if (column_type(index) != SQLITE_INTEGER) fail_wrong_type(index);
  return sqlite3_column_int64(stmt_, index);
}

std::optional<std::int64_t> Statement::optional_integer(int index) const {
  const int t = column_type(index);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_INTEGER) fail_wrong_type(index);
  return sqlite3_column_int64(stmt_, index);
}

namespace {
// Refuses a value that does not fit rather than wrapping it. For example, 3000000000 fails as
// int32 but passes as uint32, whose limit is 4294967295.
template <class T>
T narrow(std::int64_t v, int index) {
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    throw StoreError(StoreError::Kind::Column,
                     "Integer " + std::to_string(v) + " out of range at index " + std::to_string(index));
  }
  return static_cast<T>(v);
}
}  // namespace

std::int32_t Statement::int32(int index) const { return narrow<std::int32_t>(integer(index), index); }

std::optional<std::int32_t> Statement::optional_int32(int index) const {
  auto v = optional_integer(index);
  if (!v) return std::nullopt;
  return narrow<std::int32_t>(*v, index);
}

std::uint32_t Statement::uint32(int index) const { return narrow<std::uint32_t>(integer(index), index); }

// Any non-zero integer is true; NULL or text is a type failure, not false.
bool Statement::boolean(int index) const { return integer(index) != 0; }

std::optional<bool> Statement::optional_boolean(int index) const {
  auto v = optional_integer(index);
  if (!v) return std::nullopt;
  return *v != 0;
}

std::optional<double> Statement::optional_real(int index) const {
  const int t = column_type(index);
  if (t == SQLITE_NULL) return std::nullopt;
  // SQLite may deliver a whole number as an integer, so 12 is accepted and returned as 12.0.
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, index);
  fail_wrong_type(index);
}

SystemTime Statement::timestamp(int index) const {
  const std::string s = text(index);
  std::string cause;
  auto t = parse_store_timestamp(s, &cause);
  // The parser's reason goes into the message, so a malformed date reads differently from a column
  // of the wrong type.
  if (!t) fail_conversion(index, SQLITE_TEXT, cause);
  return *t;
}

std::optional<SystemTime> Statement::optional_timestamp(int index) const {
  if (column_type(index) == SQLITE_NULL) return std::nullopt;
  return timestamp(index);
}

// ----------------------------------------------------------------- Database

Database Database::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message must be copied from
    // it before the close, which is needed to release it and does nothing on null.
    std::string text = db ? sqlite_error_text(db, rc) : std::string(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw StoreError(StoreError::Kind::Sqlite, text, rc);
  }
  Database out;
  out.db_ = db;
  return out;
}

Database::Database(Database&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The old cached statements belong to the old connection, so they go before it is closed and
    // before the new cache moves in.
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() {
  cache_.clear();  // statements first, then the handle
  if (db_) sqlite3_close_v2(db_);
}

// Only the first statement in the text is compiled, as no tail is requested; use execute_batch for
// several. Text holding nothing but white space or comments yields no statement and is reported as
// an error.
Statement Database::prepare(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    throw StoreError(StoreError::Kind::Sqlite, sqlite_error_text(db_, rc), rc);
  }
  if (!stmt) throw StoreError(StoreError::Kind::Sqlite, "the statement is empty", SQLITE_MISUSE);
  return Statement(stmt, db_);
}

// Resetting on release ends any unfinished read, so the cached statement does not hold its lock,
// and drops the bindings before the next user gets it.
Database::CachedStatement::~CachedStatement() {
  if (s_) s_->reset();
}

// Statements are keyed by their exact text, so a difference in spacing creates another entry. Two
// live handles for the same text would share one statement and disturb each other's rows and
// bindings, so release one before asking again. The persistent flag tells SQLite that the
// statement will be kept for long.
Database::CachedStatement Database::cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) {
      if (stmt) sqlite3_finalize(stmt);
      throw StoreError(StoreError::Kind::Sqlite, sqlite_error_text(db_, rc), rc);
    }
    it = cache_.emplace(std::string(sql), std::make_unique<Statement>(stmt, db_)).first;
  }
  return CachedStatement(*it->second);
}

void Database::execute(std::string_view sql) const {
  Statement s = prepare(sql);
  s.run();
}

// Each statement is compiled only after the previous one has run, so an INSERT can use a table
// created earlier in the same text. No transaction is opened here: when a statement fails, the
// effects of earlier ones are undone only if the caller holds one and rolls it back.
void Database::execute_batch(std::string_view sql, const std::function<void(std::size_t)>& after_each) const {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  std::size_t index = 0;
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) {
      if (stmt) sqlite3_finalize(stmt);
      throw StoreError(StoreError::Kind::Sqlite, sqlite_error_text(db_, rc), rc);
    }
    p = tail;
    if (!stmt) continue;  // white space or a comment
    Statement s(stmt, db_);
    s.run();
    if (after_each) after_each(index);
    // Counts statements that ran, so a trailing comment neither triggers the callback nor uses up
    // an index.
    ++index;
  }
}

// Reports the rows touched by the latest INSERT, UPDATE or DELETE; other statements leave the
// number unchanged, so read it straight after the one of interest.
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// SQLite switches autocommit off between BEGIN and the matching COMMIT or ROLLBACK.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string Database::last_error_text() const { return sqlite3_errmsg(db_); }

// ---------------------------------------------------------------- time stamps

namespace {

// The position moves only on success. parse_store_timestamp relies on this to tell where reading
// stopped.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Reads a date and time with an optional fraction and an optional zone, and returns the moment in
// UTC; without a zone the time is taken as UTC. On failure the result is empty and cause, when
// given, receives the reason.
std::optional<SystemTime> parse_store_timestamp(std::string_view s, std::string* cause) {
  const auto fail = [&](const char* why) -> std::optional<SystemTime> {
    if (cause) *cause = why;
    return std::nullopt;
  };
  // The eleventh character decides between the "T" and the space form; any other character there
  // fails when the separator is expected.
  const char sep = (s.size() > 10 && s[10] == 'T') ? 'T' : ' ';
  std::size_t pos = 0;
  int y, mo, d, h, mi, se;
  if (s.empty()) return fail("premature end of input");
  if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !read_digits(s, pos, 2, d) || !expect(s, pos, sep) || !read_digits(s, pos, 2, h) || !expect(s, pos, ':') ||
      !read_digits(s, pos, 2, mi) || !expect(s, pos, ':') || !read_digits(s, pos, 2, se)) {
    // The stopping point picks the message: "2024-" has used up the input and ends prematurely,
    // while "2024/01" stops at the slash and has an invalid character.
    return fail(pos >= s.size() ? "premature end of input" : "input contains invalid characters");
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The calendar check refuses dates such as 2023-02-29. Second 60 is let through for leap seconds
  // and rolls over, so 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return fail("input is out of range");
  long long frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped. Shorter fractions are scaled up below: ".5"
      // gives 5 with a count of 1, and eight multiplications make it 500000000 nanoseconds.
      if (count < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return fail("input contains invalid characters");
    for (int i = count; i < 9; ++i) frac_ns *= 10;
  }
  long long offset = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0;
      if (!read_digits(s, pos, 2, oh)) return fail("input contains invalid characters");
      if (pos < s.size()) {
        // The colon is optional and so are the minutes, so +02:00, +0200 and +02 mean the same.
        if (s[pos] == ':') ++pos;
        if (!read_digits(s, pos, 2, om)) return fail("input contains invalid characters");
      }
      if (oh > 23 || om > 59) return fail("input is out of range");
      offset = sign * (oh * 3600LL + om * 60LL);
    } else {
      return fail("input contains invalid characters");
    }
  }
  if (pos != s.size()) return fail("trailing input");
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has an offset of 7200 seconds and
  // becomes 10:00:00. The cast then cuts off whatever is finer than the resolution of SystemTime.
  const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{frac_ns} - seconds{offset};
  return time_point_cast<SystemTime::duration>(tp);
}

}  // namespace korvanest::repositories::store
