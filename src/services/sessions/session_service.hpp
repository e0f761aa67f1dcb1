// The sessions service: the registry of working sessions, their binding to a
// connection, their transactions, the statements run in them, the idle
// expiry and the atomic script runner.
//
// A session's transaction runs on a server connection of its own for its
// whole life (a private provider over the connection's pool, or for SQLite a
// second connection to the file), so that only the session's statements run
// inside it: grid edits, other tabs, exports and imports on the same
// connection never join it and never vanish with its rollback. Only an engine
// that offers neither opens the transaction on the shared provider; other
// statements are then refused with TX_001 while it is open.
//
// A statement typed in a session that changes its server session (USE,
// SET, SET NAMES, SET autocommit, a lock, a temporary table, ...) pins the
// session to a server connection of its own for the rest of its life: its
// statements and its transactions run there, and what it set stays with it
// and never reaches another tab. On a pinned session the server's own
// transaction state is the session's (SET autocommit = 0 opens one, an
// implicit commit ends it), read after every statement.
//
// Invariants:
// - A session id occurs at most once in the map; only create inserts, only
//   close and the expiry remove.
// - A session whose state is "active" holds its transaction (tx != null)
//   until commit, rollback, close or a stale-record correction drops it.
// - The pool's session bindings name, per connection, the one session whose
//   transaction is open; changed only under that connection's lock.
// - Lock order: session lock, connection lock, provider access, map mutex.
//   The map mutex is never held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/execute_options.hpp"
#include "domain/query_result.hpp"
#include "services/database/service.hpp"
#include "services/sessions/session.hpp"
#include "support/clock.hpp"

namespace korvanest::services::sessions {

using domain::QueryParamInput;
using domain::QueryResult;

// What the import's cancel command shares with a running script: a flag read
// before every statement and the query id of the statement running now.
struct PinnedRunControl {
  std::atomic<bool> cancel_requested{false};
  std::mutex mutex;
  std::optional<std::string> current_query_id;  // guarded by mutex

  std::optional<std::string> current() {
    std::lock_guard lock(mutex);
    return current_query_id;
  }
};

// Called after each script statement that succeeded: its position (from 1)
// and its affected-row count.
using StatementHook = std::function<void(std::size_t position, std::uint64_t rows)>;

// Hands out a script's statements one by one, none after the last; may
// throw (an AppError fails the script like a refused statement). Called on
// the script's strand, between statements.
using StatementSource = std::function<std::optional<std::string>()>;

class SessionService : public std::enable_shared_from_this<SessionService> {
 public:
  SessionService(std::shared_ptr<database::DatabaseService> database, std::shared_ptr<const Clock> clock = nullptr);

  // --- registry --------------------------------------------------------
  // SESSION_001 when the id exists.
  Session create(const std::string& session_id);
  std::optional<Session> get(const std::string& session_id) const;
  // A tab's statement names its session and the connection it runs on. A
  // session the registry no longer knows (the idle expiry closed it while it
  // held nothing on the server, or it was never made) is made anew under the
  // same id and bound to that connection, so that the tab keeps a session of
  // its own: a typed BEGIN, USE or SET acts there instead of being refused
  // as outside one. Answers whether the session is the tab's on that
  // connection; false for a known session bound elsewhere or not yet bound.
  bool adopt(const std::string& session_id, const std::string& connection_id);
  std::vector<Session> list() const;
  // Cancels the session's running statements (on the server), waits for
  // them, rolls back its open transaction and removes it. SESSION_002 when
  // unknown. Failures of the cancel and the rollback are not reported.
  Task<void> close(std::string session_id);
  // Closes every session idle for longer than the threshold (re-checked
  // under each session's lock, so a session used meanwhile survives);
  // answers how many were closed. One that held an open transaction, or a
  // connection of its own whose session its statements changed (USE, SET),
  // is rolled back and loses its connection but stays, so that its next
  // call is told what was lost (CONN_011) and the one after runs on a fresh
  // connection with the connection's own database and settings.
  Task<std::size_t> cleanup_inactive(std::chrono::seconds threshold);
  // Runs cleanup_inactive every period, the first pass at once, until the
  // service is dropped.
  Task<void> run_cleanup_task(std::chrono::seconds period, std::chrono::seconds threshold);

  // --- binding and transactions ------------------------------------------
  Task<void> set_connection(std::string session_id, std::string connection_id);
  std::optional<std::string> get_connection(const std::string& session_id) const;
  bool is_in_transaction(const std::string& session_id) const;
  // Whether the session's statements on the connection see what a pooled
  // connection does not: it holds an open transaction or a connection of its
  // own (its statements changed the server session), or the expiry left it
  // a notice of what it lost. A read streamed outside the session would then
  // read another place's rows.
  bool holds_own_place(const std::string& session_id, const std::string& connection_id) const;
  // `opening`, when given, is the user's own statement that opens the
  // transaction with its modes (BEGIN ISOLATION LEVEL ..., BEGIN IMMEDIATE,
  // ...): the session's connection runs it in place of a plain BEGIN.
  Task<void> begin_transaction(std::string session_id, std::optional<std::string> opening = std::nullopt);
  Task<void> commit_transaction(std::string session_id);
  // Answers what stays when the server could not undo every change (a
  // table of a non-transactional engine such as MyISAM keeps its changes,
  // or a statement inside the transaction had committed it); none when all
  // was undone.
  Task<std::optional<std::string>> rollback_transaction(std::string session_id);

  // --- statements ---------------------------------------------------------
  // Runs one statement in the session: inside its transaction when one is
  // open, else on the connection. Tracked under a query id (the given one,
  // or a fresh one), so that closing the session cancels it on the server.
  // A BEGIN (with its modes), COMMIT or ROLLBACK typed by the user acts on
  // the session's transaction; COMMIT / ROLLBACK AND CHAIN and RELEASE are
  // refused (VALID_001). SESSION_002 / SESSION_003 before anything runs.
  Task<QueryResult> execute_query(std::string session_id, std::string sql, std::vector<QueryParamInput> params,
                                  bool save_to_history, std::optional<std::string> tab_id,
                                  std::optional<std::string> query_id = std::nullopt);

  // The same with the caller's own options (a query tab's paging, limit and
  // query id); the session id is set from the first argument.
  Task<QueryResult> execute_with_options(std::string session_id, std::string sql, domain::ExecuteOptions options);

  // Where the session's statements run now, for work that reads there
  // without being a statement of the session's (an export of the tab's
  // result): the open transaction's connection (`in_transaction` true), the
  // connection the session keeps for itself, or, with neither, no target of
  // its own (the pool's provider). The work counts as a statement in flight
  // while it runs, so that the idle expiry leaves the session alone and a
  // close waits for it. SESSION_002 / SESSION_003 before the work starts.
  using PlaceWork = std::function<Task<void>(std::optional<database::ExecutionTarget> target, bool in_transaction)>;
  Task<void> run_where_statements_run(std::string session_id, PlaceWork work);

  // The database picker of a tab whose session keeps a connection of its
  // own (its statements changed the session): on MariaDB/MySQL the database
  // is changed there (USE) and the session's current database is answered.
  // Elsewhere nothing runs and none is answered: the tab's database is the
  // connection's, which the page switches.
  Task<std::optional<std::string>> use_database(std::string session_id, std::string database);

  // Runs a script atomically in a private session "import-<uuid>": setup
  // statements, then each statement (cancellable between statements and,
  // where the engine allows, while it runs), then commit; any failure rolls
  // back. The session is always closed. QUERY_002 for a cancel.
  Task<void> run_pinned(std::string connection_id, std::vector<std::string> setup, std::vector<std::string> statements,
                        std::shared_ptr<PinnedRunControl> control, StatementHook hook);
  // The same with the statements read as they run (a dump file split while
  // it is read); `count` is how many the source gives, for the tracker.
  Task<void> run_pinned(std::string connection_id, std::vector<std::string> setup, StatementSource statements,
                        std::uint64_t count, std::shared_ptr<PinnedRunControl> control, StatementHook hook);

  const Clock& clock() const { return *clock_; }

 private:
  struct Transaction;
  // Where a session with a connection of its own runs its statements, as
  // last read after a statement that changed its session: the database
  // (MariaDB/MySQL) and the search path (PostgreSQL).
  struct Place {
    std::optional<std::string> database;
    std::optional<std::string> search_path;
  };
  struct Entry {
    Session session;
    std::shared_ptr<Transaction> tx;   // the open transaction's connection
    std::shared_ptr<Transaction> pin;  // the session's own connection, once its statements changed the session
    std::size_t running = 0;           // statements in flight
    // Set when the expiry closed the session's connection under an open
    // transaction: told to the tab's next call, which fails with it.
    std::optional<std::string> notice;
    std::optional<Place> place;
    // The server closed the session's own connection: its next statement
    // first takes a new one and sets `place` there again.
    bool place_lost = false;
  };
  class Running;

  providers::database::ConnectionPoolManager& pool() const { return database_->pool(); }
  std::optional<Entry> find(const std::string& session_id) const;
  void touch_locked(Entry& entry);
  Task<std::shared_ptr<Transaction>> open_transaction(std::string connection_id, std::optional<std::string> opening);
  // Gives the session a connection of its own unless it has one (or a
  // transaction holds one); without one to give, the statement is refused
  // when the engine shares its only connection (SQLite in memory).
  Task<void> pin(std::string session_id);
  // The session gives back the connection it kept for itself; refused while
  // a transaction is open in the session.
  Task<void> leave_own_connection(const std::string& session_id);
  // After a statement on the pinned connection: the session's transaction
  // state follows the server's.
  // A statement that failed and left no transaction open was rolled back
  // by the server (a deadlock), never committed.
  Task<void> follow_pinned_state(const std::string& session_id, std::shared_ptr<Transaction> pinned,
                                 bool failed = false);
  // After a statement that changed the session on its own connection: the
  // current database (and PostgreSQL's current schema) into the answer.
  // After a statement of a session with a connection of its own failed:
  // when the server closed that connection (or ended the open transaction
  // with the statement), what it held is dropped, the session is out of its
  // transaction, and the error to give the tab says what was lost. None
  // when the session keeps all it had.
  Task<std::optional<AppError>> after_failure(const std::string& session_id, const AppError& failed,
                                              bool was_active);
  Task<void> report_session_place(const std::string& session_id, domain::ports::ParserDialect dialect,
                                  QueryResult& result);
  // Before a statement of a session whose own connection the server
  // closed: a new connection of its own, in the database (and search path)
  // the session had. Fails, nothing run, when no connection can be had
  // (tried again at the next statement) or when the place cannot be set
  // again (said once; the session then runs where the connection does).
  Task<void> restore_place(const std::string& session_id);
  Task<std::optional<std::string>> finish(std::string session_id, bool commit);
  // After a statement of the session: its transaction follows the server's
  // (a procedure that committed, a typed ABORT, an implicit commit, a
  // deadlock's rollback). Answers what the tab is to be told, if anything.
  Task<std::optional<std::string>> follow_server_state(const std::string& session_id,
                                                       std::shared_ptr<Transaction> pinned, bool failed);
  // The session's transaction ended on the server: it lets go of it.
  Task<void> drop_ended(const std::string& session_id, std::shared_ptr<Transaction> tx, bool failed);
  // Steps of close after the session lock (and the queries' cancel). With
  // a notice the session stays, without its connection and transaction,
  // and its next call is told the notice.
  Task<bool> close_locked(std::string session_id, std::optional<std::string> connection_id,
                          std::optional<std::string> notice = std::nullopt);
  // Fails with the notice the expiry left for the session, once.
  void tell_notice(const std::string& session_id);
  Task<QueryResult> run_statement(std::string session_id, std::string sql, domain::ExecuteOptions options);
  // For a script's statement: the session's connection and, inside its
  // transaction, where its statements run; counts the statement in flight
  // until statement_ended. SESSION_002 / SESSION_003 as for a statement.
  // The SQL dialect of the session's connection; None while it has none.
  Task<domain::ports::ParserDialect> session_dialect(const std::string& session_id);
  std::pair<std::string, std::optional<database::ExecutionTarget>> statement_started(const std::string& session_id);
  void statement_ended(const std::string& session_id);
  // run_pinned's statements, in the open transaction.
  Task<void> run_script_statements(const std::string& session_id, const std::string& connection_id,
                                   const StatementSource& statements, std::uint64_t count,
                                   std::shared_ptr<PinnedRunControl> control,
                                   const StatementHook& hook, bool trackable,
                                   std::shared_ptr<domain::ExecutionLogBatch> log);
  void prune_lock(const std::string& session_id);

  std::shared_ptr<database::DatabaseService> database_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_;  // guarded by mutex_
};

}  // namespace korvanest::services::sessions
