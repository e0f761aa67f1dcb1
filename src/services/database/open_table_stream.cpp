#include "services/database/open_table_stream.hpp"

#include <set>

#include "services/database/row_keys.hpp"

namespace korvanest::services::database {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::uint64_t elapsed_ms(SteadyTime start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Streaming is off only when the setting reads exactly "false".
bool streaming_enabled(const std::optional<std::string>& stored) { return !(stored && *stored == "false"); }

// What the opened table's columns tell beyond the result: their descriptors
// and the primary key.
struct ColumnFacts {
  DescriptorMap descriptors;
  std::optional<std::set<std::string>> keys;
};

// Read before the rows, not beside them: the two side by side want two
// connections at once, and a pool that holds one (as a freshly connected
// one does) would open a second for the rows, which takes longer than both
// look-ups, before the first rows could go. None when a look-up failed.
Task<std::optional<ColumnFacts>> load_column_facts(DatabaseService& service, ExecutionTarget target,
                                                   std::string connection_id, domain::TableContext table) {
  try {
    ColumnFacts facts;
    facts.descriptors =
        co_await service.registry().refresh_table_descriptors(connection_id, table.database, table.table);
    facts.keys = co_await service.load_primary_key_names(target, table);
    co_return facts;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The page consumer's state: the columns of the first page, kept for the
// row keys of every page, and the rows sent so far.
struct Consumer {
  std::shared_ptr<QueryStreamSink> sink;
  std::optional<ColumnFacts> facts;
  std::vector<domain::ResultColumn> columns;
  bool meta_sent = false;
  std::uint64_t sent = 0;
  std::optional<AppError> failure;  // a send that failed, told apart from the provider's own errors
};

// "meta" before the first rows, with what the table's columns told.
Task<void> send_meta_once(Consumer& state, std::vector<domain::ResultColumn>& columns,
                          std::optional<std::uint64_t> auto_limit_applied) {
  if (state.meta_sent) co_return;
  if (const auto& facts = state.facts) {
    for (auto& column : columns) {
      auto it = facts->descriptors.find(column.name);
      if (it != facts->descriptors.end() && it->second) apply_column_descriptor(column, *it->second);
    }
    if (facts->keys) {
      for (auto& column : columns) column.primary_key = facts->keys->count(column.name) != 0;
    }
  }
  state.sink->send_meta(columns, 0, 0, std::nullopt, auto_limit_applied);
  state.columns = columns;
  state.meta_sent = true;
}

// A page of texts for the kept answer's file.
Task<void> consume_text_page(std::shared_ptr<Consumer> state, domain::ports::TextPage& page) {
  try {
    co_await send_meta_once(*state, page.columns, std::nullopt);
    // The road's last page holds no rows: no count to tell.
    if (page.rows == 0) co_return;
    co_await state->sink->wait_for_room(kMaxUnreadBytes);
    state->sink->send_rows(page);
    state->sent += page.rows;
  } catch (const AppError& e) {
    state->failure = e;
    throw;
  }
}

Task<void> consume_page(std::shared_ptr<Consumer> state, domain::QueryResult page) {
  try {
    co_await send_meta_once(*state, page.columns, page.auto_limit_applied);
    std::vector<std::string> keys;
    if (!state->sink->stores_rows()) keys = compute_row_keys(page.rows, state->sent, state->columns);
    co_await state->sink->wait_for_room(kMaxUnreadBytes);
    state->sink->send_rows(page.rows, keys);
    state->sent += page.rows.size();
  } catch (const AppError& e) {
    state->failure = e;
    throw;
  }
}

Task<std::uint64_t> stream_fallback(DatabaseService& service, std::string connection_id, std::string sql,
                                    ExecuteOptions options, std::shared_ptr<QueryStreamSink> sink,
                                    std::optional<CancellationSignal> cancelled) {
  const SteadyTime start = std::chrono::steady_clock::now();
  auto result = co_await service.execute_query_traced(std::move(connection_id), std::move(sql), std::move(options),
                                                      std::move(cancelled));
  sink->send_meta(result.columns, 0, 0, std::nullopt, result.auto_limit_applied);
  sink->send_rows(result.rows, result.row_keys);
  const std::uint64_t rows = result.rows.size();
  sink->send_done(rows, elapsed_ms(start));
  co_return rows;
}

}  // namespace

Task<std::uint64_t> stream_open_table(DatabaseService& service, std::string connection_id, std::string sql,
                                      ExecuteOptions options, std::shared_ptr<QueryStreamSink> sink,
                                      std::optional<CancellationSignal> cancelled) {
  auto handle = co_await service.pool().get_connection_provider(connection_id);
  const DatabaseProvider& immediate = handle->immediate();
  if (!immediate.classify_statement(sql).read_only) {
    throw AppError(ErrorCode::RES_003, "Open-table streaming is only allowed for read-only statements");
  }
  const bool has_limit = immediate.has_limit_clause(sql);
  const bool supports = immediate.supports_streaming();
  bool enabled = false;
  if (supports && !sink->stores_rows()) {
    auto self = service.shared_from_this();
    auto read = [self] { return self->read_setting("open_table.streaming_enabled"); };
    auto stored = co_await run_blocking(std::move(read));
    enabled = streaming_enabled(stored);
  }
  // A read the fallback would hold whole before its first row went out:
  // unless the automatic limit holds it to a page, its rows are kept in the
  // core's file, as keepRows keeps them, the limit written into the statement.
  std::optional<std::uint64_t> kept_limit;
  const std::string recorded = sql;  // the history shows the statement as written
  if (supports && !sink->stores_rows() && !(enabled && has_limit)) {
    auto limited = co_await service.limited_statement(immediate, options, sql);
    const bool within_page = limited.limit && *limited.limit <= kStreamPageSize;
    if (limited.text && !within_page && sink->keep_rows()) {
      sql = std::move(*limited.text);
      kept_limit = limited.limit;
    }
  }
  // Rows kept in the core's file stream whatever their number; rows sent to
  // the page only as far as the statement's own limit.
  if (!(supports && (sink->stores_rows() || (enabled && has_limit)))) {
    co_return co_await stream_fallback(service, std::move(connection_id), std::move(sql), std::move(options),
                                       std::move(sink), std::move(cancelled));
  }

  // The stream runs on a private provider over the same pool unless a
  // transaction is open, whose rows it must see.
  ExecutionTarget target{handle, nullptr};
  {
    auto access = co_await handle->shared();
    if (!co_await access->transaction_state()) target.pinned = access->fork_with_shared_pool();
  }

  auto state = std::make_shared<Consumer>();
  state->sink = sink;
  if (options.table_context) {
    co_await service.column_registry_for_connection(connection_id);
    state->facts = co_await load_column_facts(service, target, connection_id, *options.table_context);
  }
  // A cancel that came while the columns were read: the statement is never sent.
  if (cancelled && cancelled->fired()) throw AppError::from_code(ErrorCode::QUERY_002);

  const SteadyTime start = std::chrono::steady_clock::now();
  auto values = domain::params_to_db_values(options.params);
  // The query id goes to the provider on every engine, so that a cancel
  // stops the statement on the server and not only the reading here.
  std::optional<std::string> provider_query_id;
  if (options.query_id) provider_query_id = *options.query_id;
  domain::ports::BatchConsumer consumer = [state](domain::QueryResult page) -> Task<void> {
    co_await consume_page(state, std::move(page));
  };

  std::optional<AppError> failure;
  try {
    auto access = co_await target.access();
    // Rows kept in the file go, where the engine can, as its texts: no
    // value is built per cell, and the file's lines are the same.
    std::optional<domain::ports::StreamSummary> as_texts;
    const auto* texts = dynamic_cast<const domain::ports::TextStreamPort*>(&*access);
    if (texts && sink->stores_rows() && values.empty()) {
      domain::ports::TextPageConsumer text_consumer = [state](domain::ports::TextPage& page) -> Task<void> {
        co_await consume_text_page(state, page);
      };
      as_texts = co_await texts->execute_read_streaming_grid_text(sql, kStreamPageSize, std::move(text_consumer),
                                                                  provider_query_id);
    }
    if (!as_texts) {
      co_await access->execute_read_streaming_with_context(sql, std::move(values), kStreamPageSize,
                                                           std::move(consumer), std::move(provider_query_id));
    }
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::SYS_009, e.what());
  }
  const bool consumer_failed = failure && state->failure;
  const std::uint64_t elapsed = elapsed_ms(start);

  if (!(cancelled && cancelled->fired())) {
    ExecutionOutcome outcome;
    if (failure) outcome.failure = failure->what();
    else outcome.count = state->sent;
    const auto measured = std::chrono::milliseconds(elapsed);
    co_await service.record_execution(connection_id, recorded, measured, std::move(outcome), options.save_to_history,
                                      options.tab_id);
  }
  if (failure) {
    if (consumer_failed) throw *state->failure;
    AppError reported = co_await service.probe_liveness_on_error(connection_id, *failure);
    throw reported;
  }
  if (!state->meta_sent) sink->send_meta({}, 0, 0, std::nullopt, std::nullopt);
  std::optional<std::uint64_t> cut_by_limit;
  if (kept_limit && state->sent == *kept_limit) cut_by_limit = kept_limit;
  sink->send_done(state->sent, elapsed, cut_by_limit);
  co_return state->sent;
}

}  // namespace korvanest::services::database
