// One server connection driven through libpq's asynchronous interface on the
// runtime: connecting, sending a statement and reading its results only ever
// wait on the socket, so a long statement holds no worker thread and other
// tasks (a ping, a cancel) run beside it.
//
// A connection is used by one task at a time (the pool or a transaction slot
// hands it out). A statement that is abandoned half way (its task cancelled,
// a consumer that stopped a stream) leaves the connection broken: it is never
// reused, and closing it first asks the server to cancel what still runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "providers/database/postgres/connect_params.hpp"
#include "providers/database/postgres/pg_params.hpp"
#include "providers/database/postgres/pg_result.hpp"
#include "providers/database/driver/socket_watch.hpp"
#include "support/runtime.hpp"

struct pg_conn;
struct pg_cancel;

namespace korvanest::providers::database::postgres {

using SteadyTime = std::chrono::steady_clock::time_point;

// The out-of-band cancel request of one connection. PQcancel opens its own
// connection and blocks, so send() must run on the blocking pool.
class PgCancelToken {
 public:
  explicit PgCancelToken(pg_cancel* cancel) : cancel_(cancel) {}
  ~PgCancelToken();
  PgCancelToken(const PgCancelToken&) = delete;
  PgCancelToken& operator=(const PgCancelToken&) = delete;
  // True when the request was delivered; otherwise error holds libpq's text.
  bool send(std::string& error) const;

 private:
  pg_cancel* cancel_;
};

struct ExecOutcome {
  PgRows rows;                 // the result that carried rows, if any
  std::uint64_t affected = 0;  // summed over the statement's results
  std::string command_tag;     // of the last command result ("COMMIT", "ROLLBACK", ...)
};

// One statement's answer in a pipeline.
struct PipelineOutcome {
  std::uint64_t affected = 0;
  std::optional<PgError> failure;  // the server refused it, or the connection was lost
  bool skipped = false;            // never run: the server skipped it after an earlier failure
  // From when the server could start on it (queued, and the statement
  // before it answered) to its answer.
  std::chrono::nanoseconds elapsed{0};
};
// The next statement to queue, or none to queue no more.
using PipelineNext = std::function<std::optional<std::string>()>;
using PipelineAnswer = std::function<void(PipelineOutcome&&)>;

class PgConnection {
 public:
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Opens a connection with these options. Fails with PgError: Server for a
  // refusal by the server (authentication: SQLSTATE class 28), Tls, Io
  // (refused, unreachable, timed out at the deadline) or Configuration.
  static Task<std::unique_ptr<PgConnection>> open(const ConnectParams& params, std::optional<SteadyTime> deadline);

  // Runs one statement (extended protocol, one statement per call) and reads
  // all its results. A server error is thrown after the connection is idle
  // again; a lost connection is thrown at once.
  Task<ExecOutcome> execute(std::string_view sql, const PgParams& params = PgParams());
  // execute() in two halves, so that the caller works while the server runs
  // the statement: send_statement sends it, read_outcome reads its answer
  // (throwing as execute does). Nothing else may be sent in between.
  Task<void> send_statement(std::string_view sql, const PgParams& params = PgParams());
  Task<ExecOutcome> read_outcome();
  // Runs statements in libpq's pipeline mode, without a round trip each:
  // queues what `next` gives (a bounded number in flight) while reading the
  // answers, and hands every statement taken exactly one answer, in order.
  // The first failure stops the queueing; the server skips the statements
  // queued after it (answered as skipped). A lost connection answers the
  // first unanswered statement with the loss and the rest as skipped, and
  // leaves the connection broken. Not for COPY, which cannot be queued.
  Task<void> execute_pipelined(const PipelineNext& next, const PipelineAnswer& answer);
  // Runs a "COPY ... FROM STDIN" statement and sends `data` as its rows;
  // the outcome counts the rows the server took. A failure of the data
  // (a value the column refuses) ends the statement with the server's error.
  // Sent as a simple query: statements of the caller's own (no outside
  // text) may come before the COPY in `sql`, sparing their round trips.
  Task<ExecOutcome> copy_in(std::string_view sql, std::string_view data);
  // The same with the rows pulled while the server takes the ones before:
  // `pull` appends rows to its buffer and answers More, End (the rows are
  // complete) or Abort (the COPY is ended with a failure, and the call
  // throws the server's answer to it). What `pull` throws ends the COPY the
  // same way before it is thrown on.
  enum class CopyStep { More, End, Abort };
  using CopyPull = std::function<CopyStep(std::string& buffer)>;
  Task<ExecOutcome> copy_in_stream(std::string_view sql, const CopyPull& pull);

  // While the flag is set, every statement that is not inside an open
  // transaction runs in a read-only session (the setting is applied again
  // if a statement changed it); when the flag is cleared, the setting this
  // connection applied is reset to the server's default.
  void follow_read_only(std::shared_ptr<const std::atomic<bool>> flag);

  // Streaming: start a statement in single-row mode, then read its rows one
  // result per row; next_row() answers null at the end, throws on failure.
  Task<void> start_stream(std::string_view sql, const PgParams& params);
  // start_stream for a statement of the program's own that it runs again
  // and again with other values: prepared once under a name of the
  // program's and kept with the session, so that the server plans it once
  // (a generic plan, where plan_cache_mode asks for one). A reset drops it;
  // it is prepared again the next time. At most kKeptStatements are kept.
  Task<void> start_stream_kept(std::string_view sql, const PgParams& params);
  static constexpr std::size_t kKeptStatements = 4;
  // Statements of the program's own without parameters, sent together in
  // one round trip (the simple protocol): the opening of a transaction with
  // its SET LOCALs, or its ROLLBACK. Like a catalogue read they count as
  // leaving the session unchanged, so nothing that outlasts the transaction
  // belongs here. Throws PgError.
  Task<void> execute_transaction_control(std::string_view sql);
  Task<PgResultPtr> next_row();

  // The columns a statement would return, without running it (an unnamed
  // prepared statement, then its description). Throws PgError.
  Task<PgResultPtr> describe(std::string_view sql);
  // COPY ... TO STDOUT: start_copy_out sends the statement and waits until
  // the data begins (a server error is thrown then, before any row);
  // read_copy_rows appends up to `max_rows` data rows to `buffer`, each
  // ending with its newline, and answers false once the COPY has ended.
  Task<void> start_copy_out(std::string_view sql);
  Task<bool> read_copy_rows(std::string& buffer, std::size_t max_rows);
  // The client's own buffer of one COPY row, freed with it.
  struct CopyRow {
    struct Free {
      void operator()(char* p) const noexcept;
    };
    std::unique_ptr<char, Free> data;
    std::size_t size = 0;
  };
  // A row of at least this many bytes is handed over in the client's own
  // buffer instead of appended: it is not copied once more.
  static constexpr std::size_t kLargeCopyRowBytes = std::size_t{1} << 20;
  // As read_copy_rows; a large row ends the read and comes in `large`,
  // after the rows appended to `buffer`.
  Task<bool> read_copy_rows(std::string& buffer, std::size_t max_rows, CopyRow& large);

  // A parameter the server reported at start-up or later ("DateStyle").
  std::string parameter_status(const char* name) const;
  int backend_pid() const;
  // The TLS protocol and cipher in use; both empty on a plain connection.
  std::pair<std::string, std::string> tls_protocol_and_cipher() const;
  int server_version() const;
  // libpq's PQTRANS_* value.
  int transaction_status() const;
  // A COPY row larger than this leaves the connection out of the pool once
  // it is given back: the client keeps the read buffer it grew for the row.
  static constexpr std::size_t kReusedReadBufferBytes = std::size_t{16} << 20;
  bool oversized() const noexcept { return oversized_; }
  bool broken() const noexcept { return broken_; }
  void mark_broken() noexcept { broken_ = true; }
  // Checks without waiting whether the server closed the connection; false
  // also for a connection that is not idle.
  bool check_alive();
  std::shared_ptr<PgCancelToken> cancel_token() const;

  SteadyTime created_at() const noexcept { return created_at_; }
  SteadyTime idle_since() const noexcept { return idle_since_; }
  void touch() noexcept { idle_since_ = std::chrono::steady_clock::now(); }

  // Whether a statement run here since the last reset may have left state
  // on the session (a setting, a lock, a prepared statement): the pool then
  // resets the connection before it lends it again. Any statement may, for
  // what it calls can change the session where its words do not show it (a
  // function that runs set_config, a trigger, a view over such a function),
  // and the server does not report most settings: only the program's own
  // reads of the server's catalogue leave the session counted as unchanged.
  bool session_changed() const noexcept { return session_changed_ || ran_statements_; }
  // The session is as a fresh connection's (after open or a reset).
  void session_settled() noexcept {
    session_changed_ = false;
    ran_statements_ = false;
  }
  // While the returned guard lives, statements run here are the program's
  // own reads of the catalogue (pg_catalog, information_schema and their
  // built-in functions), which run none of the user's code.
  class CatalogueReads {
   public:
    explicit CatalogueReads(PgConnection& conn) noexcept : conn_(conn), before_(conn.ran_statements_) {}
    ~CatalogueReads() { conn_.ran_statements_ = before_; }
    CatalogueReads(const CatalogueReads&) = delete;
    CatalogueReads& operator=(const CatalogueReads&) = delete;

   private:
    PgConnection& conn_;
    bool before_;
  };
  // Runs DISCARD ALL, which drops what the session set, held or prepared.
  // Throws PgError.
  Task<void> discard_session();

 private:
  struct Private {};

 public:
  PgConnection(Private, asio::any_io_executor executor, pg_conn* conn);

 private:
  Task<void> send(std::string_view sql, const PgParams& params, bool single_row);
  // The simple query protocol: no parameters, one or more statements.
  Task<void> send_simple(std::string_view sql);
  Task<ExecOutcome> run(std::string_view sql, const PgParams& params);
  Task<void> align_read_only();
  Task<void> flush();
  // COPY FROM STDIN: the data in pieces the server takes, then its end (an
  // error text makes the server refuse what was sent).
  Task<void> put_copy_data(std::string_view data);
  Task<void> put_copy_end(const char* error);
  Task<PgResultPtr> next_result();
  // Both read_copy_rows: a large row comes in `large` when it is given.
  Task<bool> read_copy_rows(std::string& buffer, std::size_t max_rows, CopyRow* large);
  // Ends a COPY the statement began (ExecStatusType COPY_IN or COPY_OUT):
  // nothing is sent, what comes is read and dropped.
  Task<void> settle_copy(int status);
  bool ssl_pending() const;

  static void on_notice(void* self, const pg_result* notice);

  pg_conn* conn_;
  driver::SocketWatch socket_;
  bool broken_ = false;
  bool oversized_ = false;
  // The server announced that it closes the connection (FATAL), for
  // example when an administrator terminated the backend.
  bool closing_ = false;
  SteadyTime created_at_;
  SteadyTime idle_since_;
  std::shared_ptr<const std::atomic<bool>> read_only_flag_;
  bool managed_read_only_ = false;  // this connection set the session read-only
  bool session_changed_ = false;
  bool ran_statements_ = false;  // a statement ran since the last reset
  bool transaction_read_only_ = false;  // the open transaction was made read-only
  // start_stream_kept's statements on this session: text -> name.
  std::map<std::string, std::string, std::less<>> kept_;
  std::uint32_t kept_serial_ = 0;
};

}  // namespace korvanest::providers::database::postgres
