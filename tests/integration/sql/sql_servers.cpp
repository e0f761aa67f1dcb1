/*
 * Runs SQL on PostgreSQL, MariaDB and in-memory SQLite behind one Connection interface and returns
 * every result as column names, optional text cells and an affected count. Each run() turns the
 * DbValue parameters into the driver's own bindings, executes, copies the rows out and throws
 * ServerError with the driver's code on failure. PostgreSQL gets its parameters as text, while the
 * other two bind bool, 64-bit signed integers and doubles natively and use value_text for most of
 * the rest. The two server connections take their settings from the env file, which is loaded on
 * first use and then shared. Each connection owns its driver handle from constructor to
 * destructor.
 */
#include "sql_servers.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <variant>

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

namespace korvanest::testing::sql {
namespace {

using korvanest::sql::make_db_value;

// Writes each byte as two lowercase digits, high half first, so 0xA3 becomes "a3". The dashes
// before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
std::string uuid_text(const domain::DbUuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u.bytes[i] >> 4]);
    out.push_back(kHex[u.bytes[i] & 0xF]);
  }
  return out;
}

// 17 significant digits are enough to read any double back unchanged, at the price of longer text:
// 0.1 becomes 0.10000000000000001. A float is widened to double first.
std::string float_text(double d) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", d);
  return buffer;
}

// The value as text, arrays as PostgreSQL array literals; nullopt for null.
std::optional<std::string> value_text(const DbValue& v) {
  // The kind is chosen at compile time for each alternative of the variant, and arrays call back
  // into value_text for their items.
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, domain::DbNull>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, std::uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return float_text(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, domain::DbDecimal> || std::is_same_v<T, domain::DbInterval>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, domain::DbUuid>) {
          return uuid_text(x);
        } else if constexpr (std::is_same_v<T, domain::json>) {
          return x.dump();
        } else if constexpr (std::is_same_v<T, domain::DbArray>) {
          // Items that are not null are always quoted, so the text NULL stays distinct from a null
          // item and commas or braces stay data. The items a"b and null become {"a\"b",NULL}.
          std::string out = "{";
          for (std::size_t i = 0; i < x.items.size(); ++i) {
            if (i > 0) out += ",";
            const auto item = value_text(x.items[i]);
            if (!item) {
              out += "NULL";
              continue;
            }
            out += '"';
            for (const char c : *item) {
              if (c == '"' || c == '\\') out += '\\';
              out += c;
            }
            out += '"';
          }
          return out + "}";
        } else {
          // Other kinds still compile and throw only when such a value is really passed, which
          // happens before the statement is executed.
          throw std::runtime_error("value kind not used by these tests");
        }
      },
      v.value);
}

// ------------------------------------------------------------- PostgreSQL

class PgConnection : public Connection {
 public:
  PgConnection() {
    const std::string host = env_value("KORVANEST_TEST_PG_HOST");
    const std::string port = env_value("KORVANEST_TEST_PG_PORT");
    const std::string user = env_value("KORVANEST_TEST_PG_USER");
    const std::string password = env_value("KORVANEST_TEST_PG_PASSWORD");
    const std::string db = env_value("KORVANEST_TEST_PG_DB");
    const std::string ca = env_value("KORVANEST_TEST_PG_CA_FILE");
    // Keys and values are paired by index and both lists end with nullptr, so an entry added to
    // one needs its partner at the same place in the other. With verify-full, libpq checks the
    // server certificate against the CA file and the host name against the certificate.
    const char* keys[] = {"host",        "port",    "user",    "password", "dbname", "sslmode",
                          "sslrootcert", "options", nullptr};
    const char* values[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(), db.c_str(), "verify-full",
                            ca.c_str(), "-c client_min_messages=warning -c client_encoding=UTF8", nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) {
      // The message belongs to the connection, so it is copied before PQfinish. The handle is
      // released here because a destructor does not run when its constructor throws.
      const std::string message = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw ServerError("PostgreSQL test server not reachable: " + message, "connect");
    }
  }
  ~PgConnection() override { PQfinish(conn_); }

  Result run(const std::string& sql, const std::vector<DbValue>& params) override {
    std::vector<std::optional<std::string>> texts;
    texts.reserve(params.size());
    for (const DbValue& p : params) texts.push_back(value_text(p));
    std::vector<const char*> pointers;
    // The pointers lead into the strings of texts, so they are taken only once that vector is
    // complete, and it must outlive the PQexecParams call. A null pointer is sent as SQL NULL.
    for (const auto& t : texts) pointers.push_back(t ? t->c_str() : nullptr);
    // Without parameter types the server infers them from the statement, and the final 0 asks for
    // results as text. PQexecParams accepts one statement per call.
    PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(pointers.size()), nullptr, pointers.data(),
                                 nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      // These fields point into res, so the error copies them before PQclear. An error raised by
      // libpq itself may carry no SQLSTATE, and the code is then empty.
      const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      ServerError error(PQresultErrorMessage(res), state ? state : "");
      if (const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) error.primary = primary;
      if (const char* position = PQresultErrorField(res, PG_DIAG_STATEMENT_POSITION)) {
        error.position = std::strtoul(position, nullptr, 10);
      }
      PQclear(res);
      throw error;
    }
    Result out;
    for (int c = 0; c < PQnfields(res); ++c) out.columns.emplace_back(PQfname(res, c));
    for (int r = 0; r < PQntuples(res); ++r) {
      Row row;
      for (int c = 0; c < PQnfields(res); ++c) {
        row.push_back(PQgetisnull(res, r, c) ? Cell() : Cell(PQgetvalue(res, r, c)));
      }
      out.rows.push_back(std::move(row));
    }
    const char* affected = PQcmdTuples(res);
    // PQcmdTuples gives an empty string for commands without a row count, such as CREATE TABLE,
    // which is reported as 0. For a SELECT it is the number of rows returned.
    out.affected = affected && *affected ? std::strtoull(affected, nullptr, 10) : 0;
    PQclear(res);
    return out;
  }

 private:
  PGconn* conn_ = nullptr;
};

// ---------------------------------------------------------------- MariaDB

class MariadbConnection : public Connection {
 public:
  MariadbConnection() {
    conn_ = mysql_init(nullptr);
    // These options must be set between mysql_init and mysql_real_connect. Turning off local
    // infile keeps LOAD DATA LOCAL from reading files of the client machine.
    const unsigned int no_local_infile = 0;
    mysql_options(conn_, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
    mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const std::string host = env_value("KORVANEST_TEST_MARIADB_HOST");
    const std::string user = env_value("KORVANEST_TEST_MARIADB_USER");
    const std::string password = env_value("KORVANEST_TEST_MARIADB_PASSWORD");
    const std::string db = env_value("KORVANEST_TEST_MARIADB_DB");
    const auto port = static_cast<unsigned int>(std::stoul(env_value("KORVANEST_TEST_MARIADB_PORT")));
    if (!mysql_real_connect(conn_, host.c_str(), user.c_str(), password.c_str(), db.c_str(), port, nullptr, 0)) {
      const std::string message = mysql_error(conn_);
      mysql_close(conn_);
      throw ServerError("MariaDB test server not reachable: " + message, "connect");
    }
  }
  ~MariadbConnection() override { mysql_close(conn_); }

  Result run(const std::string& sql, const std::vector<DbValue>& params) override {
    // Without values the statement goes over the text protocol, which also accepts commands that
    // the server cannot prepare.
    return params.empty() ? run_text(sql) : run_prepared(sql, params);
  }

 private:
  [[noreturn]] void fail() { throw ServerError(mysql_error(conn_), std::to_string(mysql_errno(conn_))); }

  Result run_text(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) fail();
    Result out;
    MYSQL_RES* res = mysql_store_result(conn_);
    if (!res) {
      // A null result has two meanings: with a field count of 0 the statement returns no rows by
      // nature, otherwise fetching its rows failed.
      if (mysql_field_count(conn_) != 0) fail();
      out.affected = mysql_affected_rows(conn_);
      return out;
    }
    const unsigned int n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned int c = 0; c < n; ++c) out.columns.emplace_back(fields[c].name);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The lengths hold for the current row only, so they are fetched again each time. Building
      // cells from them keeps zero bytes inside a value.
      const unsigned long* lengths = mysql_fetch_lengths(res);
      Row r;
      for (unsigned int c = 0; c < n; ++c) r.push_back(row[c] ? Cell(std::string(row[c], lengths[c])) : Cell());
      out.rows.push_back(std::move(r));
    }
    mysql_free_result(res);
    return out;
  }

  Result run_prepared(const std::string& sql, const std::vector<DbValue>& params) {
    MYSQL_STMT* stmt = mysql_stmt_init(conn_);
    // Closes the statement on every way out, including the exceptions thrown by stmt_fail and
    // value_text.
    struct Closer {
      MYSQL_STMT* s;
      ~Closer() { mysql_stmt_close(s); }
    } closer{stmt};
    // The error text and number are read while the exception is being built, so before Closer
    // releases the statement they come from.
    auto stmt_fail = [&] { throw ServerError(mysql_stmt_error(stmt), std::to_string(mysql_stmt_errno(stmt))); };
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) stmt_fail();

    // The binds hold raw pointers into the four vectors below, which therefore get their full size
    // up front and must neither grow nor go away before mysql_stmt_execute. Each parameter uses
    // the slot of its own index in at most one of them.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<std::string> texts(params.size());
    std::vector<long long> ints(params.size());
    std::vector<double> reals(params.size());
    // Flags are signed char because the elements of a std::vector<bool> have no address to bind.
    std::vector<signed char> flags(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      b = MYSQL_BIND{};
      const DbValue& p = params[i];
      if (p.is_null()) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (const bool* v = p.get_if<bool>()) {
        flags[i] = *v ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &flags[i];
      } else if (const std::int64_t* n = p.get_if<std::int64_t>()) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (const double* d = p.get_if<double>()) {
        reals[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &reals[i];
      } else {
        // Other kinds travel as strings and the server converts them, so a 32-bit 42 is sent as
        // "42". Nulls were handled above.
        texts[i] = value_text(p).value_or("");
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) stmt_fail();
    if (mysql_stmt_execute(stmt) != 0) stmt_fail();

    Result out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    // No metadata means the statement yields no result set, so only the affected count is filled.
    if (!meta) {
      out.affected = mysql_stmt_affected_rows(stmt);
      return out;
    }
    const unsigned int n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned int c = 0; c < n; ++c) out.columns.emplace_back(fields[c].name);
    mysql_free_result(meta);
    std::vector<MYSQL_BIND> results(n);
    std::vector<std::vector<char>> buffers(n, std::vector<char>(65536));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned int c = 0; c < n; ++c) {
      results[c] = MYSQL_BIND{};
      // Asking for strings makes the client library convert numbers and dates, so the cells have
      // the same form as in run_text.
      results[c].buffer_type = MYSQL_TYPE_STRING;
      results[c].buffer = buffers[c].data();
      results[c].buffer_length = buffers[c].size();
      results[c].length = &lengths[c];
      results[c].is_null = &nulls[c];
    }
    // The result buffers are bound once and each fetch overwrites them, which is why the loop
    // below copies every cell into its row.
    if (mysql_stmt_bind_result(stmt, results.data()) != 0 || mysql_stmt_store_result(stmt) != 0) stmt_fail();
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) stmt_fail();
      Row r;
      for (unsigned int c = 0; c < n; ++c) {
        r.push_back(nulls[c] ? Cell() : Cell(std::string(buffers[c].data(), lengths[c])));
      }
      out.rows.push_back(std::move(r));
    }
    return out;
  }

  MYSQL* conn_ = nullptr;
};

// ----------------------------------------------------------------- SQLite

class SqliteConnection : public Connection {
 public:
  SqliteConnection() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      throw ServerError("cannot open SQLite", "open");
    }
  }
  ~SqliteConnection() override { sqlite3_close(db_); }

  Result run(const std::string& sql, const std::vector<DbValue>& params) override {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) fail();
    // Finalizes the statement on every way out. sqlite3_close refuses to close a connection that
    // still has open statements, so the destructor relies on this.
    struct Finalizer {
      sqlite3_stmt* s;
      ~Finalizer() { sqlite3_finalize(s); }
    } finalizer{stmt};
    // SQLite compiles the first statement only; a second one must not hide.
    if (tail && *tail) {
      sqlite3_stmt* rest = nullptr;
      // The tail is compiled but never run. Blanks and comments compile to no statement, so
      // "SELECT 1; -- note" passes, while "SELECT 1; SELECT 2" throws before either one executes.
      sqlite3_prepare_v2(db_, tail, -1, &rest, nullptr);
      const bool more = rest != nullptr;
      sqlite3_finalize(rest);
      if (more) throw ServerError("more than one statement: " + sql, "tail");
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers its parameters from 1.
      const int at = static_cast<int>(i + 1);
      const DbValue& p = params[i];
      int rc = SQLITE_OK;
      if (p.is_null()) {
        rc = sqlite3_bind_null(stmt, at);
      } else if (const bool* v = p.get_if<bool>()) {
        rc = sqlite3_bind_int(stmt, at, *v ? 1 : 0);
      } else if (const std::int64_t* n = p.get_if<std::int64_t>()) {
        rc = sqlite3_bind_int64(stmt, at, *n);
      } else if (const double* d = p.get_if<double>()) {
        rc = sqlite3_bind_double(stmt, at, *d);
      } else if (const domain::DbArray* a = p.get_if<domain::DbArray>()) {
        // SQLite has no array type, so an array is bound as JSON text. Each item that is not null
        // becomes a JSON string, numbers included: 1 and null give ["1",null].
        domain::json items = domain::json::array();
        for (const DbValue& item : a->items) {
          const auto t = value_text(item);
          items.push_back(t ? domain::json(*t) : domain::json(nullptr));
        }
        const std::string text = items.dump();
        // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because text is gone
        // before the statement is stepped.
        rc = sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      } else {
        const std::string text = value_text(p).value_or("");
        rc = sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) fail();
    }
    Result out;
    const int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) out.columns.emplace_back(sqlite3_column_name(stmt, c));
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail();
      Row r;
      for (int c = 0; c < n; ++c) {
        // The type is asked before sqlite3_column_text, since that call may convert the value. The
        // byte count is asked after it, so that it measures the converted text.
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          r.emplace_back();
        } else {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          r.emplace_back(std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
      out.rows.push_back(std::move(r));
    }
    // sqlite3_changes reports the connection's latest INSERT, UPDATE or DELETE, and a SELECT does
    // not reset it. Read the count only after a statement that changes rows.
    out.affected = static_cast<std::uint64_t>(sqlite3_changes(db_));
    return out;
  }

 private:
  // The extended code tells constraint kinds apart: a UNIQUE violation gives 2067 rather than the
  // general 19.
  [[noreturn]] void fail() { throw ServerError(sqlite3_errmsg(db_), std::to_string(sqlite3_extended_errcode(db_))); }

  sqlite3* db_ = nullptr;
};

}  // namespace

const std::map<std::string, std::string>& test_server_env() {
  // The file is read once, on the first call. If the lambda throws, the static stays uninitialised
  // and the next call tries again.
  static const std::map<std::string, std::string> env = [] {
    const char* named = std::getenv("KORVANEST_TEST_ENV");
    // A variable that is set but empty counts as unset.
    const std::string path = named && *named ? named : "/tmp/korvanest-test-servers/env";
    std::ifstream in(path);
    if (!in) {
      throw std::runtime_error("The test servers are not running: no env file at " + path +
                               " (run scripts/test-servers.sh start, or ctest with the test_servers fixture)");
    }
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
      // Only the first '=' splits the line, so "A=b=c" gives the key A and the value "b=c". Lines
      // without one are skipped, a repeated key keeps its last value, and nothing is trimmed or
      // unquoted.
      const auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }();
  return env;
}

// A missing key throws, while a key with an empty value returns the empty string.
std::string env_value(const std::string& key) {
  const auto& env = test_server_env();
  const auto it = env.find(key);
  if (it == env.end()) throw std::runtime_error("The test-server env file has no " + key);
  return it->second;
}

std::unique_ptr<Connection> connect_postgres() { return std::make_unique<PgConnection>(); }
std::unique_ptr<Connection> connect_mariadb() { return std::make_unique<MariadbConnection>(); }
std::unique_ptr<Connection> connect_sqlite() { return std::make_unique<SqliteConnection>(); }

DbValue text(std::string value) { return make_db_value<std::string>(std::move(value)); }

// Keeps the order, because the values are matched to the statement's parameters by position.
std::vector<DbValue> texts(const std::vector<std::string>& values) {
  std::vector<DbValue> out;
  for (const std::string& v : values) out.push_back(text(v));
  return out;
}

}  // namespace korvanest::testing::sql
