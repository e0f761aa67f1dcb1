/*
 * Cuts a script into statements and runs them one after the other, turning a statement's exception
 * into its outcome instead of letting it end the run. The loop works beside a detached coroutine,
 * and they share the id of the running statement and a stop event. The loop sets the id before a
 * statement and clears it afterwards; once the script's signal fires, the coroutine reads that id
 * and cancels its tracker entry. However the loop ends, the stop event is set before the script's
 * own entry is removed.
 */
#include "services/sessions/query_script.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <mutex>

#include "sql/script_cursor.hpp"
#include "services/database/tracked_call.hpp"
#include "services/sessions/session_service.hpp"
#include "services/sessions/typed_transaction.hpp"
#include "support/async_event.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::sessions {
namespace {

namespace sql = korvanest::sql;
using domain::QueryResult;

// The id of the statement running now, for the script's cancel.
struct RunningStatement {
  std::mutex mutex;
  std::optional<std::string> query_id;  // guarded by mutex

  void set(std::optional<std::string> id) {
    std::lock_guard lock(mutex);
    query_id = std::move(id);
  }
  // Returns a copy, so the caller can await a cancel without holding the lock.
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return query_id;
  }
};

// Once the script's entry is cancelled, cancels the entry of the statement
// running at that moment, asking again every 100 ms until the script has
// stopped: the statement may not have registered its entry yet.
Task<void> pass_cancel_on(CancellationSignal signal, AsyncEvent stopped,
                          std::shared_ptr<providers::database::QueryTracker> keep_tracker,
                          std::shared_ptr<RunningStatement> running) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto first = co_await (stopped.async_wait(asio::use_awaitable) || signal.wait());
  // Index 0 is the stop event: the script ended with no cancel to pass on.
  if (first.index() == 0) co_return;
  // The last id whose cancel returned true. It is not asked for again, but a later statement has
  // another id and gets its own cancel.
  std::optional<std::string> reached;
  while (!stopped.is_set()) {
    auto id = running->get();
    if (id && id != reached) {
      try {
        if (co_await keep_tracker->cancel_tracked_query(*id)) reached = id;
      } catch (const std::exception&) {
        // Tried again on the next tick; the script stops before its next statement either way.
      }
    }
    // The wait also ends on the stop event, so the coroutine does not sit out a full tick after
    // the script has ended.
    asio::steady_timer timer(ex, std::chrono::milliseconds(100));
    co_await (stopped.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  }
}

// A coroutine taking everything by value: its frame owns the arguments, so it does not depend on
// the captures of the lambda that starts it.
Task<QueryResult> run_without_session(std::shared_ptr<database::DatabaseService> db, std::string connection_id,
                                      std::string statement, domain::ExecuteOptions options,
                                      CancellationSignal cancelled) {
  co_return co_await db->execute_user_query(std::move(connection_id), std::move(statement), std::move(options),
                                            std::move(cancelled));
}

}  // namespace

std::vector<ScriptStatement> split_query_script(std::string_view script, domain::ports::ParserDialect dialect) {
  std::vector<ScriptStatement> out;
  for (const auto& span : sql::script_statement_spans(script, sql::to_sql_dialect(dialect))) {
    // substr takes a length, not an end position. For "SELECT 1;" begin is 0, text_end 8 and end
    // 9, so the text is the 8 bytes before the semicolon.
    out.push_back({span.begin, span.end, std::string(script.substr(span.begin, span.text_end - span.begin))});
  }
  return out;
}

std::string_view script_statement_status_name(ScriptStatementStatus status) {
  switch (status) {
    case ScriptStatementStatus::Ok: return "ok";
    case ScriptStatementStatus::Failed: return "error";
    case ScriptStatementStatus::Cancelled: return "cancelled";
    case ScriptStatementStatus::NotRun: break;
  }
  // NotRun comes here, as would a value outside the enum.
  return "skipped";
}

Task<ScriptRun> run_query_script(std::shared_ptr<database::DatabaseService> db, std::shared_ptr<SessionService> sessions,
                                 ScriptRequest request, ScriptOutcomeHook hook) {
  const std::string connection_id = request.connection_id;
  auto handle = co_await db->pool().get_connection_provider(connection_id);
  const auto dialect = handle->immediate().sql_dialect();
  if (dialect == domain::ports::ParserDialect::None) {
    throw AppError(ErrorCode::VALID_001, "Scripts run on SQL connections only");
  }
  ScriptRun run;
  // Every outcome exists as NotRun before the first statement runs, so leaving the loop early
  // needs no marking of the rest.
  for (auto& statement : split_query_script(request.script, dialect)) {
    ScriptStatementOutcome outcome;
    outcome.statement = std::move(statement);
    run.statements.push_back(std::move(outcome));
  }
  // A script without statements gets no tracker entry and no hook call.
  if (run.statements.empty()) co_return run;

  // The tab's session, when it is bound to this connection (as for one
  // statement, made anew when it expired holding nothing).
  std::optional<std::string> session_id;
  // When adopt returns false the script runs without a session rather than failing.
  if (sessions && request.options.session_id && sessions->adopt(*request.options.session_id, connection_id)) {
    session_id = *request.options.session_id;
  }

  const std::string script_id = request.options.query_id ? *request.options.query_id : new_uuid_string();
  // Named first: a temporary inside a co_await expression is not safe with GCC 12.
  std::string shown = "-- SQL script: " + std::to_string(run.statements.size()) + " statements";
  domain::SharedText tracked_id = domain::make_shared_text(script_id);
  domain::SharedText tracked_connection = domain::make_shared_text(connection_id);
  domain::SharedText tracked_session = session_id ? domain::make_shared_text(*session_id) : nullptr;
  auto signal = co_await db->tracker().register_tracked_query(std::move(shown), std::move(tracked_id),
                                                              std::move(tracked_connection), tracked_session);
  AsyncEvent stopped;
  auto running = std::make_shared<RunningStatement>();
  // Shares ownership of db while pointing at its tracker, so the service stays alive as long as
  // the detached coroutine holds this pointer.
  std::shared_ptr<providers::database::QueryTracker> tracker(db, &db->tracker());
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, pass_cancel_on(signal, stopped, tracker, running), asio::detached);

  // A catch block cannot contain co_await, so the exception is kept here and rethrown after the
  // awaited unregistering.
  std::exception_ptr unexpected;
  try {
    for (std::size_t i = 0; i < run.statements.size(); ++i) {
      // A cancel that lands between two statements stops here: the next one stays NotRun and the
      // hook is not called for it.
      if (signal.fired()) {
        run.cancelled = true;
        break;
      }
      // The reference stays valid across the awaits because the vector is not resized once the
      // loop has begun.
      ScriptStatementOutcome& outcome = run.statements[i];
      const std::string statement_id = script_id + "#" + std::to_string(i + 1);
      domain::ExecuteOptions options = request.options;
      options.query_id = domain::make_shared_text(statement_id);
      options.user_authored = true;
      options.params.clear();
      options.offset.reset();
      options.table_context.reset();
      options.row_tap.reset();
      // Set before the call, so that a cancel arriving at any point of the statement finds its id.
      running->set(statement_id);
      const auto start = std::chrono::steady_clock::now();
      std::optional<AppError> failure;
      try {
        if (session_id) {
          options.session_id = tracked_session;
          outcome.result = co_await sessions->execute_with_options(*session_id, outcome.statement.text, options);
        } else {
          // Inside the try, so an exception from this check becomes the statement's own outcome.
          refuse_outside_session(outcome.statement.text, dialect);
          // The request may still name a session that adopt turned down.
          options.session_id = nullptr;
          std::function<Task<QueryResult>(CancellationSignal)> work =
              [db, connection_id, text = outcome.statement.text, options](CancellationSignal cancelled) {
                return run_without_session(db, connection_id, text, options, std::move(cancelled));
              };
          outcome.result = co_await database::run_tracked<QueryResult>(*db, statement_id, connection_id, nullptr,
                                                                       outcome.statement.text, std::move(work));
        }
      } catch (const AppError& e) {
        failure = e;
      } catch (const std::exception& e) {
        failure = AppError(ErrorCode::SYS_009, e.what());
      }
      running->set(std::nullopt);
      outcome.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      if (!failure) {
        // A statement that succeeded stays Ok even if the cancel fired meanwhile. With three
        // statements and a cancel during the second, the second is Ok, the third NotRun and the
        // run cancelled; during the third, all are Ok and run.cancelled stays false.
        outcome.status = ScriptStatementStatus::Ok;
      } else if (signal.fired() || failure->has_code(ErrorCode::QUERY_002)) {
        // Whatever the server answered a cancelled statement, the script was cancelled.
        outcome.result.reset();
        outcome.status = ScriptStatementStatus::Cancelled;
        outcome.error = AppError::from_code(ErrorCode::QUERY_002);
      } else {
        outcome.result.reset();
        outcome.status = ScriptStatementStatus::Failed;
        outcome.error = std::move(failure);
      }
      if (hook) hook(i, outcome);
      // Also reached when only this statement was cancelled, through QUERY_002 without the
      // script's signal. continue_on_error has no say here.
      if (outcome.status == ScriptStatementStatus::Cancelled) {
        run.cancelled = true;
        break;
      }
      if (outcome.status == ScriptStatementStatus::Failed && !request.continue_on_error) break;
    }
  } catch (...) {
    unexpected = std::current_exception();
  }
  // Needed on the failure path too: without it the coroutine would go on waiting or polling.
  stopped.set();
  co_await db->tracker().unregister_tracked_query(script_id);
  if (unexpected) std::rethrow_exception(unexpected);
  co_return run;
}

}  // namespace korvanest::services::sessions
