// Thin clients over libpq, libmariadb and libsqlite3 for the SQL text tests,
// and the test-server env file. The servers come from scripts/test-servers.sh;
// a missing env file or server is a test failure, never a skip.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql/sql_types.hpp"

struct pg_conn;
struct st_mysql;
struct sqlite3;

namespace korvanest::testing::sql {

using korvanest::sql::DbValue;

// KEY=value lines of the env file named by KORVANEST_TEST_ENV (default
// /tmp/korvanest-test-servers/env). Throws with a clear message when absent.
const std::map<std::string, std::string>& test_server_env();
std::string env_value(const std::string& key);

struct ServerError : std::runtime_error {
  ServerError(std::string message, std::string code) : std::runtime_error(message), code(std::move(code)) {}
  std::string code;  // SQLSTATE on PostgreSQL, the error number on MariaDB, the result code on SQLite
  // PostgreSQL: the primary message alone and the 1-based character position it names (0: none).
  std::string primary;
  std::size_t position = 0;
};

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

struct Result {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::uint64_t affected = 0;
};

// One connection. run() executes a statement with values bound through the
// driver's own parameter interface (no text is ever spliced into the SQL).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result run(const std::string& sql, const std::vector<DbValue>& params = {}) = 0;
  // For statements built in the test itself.
  void exec(const std::string& sql) { run(sql); }
  std::vector<Row> rows(const std::string& sql, const std::vector<DbValue>& params = {}) {
    return run(sql, params).rows;
  }
};

std::unique_ptr<Connection> connect_postgres();
std::unique_ptr<Connection> connect_mariadb();
std::unique_ptr<Connection> connect_sqlite();  // a fresh in-memory database

// Text binding helpers.
DbValue text(std::string value);
std::vector<DbValue> texts(const std::vector<std::string>& values);

}  // namespace korvanest::testing::sql
