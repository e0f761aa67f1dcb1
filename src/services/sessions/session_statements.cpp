// Statements run in a session: a typed BEGIN, COMMIT or ROLLBACK acts on its
// transaction, any other runs where the session's statements run, tracked.
#include "services/sessions/session_service.hpp"

#include "sql/session_state.hpp"
#include "sql/implicit_commit.hpp"
#include "services/database/read_only_guard.hpp"
#include "services/database/tracked_call.hpp"
#include "services/sessions/session_internal.hpp"
#include "services/sessions/typed_transaction.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::sessions {

namespace {

// One statement where the session runs it: inside its transaction when one
// is open, else on the connection like any tab's statement.
Task<QueryResult> run_in_session(std::shared_ptr<database::DatabaseService> db, std::optional<ExecutionTarget> target,
                                 std::string connection_id, std::string sql, domain::ExecuteOptions options,
                                 CancellationSignal cancelled) {
  if (target) {
    co_return co_await db->execute_on(std::move(*target), std::move(connection_id), std::move(sql),
                                      std::move(options), std::move(cancelled));
  }
  co_return co_await db->execute_user_query(std::move(connection_id), std::move(sql), std::move(options),
                                            std::move(cancelled));
}

QueryResult transaction_control_result() {
  QueryResult result;
  result.kind = domain::StatementKind::Tcl;
  return result;
}

std::string chained_end_message() {
  return "AND CHAIN and RELEASE are not supported in a query tab: end the transaction with a plain COMMIT or "
         "ROLLBACK, then begin the next one";
}

}  // namespace

// Counts a statement in flight for as long as it runs, so that the expiry
// never takes a session out from under it.
class SessionService::Running {
 public:
  Running(SessionService& service, std::string id) : service_(service), id_(std::move(id)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    std::lock_guard lock(service_.mutex_);
    auto it = service_.sessions_.find(id_);
    if (it != service_.sessions_.end() && it->second.running > 0) --it->second.running;
  }

 private:
  SessionService& service_;
  std::string id_;
};

Task<QueryResult> SessionService::execute_query(std::string session_id, std::string sql,
                                                std::vector<QueryParamInput> params, bool save_to_history,
                                                std::optional<std::string> tab_id,
                                                std::optional<std::string> query_id) {
  domain::ExecuteOptions options;
  options.user_authored = true;
  options.save_to_history = save_to_history;
  options.tab_id = std::move(tab_id);
  options.params = std::move(params);
  options.tracked = query_id.has_value();
  if (query_id) options.query_id = domain::make_shared_text(*query_id);
  co_return co_await execute_with_options(std::move(session_id), std::move(sql), std::move(options));
}

Task<QueryResult> SessionService::execute_with_options(std::string session_id, std::string sql,
                                                       domain::ExecuteOptions options) {
  tell_notice(session_id);
  co_await restore_place(session_id);
  // Awaited on its own line: GCC 12 mishandles a co_await in a switch
  // condition (the coroutine never resumes).
  const domain::ports::ParserDialect dialect = co_await session_dialect(session_id);
  const TypedTransaction typed = typed_transaction_control(sql, dialect);
  switch (typed) {
    case TypedTransaction::Begin:
      co_await begin_transaction(session_id);
      co_return transaction_control_result();
    case TypedTransaction::BeginWithModes:
      // READ WRITE would open a writing transaction over a read-only
      // connection's default: refused as a write is.
      if (korvanest::sql::lifts_read_only(sql, dialect)) {
        if (auto entry = find(session_id); entry && entry->session.connection_id) {
          co_await database::refuse_when_read_only(*database_, *entry->session.connection_id,
                                                   std::string(database::kReadWriteRefusal));
        }
      }
      co_await begin_transaction(session_id, sql);
      co_return transaction_control_result();
    case TypedTransaction::ChainedEnd:
      throw AppError(ErrorCode::VALID_001, chained_end_message());
    case TypedTransaction::TwoPhase:
      throw AppError(ErrorCode::VALID_001, two_phase_message());
    case TypedTransaction::Commit:
      co_await commit_transaction(session_id);
      co_return transaction_control_result();
    case TypedTransaction::Rollback: {
      auto kept = co_await rollback_transaction(session_id);
      QueryResult result = transaction_control_result();
      if (kept) {
        result.warnings.push_back(*kept);
        result.kept = std::move(kept);
      }
      co_return result;
    }
    case TypedTransaction::None:
      break;
  }
  // MySQL commits the open transaction before DDL and the like: run inside
  // it, the statement would silently keep what a later ROLLBACK is meant to
  // take back. Refused while the transaction is open, before anything is sent.
  if (dialect == domain::ports::ParserDialect::Mysql &&
      korvanest::sql::causes_implicit_commit(sql, korvanest::sql::SqlDialect::Mysql)) {
    if (auto entry = find(session_id); entry && entry->tx) {
      throw AppError(ErrorCode::VALID_001,
                     "This statement makes MariaDB/MySQL commit the open transaction before it runs, so a later "
                     "ROLLBACK could not take back the statements before it. Commit or roll back the transaction "
                     "first, then run it.");
    }
  }
  const bool changes_session = korvanest::sql::changes_session_state(sql, dialect);
  if (changes_session) co_await pin(session_id);
  options.session_id = domain::make_shared_text(session_id);
  if (!options.query_id) options.query_id = domain::make_shared_text(new_uuid_string());
  QueryResult result = co_await run_statement(session_id, std::move(sql), std::move(options));
  if (changes_session) co_await report_session_place(session_id, dialect, result);
  co_return result;
}

Task<domain::ports::ParserDialect> SessionService::session_dialect(const std::string& session_id) {
  auto entry = find(session_id);
  // Unknown or unbound: the statement is refused further on.
  if (!entry || !entry->session.connection_id) co_return domain::ports::ParserDialect::None;
  auto handle = co_await pool().get_connection_provider(*entry->session.connection_id);
  co_return handle->immediate().sql_dialect();
}

std::pair<std::string, std::optional<ExecutionTarget>> SessionService::statement_started(
    const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
  if (!it->second.session.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
  std::optional<ExecutionTarget> target;
  if (it->second.tx) target = it->second.tx->target();
  ++it->second.running;
  return {*it->second.session.connection_id, std::move(target)};
}

void SessionService::statement_ended(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  if (it->second.running > 0) --it->second.running;
  touch_locked(it->second);
}

Task<void> SessionService::run_where_statements_run(std::string session_id, PlaceWork work) {
  co_await restore_place(session_id);
  std::optional<ExecutionTarget> target;
  bool in_transaction = false;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
    if (!it->second.session.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
    if (it->second.tx) {
      target = it->second.tx->target();
      in_transaction = true;
    } else if (it->second.pin) {
      target = it->second.pin->target();
    }
    ++it->second.running;
  }
  Running running(*this, session_id);
  co_await work(std::move(target), in_transaction);
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) touch_locked(it->second);
}

Task<QueryResult> SessionService::run_statement(std::string session_id, std::string sql,
                                                domain::ExecuteOptions options) {
  std::string connection_id;
  std::optional<ExecutionTarget> target;
  std::shared_ptr<Transaction> pinned;
  bool was_active = false;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
    if (!it->second.session.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
    connection_id = *it->second.session.connection_id;
    if (it->second.tx) {
      target = it->second.tx->target();
    } else if (it->second.pin) {
      target = it->second.pin->target();
    }
    if (it->second.pin && (!it->second.tx || it->second.tx == it->second.pin)) pinned = it->second.pin;
    was_active = it->second.session.transaction_state == TransactionState::Active;
    ++it->second.running;
  }
  Running running(*this, session_id);
  const std::string query_id = *options.query_id;
  std::function<Task<QueryResult>(CancellationSignal)> work = [db = database_, target, connection_id, sql,
                                                               options](CancellationSignal cancelled) {
    return run_in_session(db, target, connection_id, sql, options, std::move(cancelled));
  };
  auto session_text = domain::make_shared_text(session_id);
  std::optional<QueryResult> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await database::run_tracked<QueryResult>(*database_, query_id, connection_id, session_text, sql,
                                                          std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && target && (was_active || pinned)) {
    // The session's own connection (or its transaction's) may have closed
    // under the statement (killed, timed out): what it held is gone, rolled
    // back by the server. The tab is told so, and its next statement starts
    // on a fresh connection.
    AppError failed(ErrorCode::SYS_009, "The statement failed");
    try {
      std::rethrow_exception(failure);
    } catch (const AppError& e) {
      failed = e;
    } catch (const std::exception& e) {
      failed = AppError(ErrorCode::SYS_009, e.what());
    }
    if (auto told = co_await after_failure(session_id, failed, was_active)) failure = std::make_exception_ptr(*told);
  }
  // Failed or not, the statement may have opened or ended the server's
  // transaction (an implicit commit, SET autocommit, a procedure's COMMIT).
  const auto told = co_await follow_server_state(session_id, pinned, failure != nullptr);
  if (failure) {
    if (told) {
      try {
        std::rethrow_exception(failure);
      } catch (const AppError& e) {
        failure = std::make_exception_ptr(AppError::with_raw_code(e.code(), e.message() + ". " + *told));
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  QueryResult result = std::move(*outcome);
  if (told) result.warnings.push_back(*told);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    // Closed while the statement ran: inside its transaction the close
    // rolled the statement back; outside one its effect stands.
    if (target) throw AppError::from_code(ErrorCode::SESSION_002);
    co_return result;
  }
  touch_locked(it->second);
  co_return result;
}

}  // namespace korvanest::services::sessions
