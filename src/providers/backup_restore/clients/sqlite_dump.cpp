// The SQL dump of a SQLite database: header, table definitions, rows,
// AUTOINCREMENT counters, indexes/triggers/views, trailer; all read inside
// one deferred transaction and written to the stream as it goes. Shadow
// tables of virtual tables (FTS5, R-tree) are left out: recreating the
// virtual table recreates them, and its rows are inserted into it.
#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include "providers/backup_restore/clients/engine_support.hpp"
#include "providers/backup_restore/clients/sqlite.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::backup_restore {
namespace {

// Call this straight after the failing SQLite call: sqlite3_errmsg describes the most recent call
// on the connection, so another call in between could replace the text.
[[noreturn]] void dump_fail(sqlite3* db, const std::string& prefix = {}) {
  throw AppError(ErrorCode::BACKUP_001, prefix + sqlite3_errmsg(db));
}

// The exception unwinds through the open statements up to sqlite_dump_sql, which rolls the read
// transaction back before passing BACKUP_005 on.
void check_stop(const StopToken& stop) {
  if (stop.requested()) throw AppError::from_code(ErrorCode::BACKUP_005);
}

// Owns one prepared statement and finalizes it on every way out, including an exception. Copying
// is deleted because two owners would finalize the same handle twice. If prepare fails the
// constructor throws and the destructor does not run; nothing leaks, since SQLite leaves the
// handle null in that case.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql, const std::string& prefix = {}) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) dump_fail(db, prefix);
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    dump_fail(db_);
  }
  sqlite3_stmt* get() const { return s_; }
  // Strict on purpose of type: a NULL or a number raises an error instead of being converted to
  // text. The length comes from sqlite3_column_bytes, so a NUL inside the value does not cut it
  // short.
  std::string text(int col) const {
    if (sqlite3_column_type(s_, col) != SQLITE_TEXT) {
      throw AppError(ErrorCode::BACKUP_001, std::string("Invalid column type at index ") + std::to_string(col));
    }
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Makes any table or column name usable as an identifier by doubling inner quotes: a"b becomes
// "a""b".
std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Grows the string once, then writes two digits per byte in place, so a large blob costs one
// resize. With n of 0 the loop does not run and p is not read, which matters because SQLite
// returns a null pointer for an empty blob.
void append_hex(std::string& out, const unsigned char* p, int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n) * 2);
  char* w = out.data() + at;
  for (int i = 0; i < n; ++i) {
    *w++ = kHex[p[i] >> 4];
    *w++ = kHex[p[i] & 15];
  }
}

struct SchemaRow {
  std::string type, name, sql;
};

std::set<std::string> shadow_tables(sqlite3* db) {
  std::set<std::string> out;
  Stmt s(db, "SELECT name, type FROM pragma_table_list WHERE schema = 'main'");
  while (s.step()) {
    if (s.text(1) == "shadow") out.insert(s.text(0));
  }
  return out;
}

// Compares without regard to case on a short prefix, so a long definition is not copied whole. The
// answer decides whether dump_columns leaves out hidden columns.
bool is_virtual(const std::string& create_sql) {
  std::string head = create_sql.substr(0, 32);
  for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return head.rfind("CREATE VIRTUAL TABLE", 0) == 0;
}

// The columns a table's INSERT lines carry: generated columns never, and
// for virtual tables not their hidden columns either (FTS5 reads a value in
// its table-named column as a command).
std::vector<std::string> dump_columns(sqlite3* db, const std::string& table, bool virtual_table) {
  Stmt s(db, "PRAGMA table_xinfo(" + quote_name(table) + ")");
  int name_col = -1, hidden_col = -1;
  for (int i = 0; i < sqlite3_column_count(s.get()); ++i) {
    std::string n = sqlite3_column_name(s.get(), i);
    if (sqlite3_stricmp(n.c_str(), "name") == 0) name_col = i;
    if (sqlite3_stricmp(n.c_str(), "hidden") == 0) hidden_col = i;
  }
  if (name_col < 0 || hidden_col < 0) throw AppError(ErrorCode::BACKUP_001, "table_xinfo lacks name or hidden");
  std::vector<std::string> cols;
  while (s.step()) {
    if (sqlite3_column_type(s.get(), hidden_col) != SQLITE_INTEGER) {
      throw AppError(ErrorCode::BACKUP_001, "Invalid column type for hidden");
    }
    auto hidden = sqlite3_column_int64(s.get(), hidden_col);
    // In table_xinfo, 1 marks a hidden column of a virtual table, while 2 and 3 mark virtual and
    // stored generated columns. SQLite rejects an INSERT that names a generated column, so listing
    // one would make the restore fail.
    if (hidden == 2 || hidden == 3 || (virtual_table && hidden == 1)) continue;
    cols.push_back(s.text(name_col));
  }
  return cols;
}

// The INSERT column list and the SELECT list are built in the same loop, which keeps value i under
// column i. cols must not be empty, as the SELECT would then have no result columns; dump_body
// checks this before calling.
void dump_rows(sqlite3* db, std::ostream& out, const std::string& table, const std::vector<std::string>& cols) {
  std::string names, select = "SELECT ";
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) {
      names += ", ";
      select += ", ";
    }
    names += quote_name(cols[i]);
    select += quote_name(cols[i]);
  }
  select += " FROM " + quote_name(table);
  const std::string prefix = "INSERT INTO " + quote_name(table) + " (" + names + ") VALUES (";
  Stmt s(db, select);
  std::string line;
  while (s.step()) {
    // assign keeps the capacity already reached, so rows of similar size reuse one buffer.
    line.assign(prefix);
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
      if (i) line += ", ";
      append_value_literal(line, sqlite3_column_value(s.get(), i));
    }
    line += ");\n";
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
}

// Inserting rows into AUTOINCREMENT tables already fills sqlite_sequence during a restore, but
// with the highest id present. If ids went up to 9 and only 5 remains, that gives 5, and ids 6 to
// 9 could be handed out again. Deleting those entries and inserting the saved counters brings back
// 9. With no counters nothing is written.
void dump_sequence(sqlite3* db, std::ostream& out, const StopToken& stop) {
  Stmt s(db, "SELECT name, seq FROM sqlite_sequence");
  std::string lines;
  while (true) {
    check_stop(stop);
    if (!s.step()) break;
    lines += "INSERT INTO sqlite_sequence(name,seq) VALUES(" + sql_value_literal(sqlite3_column_value(s.get(), 0)) +
             "," + sql_value_literal(sqlite3_column_value(s.get(), 1)) + ");\n";
  }
  if (!lines.empty()) out << "DELETE FROM sqlite_sequence;\n" << lines;
}

void dump_body(sqlite3* db, std::ostream& out, const StopToken& stop) {
  out << "-- SQLite dump generated by Korvanest\nPRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\n";
  const std::set<std::string> shadows = shadow_tables(db);
  std::vector<SchemaRow> tables, others;
  bool has_sequence = false;
  {
    // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have a NULL sql and come back
    // with their table, so they are filtered out here.
    Stmt s(db, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid", "Schema query failed: ");
    while (true) {
      check_stop(stop);
      if (!s.step()) break;
      SchemaRow row{s.text(0), s.text(1), s.text(2)};
      // Names starting with sqlite_ are reserved and a CREATE for them would be refused. The
      // counter table is just noted here, and dump_sequence writes its contents later.
      if (row.name.rfind("sqlite_", 0) == 0) {
        if (row.name == "sqlite_sequence") has_sequence = true;
        continue;
      }
      if (row.type == "table") {
        if (!shadows.count(row.name)) tables.push_back(std::move(row));
      } else {
        others.push_back(std::move(row));
      }
    }
  }
  for (const auto& t : tables) out << t.sql << ";\n";
  out << "\n";
  for (const auto& t : tables) {
    check_stop(stop);
    auto cols = dump_columns(db, t.name, is_virtual(t.sql));
    if (!cols.empty()) dump_rows(db, out, t.name, cols);
  }
  if (has_sequence) dump_sequence(db, out, stop);
  if (!others.empty()) {
    out << "\n";
    for (const auto& o : others) out << o.sql << ";\n";
  }
  out << "\nCOMMIT;\n";
  // A failed write leaves the stream's error state set, so this one test also catches failures
  // from earlier rows.
  if (!out) throw AppError(ErrorCode::BACKUP_001, "Failed to write SQL dump: write error");
}

}  // namespace

namespace {
// Shortest round-trip digits of a finite non-zero value, placed in plain or
// exponent notation as the dump writes them; no allocation.
void append_real(std::string& out, double v) {
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // The shortest form of a double has at most 17 significant digits, so they fit. For 1234.5
  // to_chars gives 1.2345e+03, which leaves the digits 12345, nd 5 and exponent 3.
  char digits[24];
  int nd = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  ++p;
  // from_chars accepts a minus sign but not a plus sign, so the plus has to be skipped by hand.
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, res.ptr, exponent);
  const double mag = std::fabs(v);
  // Plain notation covers 0.0001 up to but not including 1e16. 1234.5 puts four digits before the
  // point and one after it. 1500 has digits 15 and exponent 3, so it is padded to 1500 and gets
  // .0, which keeps it a REAL when read back. 0.0001 has exponent -4 and gets three zeros after
  // the point.
  if (mag >= 1e-4 && mag < 1e16) {
    if (exponent >= 0) {
      for (int i = 0; i <= exponent; ++i) out += i < nd ? digits[i] : '0';
      out += '.';
      if (nd > exponent + 1) out.append(digits + exponent + 1, static_cast<std::size_t>(nd - exponent - 1));
      else out += '0';
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(nd));
    }
    return;
  }
  // Exponent notation for the rest: 1e16 stays 1e16 and 0.00000015 becomes 1.5e-7. The e alone
  // makes SQLite read the number as REAL, so no .0 is needed.
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(nd - 1));
  }
  out += 'e';
  char e[8];
  auto er = std::to_chars(e, e + sizeof e, exponent);
  out.append(e, static_cast<std::size_t>(er.ptr - e));
}

void append_real_literal(std::string& out, double v) {
  if (std::isnan(v)) out += "NULL";
  else if (std::isinf(v)) out += v > 0 ? "9e999" : "-9e999";
  else if (v == 0) out += std::signbit(v) ? "-0.0" : "0.0";
  else append_real(out, v);
}
}  // namespace

std::string sql_real_literal(double v) {
  std::string out;
  append_real_literal(out, v);
  return out;
}

namespace {
// ORs all bytes together, so the top bit ends up set if any byte is 0x80 or above. This plain loop
// spares ASCII text the full UTF-8 check. Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (unsigned char c : text) any |= c;
  return any < 0x80;
}
}  // namespace

// Picks the literal by the type stored in the value, not by the column's declared type, since
// SQLite lets each row hold a different one.
void append_value_literal(std::string& out, sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: out += "NULL"; return;
    case SQLITE_INTEGER: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_value_int64(v));
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    case SQLITE_FLOAT: append_real_literal(out, sqlite3_value_double(v)); return;
    case SQLITE_BLOB: {
      auto p = static_cast<const unsigned char*>(sqlite3_value_blob(v));
      out += "X'";
      append_hex(out, p, sqlite3_value_bytes(v));
      out += '\'';
      return;
    }
    default: {
      // sqlite3_value_text comes first because it may convert the value to UTF-8; the byte count
      // taken afterwards then matches that form.
      auto p = sqlite3_value_text(v);
      int n = sqlite3_value_bytes(v);
      std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      if (text.find('\0') == std::string_view::npos && (is_ascii(text) || is_valid_utf8(text))) {
        out += '\'';
        // Copies up to and including each quote, then adds a second one. For it's the first round
        // appends it' and ', the next appends s, giving 'it''s'.
        for (std::size_t start = 0;;) {
          auto q = text.find('\'', start);
          out.append(text.substr(start, q == std::string_view::npos ? std::string_view::npos : q + 1 - start));
          if (q == std::string_view::npos) break;
          out += '\'';
          start = q + 1;
        }
        out += '\'';
        return;
      }
      // Text with a NUL or invalid UTF-8 cannot stand in an SQL script as a quoted string, so its
      // bytes go out as hex and are cast back to TEXT.
      out += "CAST(X'";
      append_hex(out, p, n);
      out += "' AS TEXT)";
    }
  }
}

std::string sql_value_literal(sqlite3_value* v) {
  std::string out;
  append_value_literal(out, v);
  return out;
}

// All reads share one transaction, so the schema, rows and counters come from the same state of
// the database even if others write meanwhile. The connection must not be in a transaction
// already, because SQLite does not nest BEGIN.
void sqlite_dump_sql(sqlite3* db, std::ostream& out, const StopToken& stop) {
  if (sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
    dump_fail(db, "Failed to begin read snapshot: ");
  }
  try {
    dump_body(db, out, stop);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) dump_fail(db, "Failed to close read snapshot: ");
  } catch (...) {
    // The result is ignored so that the first error is the one reported; its message was already
    // copied into the exception.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace korvanest::providers::backup_restore
