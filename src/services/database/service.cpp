#include "services/database/service.hpp"

#include <tuple>

#include "providers/database/driver/result_rows.hpp"
#include "providers/database/liveness_probe/liveness_probe.hpp"
#include "support/statement_secrets.hpp"
#include "sql/auto_limit_wrap.hpp"
#include "sql/session_state.hpp"
#include "sql/sql_classifier.hpp"
#include "repositories/store/user_settings.hpp"
#include "services/database/limit_rules.hpp"
#include "services/database/open_table_stream.hpp"
#include "services/database/read_only_guard.hpp"
#include "services/database/result_file_reader.hpp"
#include "services/database/row_keys.hpp"
#include "services/database/saved_connection_facts.hpp"
#include "services/database/service_support.hpp"

namespace korvanest::services::database {
namespace {

namespace ports = domain::ports;
namespace sql = korvanest::sql;
using SteadyTime = std::chrono::steady_clock::time_point;

bool kind_writes(domain::StatementKind kind) {
  return kind == domain::StatementKind::Write || kind == domain::StatementKind::Ddl;
}

QueryResult write_result(domain::WriteResult written, ports::StatementClassification cls) {
  QueryResult r;
  r.total_rows = written.rows_affected;
  r.info = std::move(written.info);
  r.contract_version = 1;
  r.is_read_only = cls.read_only;
  r.kind = cls.kind;
  return r;
}

// A write that answered with a value: the value's grid, not a row count.
QueryResult write_reply_result(QueryResult reply, ports::StatementClassification cls) {
  reply.rows_in_page = reply.rows.size();
  reply.is_read_only = cls.read_only;
  reply.kind = cls.kind;
  return reply;
}

// The limit bookkeeping of a read result.
void apply_row_limit_to_result(QueryResult& result, const std::optional<RowLimit>& limit,
                               std::optional<ports::AutoLimitDecision> decision) {
  const std::uint64_t rows = result.kept_result_id ? result.total_rows : result.rows.size();
  result.rows_in_page = rows;
  if (!limit || !decision) return;
  if (*decision == ports::AutoLimitDecision::MayLimit) {
    if (rows == limit->limit) result.auto_limit_applied = limit->limit;
  } else if (*decision == ports::AutoLimitDecision::NotAQuery && rows > limit->limit) {
    result.rows.resize(limit->limit);
    if (result.row_keys.size() > limit->limit) result.row_keys.resize(limit->limit);
    result.total_rows = result.rows_in_page = limit->limit;
    result.auto_limit_applied = limit->limit;
  }
}

// An answer the page takes whole: at most this many rows of about this
// many bytes, no text longer than the grid's preview of a cell.
constexpr std::size_t kWholeAnswerRows = 1000;
constexpr std::size_t kWholeAnswerBytes = std::size_t{1} << 20;

// About the bytes of a cell in an answer; whether it is more than the grid
// is given of a cell.
std::size_t cell_bytes(const domain::json& cell, bool& too_long) {
  if (cell.is_string()) {
    const auto& text = cell.get_ref<const std::string&>();
    if (text.size() > kPreviewChars) {
      std::size_t chars = 0;
      for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
      too_long = too_long || chars > kPreviewChars;
    }
    return text.size() + 2;
  }
  if (cell.is_array() || cell.is_object()) {
    std::string text;
    domain::append_json_value(text, cell);
    too_long = too_long || text.size() > kPreviewChars;
    return text.size();
  }
  return 8;
}

// One page of the automatic row limit around a statement read by streaming.
struct SpilledPage {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  ports::ParserDialect dialect = ports::ParserDialect::None;
};

// A read streamed from the provider: its rows stay in the answer while the
// page takes them whole, else they all go to the spill, read as it streams.
// A page is paged by the engine where it can (as execute_read_page), else
// in the shared paged form.
Task<QueryResult> read_spilling(const DatabaseProvider& provider, std::string text, std::vector<domain::DbValue> values,
                                std::optional<SpilledPage> page, const ExecuteOptions& options,
                                std::optional<std::string> query_id) {
  QueryResult out;
  bool described = false;
  std::shared_ptr<domain::RowSpill> spill;
  std::uint64_t total = 0;
  std::size_t bytes = 0;
  bool too_long = false;
  ports::BatchConsumer consumer = [&](QueryResult page) -> Task<void> {
    if (!described && (!page.columns.empty() || !page.rows.empty())) {
      out.columns = std::move(page.columns);
      described = true;
    }
    total += page.rows.size();
    if (spill) {
      spill->rows(page.rows);
      co_return;
    }
    for (auto& row : page.rows) {
      for (const auto& cell : row) bytes += cell_bytes(cell, too_long);
      out.rows.push_back(std::move(row));
    }
    if (out.rows.size() > kWholeAnswerRows || bytes > kWholeAnswerBytes || too_long) {
      spill = options.spill_rows();
      if (!spill) co_return;
      spill->rows(out.rows);
      out.rows = {};
    }
  };
  std::optional<ports::StreamSummary> streamed;
  if (page) {
    streamed = co_await provider.execute_read_page_streaming(text, values, page->limit, page->offset, kStreamPageSize,
                                                             consumer, query_id);
    if (!streamed) text = sql::build_paged_query_sql(text, page->limit, page->offset, page->dialect);
  }
  if (!streamed) {
    co_await provider.execute_read_streaming_with_context(std::move(text), std::move(values), kStreamPageSize,
                                                          std::move(consumer), std::move(query_id));
  }
  QueryResult result = providers::database::driver::make_query_result(std::move(out.columns), std::move(out.rows));
  if (spill) {
    spill->finish();
    result.kept_result_id = spill->id();
    result.total_rows = result.page_size = total;
  }
  co_return result;
}

// A MySQL or MariaDB CALL may answer several result sets; a stream carries
// only the first, so such a statement is read whole.
bool may_answer_result_sets(std::string_view statement, ports::ParserDialect dialect) {
  if (dialect != ports::ParserDialect::Mysql) return false;
  const auto parsed = sql::parse_single_statement(statement, dialect);
  return parsed && parsed->type == sql::StatementType::Call;
}

// Engines whose paged form the shared SQL layer writes; SQL Server pages
// with OFFSET/FETCH of its own.
bool pages_with_shared_wrapper(ports::ParserDialect dialect) {
  return dialect == ports::ParserDialect::Postgresql || dialect == ports::ParserDialect::Mysql ||
         dialect == ports::ParserDialect::Sqlite;
}

// What a statement needs from the store before it runs.
struct StoreFacts {
  std::optional<SavedConnectionFacts> connection;
  std::optional<std::string> limit_enabled;
  std::optional<std::string> limit_value;
};

std::string read_only_message(const std::string& name, domain::StatementKind kind, std::string_view statement,
                              ports::ParserDialect dialect) {
  // SET SESSION TRANSACTION READ WRITE and the like would take the lock off
  // for what follows: said as such, not as "TCL queries are not allowed".
  if (sql::lifts_read_only(statement, dialect)) {
    return "Connection '" + name + "' is in read-only mode. " + std::string(kReadWriteRefusal) + " is not allowed.";
  }
  // A query that is refused reads but also writes or locks (SELECT ... INTO,
  // a locking hint, a sequence's NEXT VALUE FOR): "Read queries are not
  // allowed" would say the opposite of why.
  if (kind == domain::StatementKind::Read) {
    return "Connection '" + name + "' is in read-only mode. This query also changes data or takes locks "
           "(for example SELECT ... INTO, a locking hint or NEXT VALUE FOR), so it is not allowed.";
  }
  return "Connection '" + name + "' is in read-only mode. " +
         std::string(domain::statement_kind_display_name(kind)) + " queries are not allowed.";
}

}  // namespace

Task<ProviderAccess> ExecutionTarget::access() const {
  if (pinned) co_return ProviderAccess(AsyncRwLock::Guard{}, pinned);
  co_return co_await handle->shared();
}

DatabaseService::DatabaseService(Parts parts) : parts_(std::move(parts)) {}

std::optional<std::string> DatabaseService::read_setting(std::string_view key) const {
  try {
    auto row = repositories::store::get_user_setting(*parts_.store, key);
    if (row) return row->value;
  } catch (const std::exception&) {
    // A store failure counts as a missing setting: the built-in default applies.
  }
  return std::nullopt;
}

Task<DatabaseService::LimitedStatement> DatabaseService::limited_statement(const DatabaseProvider& immediate,
                                                                          const ExecuteOptions& options,
                                                                          std::string statement) {
  const auto cls = immediate.classify_statement(statement);
  const auto dialect = immediate.sql_dialect();
  std::optional<std::string> enabled;
  std::optional<std::string> value;
  if (row_limit_follows_settings(options, cls)) {
    auto self = shared_from_this();
    auto read = [self] {
      return std::pair{self->read_setting("auto_limit.enabled"), self->read_setting("auto_limit.limit")};
    };
    std::tie(enabled, value) = co_await run_blocking(std::move(read));
  }
  LimitedStatement out;
  const auto limit =
      effective_row_limit(options, cls, dialect, statement, auto_limit_enabled(enabled), auto_limit_value(value));
  if (!limit) {
    out.text = std::move(statement);
    co_return out;
  }
  const auto decision = immediate.classify_for_auto_limit(statement);
  if (decision == ports::AutoLimitDecision::AlreadyLimited) {
    out.text = std::move(statement);
  } else if (decision == ports::AutoLimitDecision::MayLimit && pages_with_shared_wrapper(dialect)) {
    out.text = sql::build_paged_query_sql(statement, limit->limit, limit->offset, dialect);
    out.limit = limit->limit;
  }
  co_return out;
}

Task<QueryResult> DatabaseService::execute_user_query(std::string connection_id, std::string statement,
                                                      ExecuteOptions options,
                                                      std::optional<CancellationSignal> cancelled) {
  // Sessions keep their transactions on connections of their own. Only
  // where the engine has no second connection is a session's transaction
  // open on the pool's provider: nothing else may then run inside it.
  auto bound = parts_.pool->session_bindings().get(connection_id);
  if (bound && (!options.session_id || *bound != *options.session_id) &&
      co_await connection_in_transaction(connection_id)) {
    throw AppError::from_code(ErrorCode::TX_001);
  }
  co_return co_await execute_query_traced(std::move(connection_id), std::move(statement), std::move(options),
                                          std::move(cancelled));
}

Task<QueryResult> DatabaseService::execute_query_traced(std::string connection_id, std::string statement,
                                                        ExecuteOptions options,
                                                        std::optional<CancellationSignal> cancelled) {
  // A failed lookup is returned as it is: nothing is recorded or probed.
  auto handle = co_await parts_.pool->get_connection_provider(connection_id);
  ExecutionTarget target{std::move(handle), nullptr};
  co_return co_await execute_on(std::move(target), std::move(connection_id), std::move(statement),
                                std::move(options), std::move(cancelled));
}

Task<QueryResult> DatabaseService::ask_catalogue(std::string connection_id, std::string sql,
                                                 std::vector<domain::DbValue> params, std::uint64_t row_cap,
                                                 std::chrono::milliseconds time_limit) {
  const SteadyTime start = std::chrono::steady_clock::now();
  auto handle = co_await parts_.pool->get_connection_provider(connection_id);
  QueryResult result;
  std::optional<AppError> failure;
  try {
    auto access = co_await handle->shared();
    // The cap goes in the text, paged as every capped read is: it stays the
    // same from one question to the next.
    std::string capped = sql::build_paged_query_sql(sql, row_cap, 0, access->sql_dialect());
    result = co_await access->execute_catalogue_read(std::move(capped), std::move(params), time_limit);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::SYS_009, e.what());
  }
  ExecutionOutcome outcome;
  if (failure) outcome.failure = failure->what();
  else outcome.count = result.total_rows;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  co_await record_execution(connection_id, sql, elapsed, std::move(outcome), false, std::nullopt);
  if (failure) throw co_await probe_liveness_on_error(std::move(connection_id), *failure);
  co_return result;
}

Task<QueryResult> DatabaseService::execute_on(ExecutionTarget target, std::string id, std::string statement,
                                              ExecuteOptions options, std::optional<CancellationSignal> cancelled,
                                              std::shared_ptr<const domain::ScriptStatementContext> script) {
  const domain::KnownConnectionFacts* known = script ? script->known_connection.get() : nullptr;
  domain::ExecutionLogBatch* log_batch = script ? script->log_batch.get() : nullptr;
  const SteadyTime start = std::chrono::steady_clock::now();
  const DatabaseProvider& immediate = target.immediate();
  const auto cls = immediate.classify_statement(statement);
  const auto dialect = immediate.sql_dialect();
  auto self = shared_from_this();

  QueryResult result;
  std::optional<AppError> failure;
  bool provider_failed = false;
  bool answered_with_value = false;  // a write whose answer is a value, shown as rows
  try {
    // What the store must say about this statement, read in one trip to
    // the blocking pool, and none when nothing is needed: the connection's
    // read-only flag for a statement that may write, the automatic-limit
    // settings for a read that follows them. A script's INSERTs thus cost
    // one store read each, not three.
    const bool check_facts = !cls.read_only && !known;
    const bool read_limits = row_limit_follows_settings(options, cls);
    StoreFacts stored;
    if (check_facts || read_limits) {
      auto read = [self, id, check_facts, read_limits] {
        StoreFacts out;
        if (check_facts) out.connection = read_saved_connection_facts(self->store(), id);
        if (read_limits) {
          out.limit_enabled = self->read_setting("auto_limit.enabled");
          out.limit_value = self->read_setting("auto_limit.limit");
        }
        return out;
      };
      stored = co_await run_blocking(std::move(read));
    }
    if (stored.connection && stored.connection->read_only) {
      throw AppError(ErrorCode::QUERY_010, read_only_message(stored.connection->name, cls.kind, statement, dialect));
    }
    if (!cls.read_only && known && known->read_only) {
      throw AppError(ErrorCode::QUERY_010, read_only_message(known->name, cls.kind, statement, dialect));
    }
    if (options.isolated_read_only_ms != 0 && !cls.read_only) {
      // A read-shaped statement that writes says what it changes.
      const std::string why = cls.kind == domain::StatementKind::Read
                                  ? sql::read_shaped_write_reason(statement, dialect)
                                  : std::string();
      throw AppError(ErrorCode::QUERY_010,
                     "The assistant runs only statements that read; " +
                         (why.empty() ? "this is a " + std::string(domain::statement_kind_display_name(cls.kind)) +
                                            " statement"
                                      : "this one is not: " + why) +
                         ".");
    }
    const auto limit = effective_row_limit(options, cls, dialect, statement, auto_limit_enabled(stored.limit_enabled),
                                           auto_limit_value(stored.limit_value));
    std::optional<ports::AutoLimitDecision> decision;
    if (limit) decision = immediate.classify_for_auto_limit(statement);

    ports::ParamDescriptors descriptors(options.params.size());
    if (options.table_context) {
      co_await column_registry_for_connection(id);
      for (std::size_t i = 0; i < options.params.size(); ++i) {
        descriptors[i] = co_await parts_.registry->lookup_column_descriptor(
            id, options.table_context->database, options.table_context->table, options.params[i].name);
      }
    }
    auto values = domain::params_to_db_values(options.params);
    if (values.size() != descriptors.size()) {
      throw AppError(ErrorCode::SYS_009, "param/descriptor alignment: " + std::to_string(values.size()) +
                                             " params vs " + std::to_string(descriptors.size()) + " descriptors");
    }
    // A cancel that came before the statement was sent: it is never sent.
    if (cancelled && cancelled->fired()) throw AppError::from_code(ErrorCode::QUERY_002);

    // Every statement with a query id runs tracked, so that a cancel
    // reaches the server and not only this task.
    const domain::SharedText tracked = options.query_id;
    auto access = co_await target.access();
    provider_failed = true;
    if (options.isolated_read_only_ms != 0) {
      // A second opinion after the assistant's guard: the engine's own
      // classifier must take it for a read too. What both let through still
      // runs only as a read, in a read-only transaction the server enforces.
      const bool paged = limit && decision == ports::AutoLimitDecision::MayLimit;
      std::string text = paged ? sql::build_paged_query_sql(statement, limit->limit, limit->offset, dialect) : statement;
      result = co_await access->execute_read_isolated(std::move(text), std::move(values),
                                                      std::chrono::milliseconds(options.isolated_read_only_ms));
      result.kind = cls.kind;
      result.is_read_only = cls.read_only;
      apply_row_limit_to_result(result, limit, decision);
    } else if (kind_writes(cls.kind)) {
      domain::WriteResult written;
      if (tracked) {
        written = co_await access->execute_write_tracked_with_params(*tracked, statement, std::move(values),
                                                                     std::move(descriptors));
      } else {
        written = co_await access->execute_write_with_params(statement, std::move(values), std::move(descriptors));
      }
      answered_with_value = written.reply.has_value();
      if (answered_with_value) result = write_reply_result(std::move(*written.reply), cls);
      else result = write_result(std::move(written), cls);
    } else {
      const bool paged = limit && decision == ports::AutoLimitDecision::MayLimit;
      // A key-value store's listing (SMEMBERS, SRANDMEMBER k -5000000) takes
      // the limit with it, so that rows beyond it are dropped as they are
      // read, never held.
      const bool capped =
          limit && decision == ports::AutoLimitDecision::NotAQuery && immediate.is_key_value_store();
      // A cut of the answer after its read cannot be made to kept rows.
      const bool cut_after = limit && decision == ports::AutoLimitDecision::NotAQuery;
      const bool spilled = !capped && options.spill_rows && immediate.supports_streaming() && !cut_after &&
                           (!paged || pages_with_shared_wrapper(dialect)) &&
                           !may_answer_result_sets(statement, dialect);
      std::optional<QueryResult> page;
      if (paged && !spilled && pages_with_shared_wrapper(dialect)) {
        // The engine pages it itself where it can (its errors then speak of
        // the user's text); the copies cost nothing for the usual unbound query.
        std::optional<std::string> id_for_cancel;
        if (tracked) id_for_cancel = *tracked;
        page = co_await access->execute_read_page(std::move(id_for_cancel), statement, values, descriptors,
                                                  limit->limit, limit->offset);
      }
      if (capped) {
        result = co_await access->execute_read_with_pagination(statement, std::move(values), limit->limit,
                                                               limit->offset);
      } else if (spilled) {
        std::optional<SpilledPage> spilled_page;
        if (paged) spilled_page = SpilledPage{limit->limit, limit->offset, dialect};
        std::optional<std::string> id_for_cancel;
        if (tracked) id_for_cancel = *tracked;
        result = co_await read_spilling(*access, statement, std::move(values), spilled_page, options,
                                        std::move(id_for_cancel));
      } else if (page) {
        result = std::move(*page);
      } else if (options.row_tap && !paged) {
        std::optional<std::string> id_for_cancel;
        if (tracked) id_for_cancel = *tracked;
        result = co_await access->execute_read_tapped(std::move(id_for_cancel), statement, std::move(values),
                                                      std::move(descriptors), options.row_tap);
      } else if (tracked && (!paged || pages_with_shared_wrapper(dialect))) {
        std::string text = paged ? sql::build_paged_query_sql(statement, limit->limit, limit->offset, dialect)
                                 : statement;
        result = co_await access->execute_read_tracked_with_params(*tracked, std::move(text), std::move(values),
                                                                   std::move(descriptors));
      } else if (paged) {
        result = co_await access->execute_read_with_pagination(statement, std::move(values), limit->limit,
                                                               limit->offset);
      } else {
        result = co_await access->execute_read_with_params(statement, std::move(values), std::move(descriptors));
      }
      result.kind = cls.kind;
      result.is_read_only = cls.read_only;
      apply_row_limit_to_result(result, limit, decision);
      provider_failed = false;
      if (dialect != ports::ParserDialect::None && options.offset.value_or(0) == 0) {
        try {
          auto estimate = co_await access->estimate_result_count(statement);
          if (estimate) result.estimated_count = static_cast<std::int64_t>(*estimate);
        } catch (const std::exception&) {
          // An estimate is a hint; without one the grid shows what it has.
        }
      }
    }
    provider_failed = false;
    access.release();
    if (cls.kind == domain::StatementKind::Ddl) parts_.registry->invalidate_connection_columns(id);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::SYS_009, e.what());
    provider_failed = false;
  }

  if (!failure && !kind_writes(cls.kind) && options.table_context) {
    // Without its columns' descriptions the grid would take every column
    // for editable: a catalogue that could not be read fails the read.
    try {
      co_await enrich_result_columns(result, id, options.table_context);
    } catch (const AppError& e) {
      failure = e;
    }
    std::optional<std::set<std::string>> keys;
    if (!failure) keys = co_await load_primary_key_names(target, *options.table_context);
    if (keys) {
      for (auto& column : result.columns) column.primary_key = keys->count(column.name) != 0;
      result.row_keys = compute_row_keys(result.rows, 0, result.columns);
    }
  }

  ExecutionOutcome outcome;
  if (failure) {
    outcome.failure = failure->what();
  } else {
    outcome.count = result.total_rows;
    outcome.count_is_affected = kind_writes(cls.kind) && !answered_with_value;
    outcome.info = result.info;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  if (log_batch && !options.save_to_history) {
    log_batch->add(finished_statement_event(id, statement, elapsed, outcome, options.tab_id));
  } else {
    co_await record_execution(id, statement, elapsed, std::move(outcome), options.save_to_history, options.tab_id);
  }

  if (failure) {
    AppError reported = *failure;
    if (provider_failed) reported = co_await probe_liveness_on_error(id, reported);
    throw reported;
  }
  co_return result;
}

Task<AppError> DatabaseService::probe_liveness_on_error(std::string connection_id, AppError error) {
  if (!error.has_code(ErrorCode::CONN_011)) {
    const auto answer = co_await providers::database::probe_liveness(*parts_.pool, connection_id);
    error = providers::database::apply_liveness_result(error, answer);
  }
  if (error.has_code(ErrorCode::CONN_011)) parts_.pool->mark_connection_unreachable(connection_id, error.message());
  co_return error;
}

Task<void> DatabaseService::record_execution(std::string connection_id, std::string statement,
                                             std::chrono::nanoseconds elapsed, ExecutionOutcome outcome,
                                             bool save_to_history, std::optional<std::string> tab_id) {
  auto self = shared_from_this();
  std::vector<std::string> secrets;
  if (save_to_history) secrets = connection_secrets(connection_id);
  auto work = [self, connection_id = std::move(connection_id), statement = std::move(statement), elapsed,
               outcome = std::move(outcome), save_to_history, tab_id = std::move(tab_id),
               secrets = std::move(secrets)]() mutable {
    record_execution_blocking(self->store(), self->emitter_, self->history_notice_, connection_id, statement,
                              elapsed, outcome, save_to_history, tab_id, std::move(secrets));
  };
  try {
    // Only a history row touches the store; the log event alone is sent
    // from here, without a trip to the blocking pool per statement.
    if (save_to_history) co_await run_blocking(std::move(work));
    else work();
  } catch (const std::exception&) {
    // Recording never fails the statement.
  }
}

std::vector<std::string> DatabaseService::connection_secrets(const std::string& connection_id) const {
  std::vector<std::string> out;
  if (const auto entry = parts_.pool->stored_connection(connection_id)) {
    out = connection_string_secrets(entry->target);
    if (entry->config.tls && entry->config.tls->client_key_password) out.push_back(*entry->config.tls->client_key_password);
  }
  return out;
}

void DatabaseService::emit_operation(domain::ExecutionLogEvent event, std::optional<std::string> error_text) const {
  auto sink = emitter_.get();
  record_operation_outcome(sink.get(), std::move(event), std::move(error_text));
}

Task<std::string> DatabaseService::get_provider_type_name(std::string connection_id) {
  auto handle = co_await parts_.pool->get_connection_provider(std::move(connection_id));
  co_return std::string(handle->immediate().provider_name());
}

Task<std::optional<std::int64_t>> DatabaseService::estimate_table_row_count(std::string connection_id,
                                                                            std::string table,
                                                                            std::optional<std::string> schema,
                                                                            std::optional<std::string> tab_id) {
  const SteadyTime start = std::chrono::steady_clock::now();
  auto handle = co_await parts_.pool->get_connection_provider(connection_id);
  ExecutionTarget target{handle, nullptr};
  {
    auto access = co_await handle->shared();
    if (!co_await access->transaction_state()) target.pinned = access->fork_with_shared_pool();
  }
  std::optional<std::int64_t> count;
  std::optional<AppError> failure;
  try {
    auto access = co_await target.access();
    count = co_await access->get_estimated_count(schema, table);
  } catch (const AppError& e) {
    failure = e;
  }
  auto event = classify_logged_statement("-- ESTIMATED COUNT: " + table, connection_id, schema);
  event.tab_id = std::move(tab_id);
  event.execution_time_ms = static_cast<std::uint64_t>(whole_milliseconds(std::chrono::steady_clock::now() - start));
  if (!failure && count) event.row_count = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
  std::optional<std::string> error_text;
  if (failure) error_text = failure->what();
  emit_operation(std::move(event), std::move(error_text));
  if (failure) {
    AppError reported = co_await probe_liveness_on_error(connection_id, *failure);
    throw reported;
  }
  co_return count;
}

Task<void> DatabaseService::column_registry_for_connection(std::string connection_id) {
  if (parts_.registry->has_resolver(connection_id)) co_return;
  std::shared_ptr<domain::ports::ColumnTypeResolver> resolver;
  try {
    auto handle = co_await parts_.pool->get_connection_provider(connection_id);
    auto access = co_await handle->shared();
    resolver = access->column_type_resolver();
  } catch (const std::exception&) {
    co_return;  // no provider, no descriptions
  }
  if (resolver) parts_.registry->set_resolver(connection_id, std::move(resolver));
}

Task<void> DatabaseService::enrich_result_columns(QueryResult& result, std::string connection_id,
                                                  std::optional<domain::TableContext> table) {
  if (!table) co_return;
  co_await column_registry_for_connection(connection_id);
  for (auto& column : result.columns) {
    auto descriptor =
        co_await parts_.registry->lookup_column_descriptor(connection_id, table->database, table->table, column.name);
    if (descriptor) apply_column_descriptor(column, *descriptor);
  }
}

Task<std::optional<std::set<std::string>>> DatabaseService::load_primary_key_names(ExecutionTarget target,
                                                                                   domain::TableContext table) {
  std::vector<domain::ColumnInfo> columns;
  try {
    auto access = co_await target.access();
    columns = co_await access->get_columns(table.database, table.table);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  std::set<std::string> keys;
  for (const auto& c : columns) {
    if (c.primary_key) keys.insert(c.name);
  }
  co_return keys;
}

Task<bool> DatabaseService::connection_in_transaction(std::string connection_id) {
  auto handle = parts_.pool->find_provider(connection_id);
  if (!handle) co_return false;
  auto access = co_await (*handle)->shared();
  co_return co_await access->transaction_state();
}

}  // namespace korvanest::services::database
