// The atomic script runner: all statements in one transaction of a private
// session, or nothing.
//
// A script of thousands of statements runs them one after the other on the
// caller's strand, each straight on the session's connection: nothing is
// handed to another thread per statement. Where the engine can, a run of
// writes is queued on the connection without waiting for each answer (the
// answers, events and hook calls still come one per statement, in order,
// and the first failure stops the script with nothing after it run). The whole script is one entry of
// the query tracker, and each statement runs on the server under that
// entry's id, so a cancel (the import's, or closing the session) reaches the
// statement running at that moment; a watcher repeats the server's cancel
// until the script has stopped, and the flag is read before every
// statement. The connection's stored facts are read once, and the
// statements' log events go to the shell in batches, in their order.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "domain/execution_log_batch.hpp"
#include "services/database/saved_connection_facts.hpp"
#include "services/database/tracked_call.hpp"
#include "services/sessions/session_service.hpp"
#include "support/async_event.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::sessions {
namespace {

// Holds the script's query id in the shared slot while it runs, so that the
// import's cancel command can stop it on the server; clears the slot
// afterwards only when it still holds this id.
class CurrentQuery {
 public:
  CurrentQuery(PinnedRunControl& control, std::string id) : control_(control), id_(std::move(id)) {
    std::lock_guard lock(control_.mutex);
    control_.current_query_id = id_;
  }
  CurrentQuery(const CurrentQuery&) = delete;
  CurrentQuery& operator=(const CurrentQuery&) = delete;
  ~CurrentQuery() {
    std::lock_guard lock(control_.mutex);
    if (control_.current_query_id == id_) control_.current_query_id.reset();
  }

 private:
  PinnedRunControl& control_;
  std::string id_;
};

// Once the script's entry is cancelled, asks the server again every 100 ms
// until the script has stopped: a cancel that came between two statements,
// or before the server had the statement, would otherwise be lost.
Task<void> watch_cancel(CancellationSignal signal, AsyncEvent stopped,
                        std::shared_ptr<providers::database::ConnectionPoolManager> pool, std::string connection_id,
                        std::string query_id) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto first = co_await (stopped.async_wait(asio::use_awaitable) || signal.wait());
  if (first.index() == 0) co_return;
  while (!stopped.is_set()) {
    try {
      co_await database::cancel_on_server(pool, connection_id, query_id);
    } catch (const std::exception&) {
      // The flag stops the script at its next statement either way.
    }
    asio::steady_timer timer(ex, std::chrono::milliseconds(100));
    co_await (stopped.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  }
}

// Counts a script statement in flight in its session while it runs.
class StatementInFlight {
 public:
  StatementInFlight(SessionService& service, const std::string& session_id,
                    void (SessionService::*end)(const std::string&))
      : service_(service), id_(session_id), end_(end) {}
  StatementInFlight(const StatementInFlight&) = delete;
  StatementInFlight& operator=(const StatementInFlight&) = delete;
  ~StatementInFlight() { (service_.*end_)(id_); }

 private:
  SessionService& service_;
  const std::string& id_;
  void (SessionService::*end_)(const std::string&);
};

// Sends a script's log events on a strand of their own, batch after batch
// in their order, so that turning them into the page's messages runs beside
// the statements instead of between two of them.
class LogSender {
 public:
  explicit LogSender(std::shared_ptr<domain::EventEmitter> emitter)
      : emitter_(std::move(emitter)), strand_(asio::make_strand(Runtime::global().executor())) {}

  void send(std::vector<domain::AppEvent> events) {
    if (events.empty()) return;
    asio::post(strand_, [emitter = emitter_, events = std::move(events)]() mutable {
      domain::ExecutionLogBatch::deliver(emitter.get(), std::move(events));
    });
  }

  // Returns once every batch sent so far has been delivered.
  Task<void> drain() { co_await asio::post(strand_, asio::use_awaitable); }

 private:
  std::shared_ptr<domain::EventEmitter> emitter_;
  asio::strand<asio::any_io_executor> strand_;
};

// How many statements' log events wait at most, and for how long, before
// they are sent.
constexpr std::size_t kLogBatch = 256;
constexpr auto kLogDelay = std::chrono::milliseconds(100);

}  // namespace

Task<void> SessionService::run_pinned(std::string connection_id, std::vector<std::string> setup,
                                      std::vector<std::string> statements, std::shared_ptr<PinnedRunControl> control,
                                      StatementHook hook) {
  const std::uint64_t count = statements.size();
  auto held = std::make_shared<std::vector<std::string>>(std::move(statements));
  StatementSource source = [held, next = std::size_t{0}]() mutable -> std::optional<std::string> {
    if (next >= held->size()) return std::nullopt;
    return std::move((*held)[next++]);
  };
  co_await run_pinned(std::move(connection_id), std::move(setup), std::move(source), count, std::move(control),
                      std::move(hook));
}

Task<void> SessionService::run_pinned(std::string connection_id, std::vector<std::string> setup,
                                      StatementSource statements, std::uint64_t count,
                                      std::shared_ptr<PinnedRunControl> control, StatementHook hook) {
  if (!control) control = std::make_shared<PinnedRunControl>();
  bool trackable = false;
  try {
    auto handle = co_await pool().get_connection_provider(connection_id);
    trackable = handle->immediate().supports_pinned_script_session();
  } catch (const std::exception&) {
    // Reported by the binding below.
  }
  const std::string session_id = "import-" + new_uuid_string();
  create(session_id);

  auto log = std::make_shared<domain::ExecutionLogBatch>();
  std::optional<AppError> failure;
  try {
    co_await set_connection(session_id, connection_id);
    co_await begin_transaction(session_id);
    for (const std::string& statement : setup) {
      domain::ExecuteOptions options;
      options.session_id = domain::make_shared_text(session_id);
      options.user_authored = true;
      options.query_id = domain::make_shared_text(new_uuid_string());
      try {
        co_await run_statement(session_id, statement, std::move(options));
      } catch (const AppError& e) {
        throw AppError(e).with_context("import_phase", "setup");
      }
    }
    if (count > 0) {
      co_await run_script_statements(session_id, connection_id, statements, count, control, hook, trackable, log);
    }
    co_await commit_transaction(session_id);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::SYS_009, e.what());
  }
  log->flush(database_->event_emitter().get());
  if (failure) {
    try {
      co_await rollback_transaction(session_id);
    } catch (const std::exception&) {
      // The close below ends whatever is left.
    }
  }
  try {
    co_await close(session_id);
  } catch (const std::exception&) {
  }
  if (failure) throw *failure;
}

Task<void> SessionService::run_script_statements(const std::string& session_id, const std::string& connection_id,
                                                 const StatementSource& statements, std::uint64_t count,
                                                 std::shared_ptr<PinnedRunControl> control, const StatementHook& hook,
                                                 bool trackable,
                                                 std::shared_ptr<domain::ExecutionLogBatch> log) {
  // The connection's read-only flag and name, once for the script.
  std::shared_ptr<const domain::KnownConnectionFacts> known;
  {
    auto read = [db = database_, connection_id] {
      return database::read_saved_connection_facts(db->store(), connection_id);
    };
    std::optional<database::SavedConnectionFacts> facts;
    try {
      facts = co_await run_blocking(std::move(read));
    } catch (const std::exception&) {
      // Unreadable here: each statement reads it and reports the failure.
    }
    if (facts) known = std::make_shared<const domain::KnownConnectionFacts>(
                   domain::KnownConnectionFacts{facts->name, facts->read_only});
  }
  auto script = std::make_shared<const domain::ScriptStatementContext>(domain::ScriptStatementContext{known, log});

  const std::string query_id = new_uuid_string();
  auto shared_query_id = domain::make_shared_text(query_id);
  auto shared_session_id = domain::make_shared_text(session_id);
  // Named first: a temporary inside a co_await expression is not safe with GCC 12.
  std::string shown = "-- SQL script: " + std::to_string(count) + " statements";
  domain::SharedText tracked_connection = domain::make_shared_text(connection_id);
  auto signal = co_await database_->tracker().register_tracked_query(std::move(shown), shared_query_id,
                                                                     std::move(tracked_connection), shared_session_id,
                                                                     providers::database::TrackedKind::Import);
  AsyncEvent stopped;
  std::optional<CurrentQuery> current;
  if (trackable) current.emplace(*control, query_id);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watch_cancel(signal, stopped, database_->pool_ptr(), connection_id, query_id),
                 asio::detached);
  LogSender sender(database_->event_emitter());
  auto last_flush = std::chrono::steady_clock::now();

  std::exception_ptr error;
  try {
    auto cancelled = [&] { return control->cancel_requested.load() || signal.fired(); };
    std::size_t position = 0;  // statements that succeeded
    auto statement_done = [&](std::uint64_t rows) {
      ++position;
      if (hook) hook(position, rows);
      const auto now = std::chrono::steady_clock::now();
      if (log->size() >= kLogBatch || now - last_flush >= kLogDelay) {
        sender.send(log->take());
        last_flush = now;
      }
    };
    // A statement taken from the source but not run yet.
    std::optional<std::string> held;
    bool queue_writes = trackable;
    for (;;) {
      if (cancelled()) throw AppError::from_code(ErrorCode::QUERY_002);
      std::optional<std::string> statement;
      if (held) {
        statement.swap(held);
      } else {
        statement = statements();
      }
      if (!statement) break;
      auto started = statement_started(session_id);
      const std::string& connection = started.first;
      std::optional<database::ExecutionTarget>& target = started.second;
      StatementInFlight in_flight(*this, session_id, &SessionService::statement_ended);
      domain::ExecuteOptions options;
      options.session_id = shared_session_id;
      options.user_authored = true;
      options.query_id = shared_query_id;
      options.tracked = trackable;

      if (queue_writes && target && database_->can_queue_write(*target, options, script.get(), *statement)) {
        // This write and the writes after it go out without waiting for
        // each answer; the first statement that is not one comes back.
        std::exception_ptr source_error;
        std::exception_ptr hook_error;
        database::DatabaseService::WriteFeed next = [&]() -> std::optional<std::string> {
          if (source_error || hook_error || cancelled()) return std::nullopt;
          try {
            return statements();
          } catch (...) {
            source_error = std::current_exception();
            return std::nullopt;
          }
        };
        database::DatabaseService::WriteAnswered answered = [&](std::uint64_t rows) {
          if (hook_error) return;
          try {
            statement_done(rows);
          } catch (...) {
            hook_error = std::current_exception();
          }
        };
        auto run = co_await database_->run_queued_writes(*target, connection, std::move(*statement), std::move(next),
                                                         std::move(options), script, std::move(answered));
        if (!run.queued) {
          // Nothing ran: the statement goes the ordinary way.
          queue_writes = false;
          held = std::move(run.held);
          continue;
        }
        // Whatever the server answered a cancelled statement, the script was cancelled.
        if (cancelled()) throw AppError::from_code(ErrorCode::QUERY_002);
        if (hook_error) std::rethrow_exception(hook_error);
        if (run.failure) throw *run.failure;
        if (source_error) std::rethrow_exception(source_error);
        held = std::move(run.held);
        continue;
      }

      QueryResult result;
      std::optional<AppError> refused;
      try {
        if (target) {
          result = co_await database_->execute_on(std::move(*target), connection, std::move(*statement),
                                                  std::move(options), std::nullopt, script);
        } else {
          result = co_await database_->execute_user_query(connection, std::move(*statement), std::move(options));
        }
      } catch (const AppError& e) {
        refused = e;
      }
      // Whatever the server answered a cancelled statement, the script was cancelled.
      if (cancelled()) throw AppError::from_code(ErrorCode::QUERY_002);
      if (refused) throw *refused;
      statement_done(result.total_rows);
    }
  } catch (...) {
    error = std::current_exception();
  }
  stopped.set();
  current.reset();
  co_await database_->tracker().unregister_tracked_query(query_id);
  sender.send(log->take());
  co_await sender.drain();
  if (error) std::rethrow_exception(error);
}

}  // namespace korvanest::services::sessions
