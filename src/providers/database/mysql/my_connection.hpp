// One MariaDB/MySQL server connection driven through Connector/C's
// non-blocking calls (MYSQL_OPT_NONBLOCK, *_start/*_cont) with the socket
// waited on by the runtime: a long statement holds no worker thread, and a
// ping, a cancel or a disconnect run beside it on other connections.
//
// A connection is used by one task at a time (the pool or a transaction slot
// hands it out). An exchange abandoned half way (its task cancelled, a stream
// whose consumer stopped) leaves the connection broken: it is closed, never
// reused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/db_value.hpp"
#include "domain/provider_config.hpp"
#include "providers/database/driver/socket_watch.hpp"
#include "support/runtime.hpp"

struct st_mysql;
struct st_mysql_res;
struct st_mysql_stmt;
struct st_mysql_field;
struct st_mysql_bind;

namespace korvanest::providers::database::mysql {

using SteadyTime = std::chrono::steady_clock::time_point;

// A failure of the client: a server error (with its number and SQLSTATE),
// or a client-side one (connection lost, TLS, time-out, ...).
class MyError : public std::exception {
 public:
  enum class Kind { Server, Io, Tls, PoolTimeout, PoolClosed, Other };
  MyError(Kind kind, std::string text, unsigned number = 0, std::string sqlstate = {})
      : kind_(kind), text_(std::move(text)), number_(number), sqlstate_(std::move(sqlstate)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  unsigned number() const noexcept { return number_; }
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Kind kind_;
  std::string text_;
  unsigned number_;
  std::string sqlstate_;
};

// Whether a failed connection attempt got a definite answer at the
// network's level: the host name did not resolve, or the address refused
// the connection or could not be reached (not a time-out).
bool nothing_listens(const MyError& e);

// What a connection is opened with (read from the connection URL).
struct MyConnectParams {
  std::string host = "localhost";
  unsigned port = 3306;
  std::string user = "root";
  std::optional<std::string> password;
  std::optional<std::string> database;
  domain::TlsMode tls_mode = domain::TlsMode::Prefer;
  std::optional<std::string> ssl_ca;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  // Secret: the pass phrase of an encrypted client key, handed to the
  // client's TLS layer only.
  std::optional<std::string> ssl_key_passphrase;
  // Statements run on every new connection.
  std::vector<std::string> session_setup;
  // The saved connection's read-only switch, shared by every connection of
  // the pool: a connection opens with it and follows it before each
  // statement (none: always read-write).
  std::shared_ptr<const std::atomic<bool>> read_only;
};

// One result column as the server described it.
struct MyField {
  std::string name;
  std::optional<std::string> source_column;  // org_name, when org_table names a table
  std::string type_name;  // "VARCHAR", "BIGINT UNSIGNED", "JSON", ...
  int type = 0;           // enum_field_types
  unsigned flags = 0;
  unsigned charset = 0;
  unsigned long length = 0;
  unsigned decimals = 0;
};

// One row: a view per cell, none for NULL. Valid until the next row is read.
using MyRow = std::vector<std::optional<std::string_view>>;

// All rows of a result, owned.
struct MyRows {
  std::vector<MyField> fields;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t affected = 0;
  // The server's line about a statement without rows, when it sends one
  // ("Rows matched: 1  Changed: 0  Warnings: 0", "Records: 3  Duplicates: 0
  // Warnings: 0").
  std::optional<std::string> info;
  // A ROLLBACK the server could not carry out in full (warning 1196): set
  // by the provider, never by the connection.
  bool kept_changes = false;
  // The result sets after the first that a CALL answered, in order (the
  // closing status is none of them).
  std::vector<MyRows> more;
};

// A parameter bound for a prepared statement (storage kept alive here).
struct MyParam {
  int type = 0;  // enum_field_types
  bool is_unsigned = false;
  bool is_null = false;
  std::string bytes;  // value bytes (numbers in native layout, MYSQL_TIME, text)
};
using MyParams = std::vector<MyParam>;

class MyConnection {
 public:
  ~MyConnection();
  MyConnection(const MyConnection&) = delete;
  MyConnection& operator=(const MyConnection&) = delete;

  // Opens a connection: utf8mb4, time zone +00:00, found rows counted as
  // affected, no multi-statements, no LOCAL INFILE. Throws MyError (Server
  // for a refusal, Tls, Io for refused/unreachable/time-out).
  static Task<std::unique_ptr<MyConnection>> open(const MyConnectParams& params, std::optional<SteadyTime> deadline);

  // Text protocol: one statement, all rows read. Throws MyError.
  Task<MyRows> query(std::string_view sql);
  // Prepared statement with bound parameters, all rows read.
  Task<MyRows> execute(std::string_view sql, const MyParams& params);
  // The same for a read of the server's own catalogue (information_schema),
  // which runs nothing of the user's: it leaves the session as it was.
  Task<MyRows> read_catalogue(std::string_view sql, const MyParams& params);

  // Streaming: start a statement (text protocol without params, prepared
  // with them), then read rows one by one; next_row() answers null at the
  // end and throws on failure.
  Task<void> start_stream(std::string_view sql, const MyParams& params, bool prepared);
  const std::vector<MyField>& stream_fields() const noexcept { return stream_fields_; }
  // Rows affected by the last statement that returned no rows.
  std::uint64_t last_affected() const noexcept { return last_affected_; }
  Task<const MyRow*> next_row();
  // Reads up to `max` rows of the stream, handing each to `take` (its cells
  // are valid during the call). Answers false once the stream has ended
  // (fewer rows may have been taken), true when `max` rows were taken;
  // throws on failure.
  Task<bool> read_rows(std::size_t max, const std::function<void(const MyRow&)>& take);

  // Array binding: one prepared statement run for many rows a round trip.
  // Whether the server takes it (MariaDB 10.2 and later; MySQL does not).
  bool bulk_supported() const;
  // A statement prepared for execute_bulk; close_statement ends it.
  Task<st_mysql_stmt*> prepare(std::string_view sql);
  static std::size_t param_count(st_mysql_stmt* stmt);
  // Runs `stmt` once for each of `rows` rows of `columns` parameters, row
  // after row in `params`, in one request. Every parameter of a column has
  // that column's type and sign (a NULL any). start_bulk answers once the
  // request is sent (the parameters may then change), finish_bulk once the
  // server has answered, with the rows affected; the connection takes
  // nothing else between the two, and is broken if finish_bulk never runs.
  Task<void> start_bulk(st_mysql_stmt* stmt, const MyParam* params, std::size_t columns, std::size_t rows);
  Task<std::uint64_t> finish_bulk();
  bool bulk_pending() const noexcept;
  Task<void> close_statement(st_mysql_stmt* stmt);

  // A round trip; false on any failure.
  Task<bool> ping();

  std::uint64_t thread_id() const;
  std::string server_version() const;
  // The cipher in use, empty for a plain connection.
  std::string tls_cipher() const;
  // The TLS protocol version in use ("TLSv1.3"), empty for a plain connection.
  std::string tls_version() const;
  // Without waiting: false when the server has closed the connection or
  // it holds unread data (a connection out of step).
  bool check_alive() const;
  int socket_fd() const;
  bool broken() const noexcept { return broken_; }
  void mark_broken() noexcept { broken_ = true; }
  bool streaming() const noexcept { return stream_res_ != nullptr || stream_stmt_ != nullptr; }
  SteadyTime created_at() const noexcept { return created_at_; }
  SteadyTime idle_since() const noexcept { return idle_since_; }
  void touch() noexcept { idle_since_ = std::chrono::steady_clock::now(); }
  // The server session was reset (mysql_reset_connection): the read-only
  // setting it had is gone and is set again before the next statement.
  void forget_session_read_only() noexcept { session_read_only_ = false; }

  // Whether the server says the session is inside a transaction (its
  // status flag, as @@in_transaction): not with autocommit off before the
  // next statement opens one, nor after the server closed the connection.
  bool in_transaction() const;
  // Whether the server closed the connection under the last exchange.
  bool lost() const;
  // Whether autocommit is off in the server session (a pooled connection
  // must not go back so).
  bool autocommit_off() const;
  // A statement inside the transaction committed it (a procedure's
  // COMMIT), seen by the caller: told once by take_transaction_restart().
  void note_commit_inside() noexcept { committed_inside_ = true; }
  // Whether a statement committed the transaction since the last call:
  // what came before that commit stays whatever follows. Answers once.
  bool take_transaction_restart() noexcept;
  // Warnings of the last statement.
  unsigned warning_count() const;
  // Whether a statement run here since the last reset may have left state
  // on the session (USE, SET NAMES, a variable, a lock, a temporary table):
  // what the server's session tracking said, or the statement's words where
  // the server says nothing (the end of a prepared statement's rows).
  bool session_changed() const noexcept { return session_changed_; }
  // Back to a fresh connection's session: the server's reset (which drops
  // variables, temporary tables, locks, prepared statements and any open
  // transaction), then the connection's own character set, time zone,
  // setup statements and database. Without a database of its own a USE
  // cannot be undone: MyError (the pool then closes the connection).
  Task<void> reset_session(const MyConnectParams& params);
  // The session's sql_select_limit (2^64-1 unless it was set), the cap the
  // server puts on what a top-level SELECT without LIMIT returns. Read once,
  // and again only after a statement that may have changed the session.
  Task<std::uint64_t> select_limit();

 private:
  struct Private {};

 public:
  MyConnection(Private, asio::any_io_executor executor, st_mysql* conn);

 private:
  static Task<std::unique_ptr<MyConnection>> open_once(const MyConnectParams& params,
                                                       std::optional<SteadyTime> deadline);
  // Drives one non-blocking call until it completes.
  template <class Cont>
  Task<void> drive(int status, Cont&& cont);
  Task<void> wait_for(int status, int& ready);
  MyError last_error() const;
  MyError stmt_error(st_mysql_stmt* stmt) const;
  Task<void> close_stmt(st_mysql_stmt* stmt);
  Task<st_mysql_stmt*> prepare_and_run(std::string_view sql, const MyParams& params);
  void bind_stream_results(st_mysql_stmt* stmt);
  Task<void> finish_stream();
  // After each answer of the server: the session-state flag it sets when a
  // statement changed the session (a variable, a setting, a temporary
  // table, the database, also inside functions and procedures).
  void note_server_status();
  // Asks the server to track the session's state (servers without session
  // tracking go on without it).
  Task<void> start_tracking();
  // Brings the session in line with the read-only switch before a
  // statement. Outside a transaction the session's default changes; a
  // read-write transaction open when the switch went on can only be ended:
  // any other statement is refused.
  Task<void> follow_read_only(std::string_view sql);
  // Marks the session changed (and the known select limit gone) when `sql`
  // may change it.
  void note_session_change(std::string_view sql);

  struct BulkRequest;

  st_mysql* conn_;
  driver::SocketWatch socket_;
  std::unique_ptr<BulkRequest> bulk_;
  bool broken_ = false;
  bool session_changed_ = false;
  std::optional<std::uint64_t> select_limit_;
  bool committed_inside_ = false;
  std::shared_ptr<const std::atomic<bool>> read_only_flag_;
  bool session_read_only_ = false;  // what the server session was last set to
  bool aligning_ = false;
  SteadyTime created_at_;
  SteadyTime idle_since_;

  // The open stream, if any.
  st_mysql_res* stream_res_ = nullptr;
  st_mysql_stmt* stream_stmt_ = nullptr;
  bool stream_tls_ = false;  // the stream's connection is encrypted
  std::vector<MyField> stream_fields_;
  std::uint64_t last_affected_ = 0;
  MyRow current_;
  std::vector<std::string> cell_buffers_;
  std::vector<unsigned long> cell_lengths_;
  std::vector<char> cell_nulls_;
  std::vector<char> cell_errors_;
  std::unique_ptr<st_mysql_bind[]> result_binds_;
};

// The server's type name of a column ("INT UNSIGNED", "VARBINARY", ...).
std::string field_type_name(int type, unsigned flags, unsigned charset);

}  // namespace korvanest::providers::database::mysql
