// A script's writes queued on its transaction's connection: the engine
// sends each without waiting for the answer to the one before it, and the
// answers come back in order. Everything execute_on does around a write
// happens here per statement as well (the read-only rule, the log event, the
// column registry after DDL, the liveness probe after a failure).
#include <deque>

#include "domain/ports/statement_pipeline.hpp"
#include "services/database/service.hpp"

namespace korvanest::services::database {
namespace {

namespace ports = domain::ports;

bool is_write_kind(domain::StatementKind kind) {
  return kind == domain::StatementKind::Write || kind == domain::StatementKind::Ddl;
}

const ports::StatementPipelinePort* pipeline_port(const ExecutionTarget& target) {
  if (!target.pinned) return nullptr;
  return dynamic_cast<const ports::StatementPipelinePort*>(target.pinned.get());
}

// What the feed and the answers share while the run lasts.
struct QueuedRun {
  struct Pending {
    std::string statement;
    domain::StatementKind kind;
  };
  std::optional<std::string> start;  // the first statement, until it is fed
  std::deque<Pending> pending;       // fed and not yet answered, in order
  std::optional<std::string> held;
  std::optional<AppError> failure;
};

}  // namespace

bool DatabaseService::can_queue_write(const ExecutionTarget& target, const ExecuteOptions& options,
                                      const domain::ScriptStatementContext* script,
                                      std::string_view statement) const {
  // The connection's facts must be known for the whole run, and allow
  // writes: a refusal goes the ordinary way, with its own message.
  if (!script || !script->known_connection || !script->log_batch || script->known_connection->read_only) return false;
  if (!options.query_id || options.save_to_history || options.isolated_read_only_ms != 0 || !options.params.empty() ||
      options.table_context) {
    return false;
  }
  const auto* port = pipeline_port(target);
  if (!port || !port->can_pipeline(statement)) return false;
  return is_write_kind(target.immediate().classify_statement(statement).kind);
}

Task<DatabaseService::QueuedWrites> DatabaseService::run_queued_writes(
    ExecutionTarget target, std::string id, std::string first, WriteFeed next, ExecuteOptions options,
    std::shared_ptr<const domain::ScriptStatementContext> script, WriteAnswered answered) {
  QueuedWrites out;
  const auto* port = pipeline_port(target);
  if (!port || !script || !script->log_batch) {
    out.held = std::move(first);
    co_return out;
  }
  const DatabaseProvider& immediate = target.immediate();
  auto run = std::make_shared<QueuedRun>();
  run->start = std::move(first);
  auto self = shared_from_this();

  ports::PipelineFeed feed = [run, next = std::move(next), port, &immediate]() -> std::optional<std::string> {
    std::optional<std::string> statement;
    if (run->start) {
      statement = std::move(run->start);
      run->start.reset();
    } else {
      if (run->failure || run->held) return std::nullopt;
      statement = next();
      if (!statement) return std::nullopt;
    }
    const auto kind = immediate.classify_statement(*statement).kind;
    if (!is_write_kind(kind) || !port->can_pipeline(*statement)) {
      run->held = std::move(statement);
      return std::nullopt;
    }
    run->pending.push_back({*statement, kind});
    return statement;
  };
  auto log_batch = script->log_batch;
  ports::PipelineSink sink = [run, self, id, log_batch, tab_id = options.tab_id,
                              answered = std::move(answered)](ports::PipelinedAnswer answer) {
    if (run->pending.empty()) return;
    QueuedRun::Pending done = std::move(run->pending.front());
    run->pending.pop_front();
    ExecutionOutcome outcome;
    if (answer.failure) {
      outcome.failure = answer.failure->what();
      run->failure = std::move(answer.failure);
    } else {
      outcome.count = answer.rows_affected;
      outcome.count_is_affected = true;
    }
    log_batch->add(finished_statement_event(id, done.statement, answer.elapsed, outcome, tab_id));
    if (outcome.failure) return;
    if (done.kind == domain::StatementKind::Ddl) self->registry().invalidate_connection_columns(id);
    if (answered) answered(answer.rows_affected);
  };

  std::optional<AppError> thrown;
  bool queued = false;
  const auto began = std::chrono::steady_clock::now();
  try {
    // A private provider: its access takes no lock, and it is the port's.
    auto access = co_await target.access();
    queued = co_await port->execute_writes_pipelined(*options.query_id, std::move(feed), std::move(sink));
  } catch (const AppError& e) {
    thrown = e;
  } catch (const std::exception& e) {
    thrown = AppError(ErrorCode::SYS_009, e.what());
  }
  if (thrown) {
    // The connection failed before the first statement was answered: that
    // statement failed, as it would have alone.
    const std::string* blamed = !run->pending.empty() ? &run->pending.front().statement
                                                      : (run->start ? &*run->start : nullptr);
    if (blamed) {
      ExecutionOutcome outcome;
      outcome.failure = thrown->what();
      log_batch->add(finished_statement_event(id, *blamed, std::chrono::steady_clock::now() - began, outcome,
                                              options.tab_id));
    }
    run->failure = std::move(thrown);
  } else if (!queued) {
    // Nothing was fed: the statement is handed back untouched.
    out.held = std::move(run->start);
  }
  out.queued = queued || run->failure.has_value();
  if (!out.held) out.held = std::move(run->held);
  if (run->failure) out.failure = co_await probe_liveness_on_error(id, *run->failure);
  co_return out;
}

}  // namespace korvanest::services::database
