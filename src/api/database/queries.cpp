#include "api/database/queries.hpp"

#include <asio/post.hpp>

#include <memory>
#include <span>

#include "domain/stream_channel.hpp"
#include "services/database/batch.hpp"
#include "services/database/explain.hpp"
#include "services/database/open_table_stream.hpp"
#include "services/database/result_store.hpp"
#include "services/database/service.hpp"
#include "services/database/tracked_call.hpp"
#include "services/sessions/session_service.hpp"
#include "services/sessions/typed_transaction.hpp"
#include "state/services.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {
namespace {

namespace db = services::database;
using domain::ExecuteOptions;
using domain::QueryResult;

constexpr std::size_t kFreeAsideRows = 10'000;
// The most of a long cell's text one db_results_cell answer carries.
constexpr std::uint64_t kCellPieceBytes = std::uint64_t{4} << 20;

std::shared_ptr<db::DatabaseService> queries_database_service(CommandCall& call) {
  return call.services()->database_service;
}

ExecuteOptions options_arg(CommandCall& call) {
  try {
    return domain::read_execute_options(call.find_arg("options"));
  } catch (const domain::JsonReadError& e) {
    call.fail_arg("options", e.what());
  }
}

// The shell's channel as the service sees it.
class ShellStreamChannel final : public domain::StreamChannel {
 public:
  explicit ShellStreamChannel(std::shared_ptr<shell::Channel> channel) : channel_(std::move(channel)) {}
  bool send_text(std::string message) override { return channel_->send_text(message); }
  bool is_closed() const override { return channel_->is_closed(); }
  std::size_t unread_bytes() const override { return channel_->unread_bytes(); }

 private:
  std::shared_ptr<shell::Channel> channel_;
};

// The work of a tracked call owns what it uses: when a cancel wins, the
// command answers while the abandoned work ends in the background.
Task<QueryResult> execute_owned(std::shared_ptr<db::DatabaseService> service, std::string connection_id,
                                std::string query, ExecuteOptions options, CancellationSignal cancelled) {
  co_return co_await service->execute_user_query(std::move(connection_id), std::move(query), std::move(options),
                                                 std::move(cancelled));
}

Task<std::uint64_t> stream_owned(std::shared_ptr<db::DatabaseService> service, std::string connection_id,
                                 std::string query, ExecuteOptions options, std::shared_ptr<db::QueryStreamSink> sink,
                                 CancellationSignal cancelled) {
  co_return co_await db::stream_open_table(*service, std::move(connection_id), std::move(query), std::move(options),
                                           std::move(sink), std::move(cancelled));
}

// Writes the rows it sees into pieces of about kPieceBytes and hands each
// to the page while the read goes on: the page reads the first rows while
// the server still sends the last. The answer then says only how many rows
// there are, should every row have gone.
class PieceTap final : public domain::RowTap {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  explicit PieceTap(std::shared_ptr<shell::AnswerPieces> pieces) : pieces_(std::move(pieces)) {}

  void rows(std::span<const domain::ResultRow> rows) override {
    if (stopped_) return;
    for (const auto& row : rows) {
      piece_ += piece_rows_ ? ',' : '[';
      domain::append_result_row_json(piece_, row);
      ++piece_rows_;
      if (piece_.size() >= kPieceBytes) send_piece();
    }
  }

  // Sends what is left after the first piece; true when every row seen
  // went, `count` in all. An answer smaller than a piece goes as a whole.
  bool finish(std::size_t count) {
    if (!stopped_ && sent_ > 0 && piece_rows_) send_piece();
    return !stopped_ && sent_ > 0 && sent_ == count;
  }

 private:
  void send_piece() {
    piece_ += ']';
    const std::size_t size = piece_.size();
    if (pieces_->send(std::move(piece_))) sent_ += piece_rows_;
    else stopped_ = true;
    piece_ = std::string();
    if (!stopped_) piece_.reserve(size + size / 8);
    piece_rows_ = 0;
  }

  std::shared_ptr<shell::AnswerPieces> pieces_;
  std::string piece_;
  std::size_t piece_rows_ = 0;
  std::size_t sent_ = 0;
  bool stopped_ = false;
};

// The result, held until its last holder lets go of it. Millions of values
// take a while to free: that happens on another thread while the answer
// goes on its way, not before it.
std::shared_ptr<const QueryResult> freed_aside(QueryResult result) {
  const bool large = result.rows.size() >= kFreeAsideRows;
  return std::shared_ptr<const QueryResult>(new QueryResult(std::move(result)), [large](const QueryResult* values) {
    if (large) asio::post(Runtime::global().executor(), [values] { delete values; });
    else delete values;
  });
}

// A result file as a read's spill: the rows the answer does not carry.
class KeptSpill final : public domain::RowSpill {
 public:
  explicit KeptSpill(std::shared_ptr<db::StoredResult> stored) : stored_(std::move(stored)) {}
  void rows(const std::vector<domain::ResultRow>& rows) override { stored_->append(rows); }
  void finish() override {
    stored_->flush();
    stored_->mark_complete();
  }
  const std::string& id() const override { return stored_->id(); }

 private:
  std::shared_ptr<db::StoredResult> stored_;
};

// The result a call's spill made, if any: a call that fails or is
// cancelled after it was made lets go of it.
struct SpillHolder {
  std::shared_ptr<db::ResultStore> store;
  std::shared_ptr<db::StoredResult> stored;
  std::uint64_t page = 0;  // the page the result is kept for
  ~SpillHolder() {
    if (stored && !kept) store->close(stored->id());
  }
  bool kept = false;
};

// The rows of a read go to a result file once they are more than the page takes whole.
void spill_into(ExecuteOptions& options, const std::shared_ptr<SpillHolder>& holder) {
  options.spill_rows = [holder]() -> std::shared_ptr<domain::RowSpill> {
    holder->stored = holder->store->create(holder->page);
    return std::make_shared<KeptSpill>(holder->stored);
  };
}

// The answer of a read whose rows are kept: the grid's first block of them, previews for long cells.
constexpr std::uint64_t kKeptFirstRows = 200;
JsonText kept_result_text(const QueryResult& result, SpillHolder& holder) {
  const auto window = holder.stored->rows_window(0, kKeptFirstRows);
  holder.kept = true;
  return JsonText{domain::serialize_kept_query_result(result, window.rows, window.cut)};
}

// The written text is the answer: parsing a large result back into a value
// and writing it again cost more than the query.
JsonText result_text(QueryResult result) {
  JsonText text{domain::serialize_query_result_to_json(result)};
  freed_aside(std::move(result));
  return text;
}

// The answer of a read whose rows the tap saw: without them when they all
// went as pieces, else whole.
JsonText tapped_result_text(QueryResult result, PieceTap& tap) {
  if (!tap.finish(result.rows.size())) return result_text(std::move(result));
  JsonText text{domain::serialize_query_result_rows_in_pieces(result)};
  // Kept for the rare answer whose pieces the page did not all take.
  text.whole = [kept = freed_aside(std::move(result))] { return domain::serialize_query_result_to_json(*kept); };
  return text;
}

}  // namespace

Task<JsonText> db_queries_execute(CommandCall& call) {
  auto service = queries_database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string query = call.string_arg("query");
  ExecuteOptions options = options_arg(call);
  // A page that reads kept rows has a large read's rows kept instead of
  // sent (the service says when), in the tab's session too.
  std::shared_ptr<SpillHolder> spill;
  if (auto store = call.services()->result_store; store && call.optional_arg<bool>("keepRows").value_or(false)) {
    spill = std::make_shared<SpillHolder>();
    spill->store = std::move(store);
    spill->page = call.page();
    spill_into(options, spill);
  }
  // A tab's statement goes through the tab's session: inside its open
  // transaction, and a typed BEGIN / COMMIT / ROLLBACK acts on it. A session
  // that expired while it held nothing is the tab's again, made anew.
  if (auto sessions = call.services()->session_service; sessions && options.session_id) {
    if (sessions->adopt(*options.session_id, connection_id)) {
      std::string id = *options.session_id;
      auto result = co_await sessions->execute_with_options(std::move(id), std::move(query), std::move(options));
      if (result.kept_result_id && spill && spill->stored) co_return kept_result_text(result, *spill);
      co_return result_text(std::move(result));
    }
  }
  // Without a session a typed BEGIN or SET would act on a pooled
  // connection, and so on other tabs' statements: refused before it
  // reaches one.
  if (options.user_authored && call.services()->pool_manager) {
    auto handle = co_await call.services()->pool_manager->get_connection_provider(connection_id);
    services::sessions::refuse_outside_session(query, handle->immediate().sql_dialect());
  }
  // Outside a session's transaction a read's rows may go to the page while
  // they are read (unless they are kept).
  std::shared_ptr<PieceTap> tap;
  if (auto pieces = call.responder().answer_pieces(); pieces && !spill) {
    tap = std::make_shared<PieceTap>(std::move(pieces));
    options.row_tap = tap;
  }
  if (!options.query_id) {
    auto result = co_await service->execute_user_query(std::move(connection_id), std::move(query), std::move(options));
    if (result.kept_result_id && spill && spill->stored) co_return kept_result_text(result, *spill);
    co_return tap ? tapped_result_text(std::move(result), *tap) : result_text(std::move(result));
  }
  const std::string query_id = *options.query_id;
  domain::SharedText session = options.session_id;
  std::function<Task<QueryResult>(CancellationSignal)> work = [service, connection_id, query,
                                                               options](CancellationSignal cancelled) {
    return execute_owned(service, connection_id, query, options, std::move(cancelled));
  };
  auto result =
      co_await db::run_tracked<QueryResult>(*service, query_id, connection_id, session, query, std::move(work));
  if (result.kept_result_id && spill && spill->stored) co_return kept_result_text(result, *spill);
  co_return tap ? tapped_result_text(std::move(result), *tap) : result_text(std::move(result));
}

Task<json> db_queries_execute_stream(CommandCall& call) {
  auto service = queries_database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string query = call.string_arg("query");
  ExecuteOptions options = options_arg(call);
  auto channel = call.channel_arg("onEvent");
  if (!options.query_id) throw AppError(ErrorCode::VALID_001, "streaming execute requires options.queryId");
  // A typed BEGIN, USE or SET is no read to stream: refused as a write is
  // (RES_003), so that the tab runs it as one statement in its session.
  if (options.user_authored && call.services()->pool_manager) {
    auto handle = co_await call.services()->pool_manager->get_connection_provider(connection_id);
    if (services::sessions::runs_only_in_session(query, handle->immediate().sql_dialect())) {
      throw AppError(ErrorCode::RES_003,
                     "Transaction statements and statements that change the session run in the query tab's "
                     "session, not as a stream");
    }
  }

  // A tab's session that holds a transaction or a connection of its own
  // (USE, SET search_path, ...) reads there: the stream runs on a pooled
  // connection and would show another place's rows, so the tab runs the
  // statement in its session, as for a typed BEGIN.
  if (auto sessions = call.services()->session_service;
      sessions && options.session_id && sessions->holds_own_place(*options.session_id, connection_id)) {
    throw AppError(ErrorCode::RES_003,
                   "The query tab's session holds a transaction or a connection of its own: the statement runs "
                   "there, not as a stream");
  }

  // With keepRows the rows stay in the core (a result file) and the page
  // reads the window it shows through db_results_rows.
  std::shared_ptr<db::StoredResult> stored;
  auto store = call.services()->result_store;
  if (call.optional_arg<bool>("keepRows").value_or(false)) {
    if (!store) throw AppError(ErrorCode::RES_003, "results cannot be kept here");
    stored = store->create(call.page());
  }
  // Without it, a read that would otherwise be held whole keeps its rows too (the service decides).
  db::QueryStreamSink::KeepFactory keep;
  if (store) keep = [store, page = call.page()] { return store->create(page); };
  auto sink = std::make_shared<db::QueryStreamSink>(std::make_shared<ShellStreamChannel>(std::move(channel)), stored,
                                                    std::move(keep));
  const std::string query_id = *options.query_id;
  domain::SharedText session = options.session_id;
  std::function<Task<std::uint64_t>(CancellationSignal)> work = [service, connection_id, query, options,
                                                                 sink](CancellationSignal cancelled) {
    return stream_owned(service, connection_id, query, options, sink, std::move(cancelled));
  };
  // A cancel stops the sink at once, so that the abandoned stream sends nothing more.
  std::function<void()> on_cancel = [sink] { sink->stop(); };
  std::optional<AppError> failure;
  try {
    co_await db::run_tracked<std::uint64_t>(*service, query_id, connection_id, session, query, std::move(work),
                                            std::move(on_cancel));
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::SYS_009, e.what());
  }
  // Nothing is sent after the answer; an error only when the stream has
  // not finished (once "done" went out, that outcome stands).
  sink->stop();
  if (failure) sink->finish_with_error(*failure);
  // A page that never learnt the result's id cannot close it.
  if (const auto& kept = sink->stored(); kept && !sink->meta_sent()) store->close(kept->id());
  co_return nullptr;
}

Task<JsonText> db_results_rows(CommandCall& call) {
  const std::string id = call.string_arg("resultId");
  const auto offset = call.arg<std::int64_t>("offset");
  const auto count = call.arg<std::int64_t>("count");
  if (offset < 0) call.fail_arg("offset", "invalid value: integer `" + std::to_string(offset) + "`, expected u64");
  if (count < 0) call.fail_arg("count", "invalid value: integer `" + std::to_string(count) + "`, expected u64");
  // The grid's reads: a long cell comes as its start, and the answer says which.
  const bool previews = call.optional_arg<bool>("previews").value_or(true);
  auto store = call.services()->result_store;
  auto result = store ? store->find(id) : nullptr;
  if (!result) throw AppError(ErrorCode::RES_001, "No kept result with id " + id);
  auto read = [result, offset, count, previews] {
    return result->rows_json(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(count), previews);
  };
  co_return JsonText{co_await run_blocking(std::move(read))};
}

Task<JsonText> db_results_cell(CommandCall& call) {
  const std::string id = call.string_arg("resultId");
  const auto row = call.arg<std::int64_t>("row");
  const auto column = call.arg<std::int64_t>("column");
  const auto from = call.optional_arg<std::int64_t>("from").value_or(0);
  for (const auto& [name, value] : {std::pair{"row", row}, std::pair{"column", column}, std::pair{"from", from}}) {
    if (value < 0) call.fail_arg(name, "invalid value: integer `" + std::to_string(value) + "`, expected u64");
  }
  auto store = call.services()->result_store;
  auto result = store ? store->find(id) : nullptr;
  if (!result) throw AppError(ErrorCode::RES_001, "No kept result with id " + id);
  auto read = [result, row, column, from] {
    return result->cell_json(static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(column),
                             static_cast<std::uint64_t>(from), kCellPieceBytes);
  };
  auto text = co_await run_blocking(std::move(read));
  co_return JsonText{std::move(text)};
}

Task<json> db_results_close(CommandCall& call) {
  const std::string id = call.string_arg("resultId");
  auto store = call.services()->result_store;
  co_return store && store->close(id);
}

Task<json> db_queries_execute_in_transaction(CommandCall& call) {
  auto service = queries_database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  auto queries = call.arg<std::vector<std::string>>("queries");
  auto database = call.optional_arg<std::string>("database");
  const bool save = call.optional_arg<bool>("saveToHistory").value_or(false);
  auto tab_id = call.optional_arg<std::string>("tabId");
  std::vector<db::BatchStatementOptions> per_statement;
  if (const json* list = call.find_arg("statementOptions"); list && !list->is_null()) {
    if (!list->is_array()) call.fail_arg("statementOptions", json_type_error(*list, "a sequence"));
    for (const auto& item : *list) {
      try {
        auto options = domain::read_execute_options(item);
        per_statement.push_back(db::BatchStatementOptions{std::move(options.params), std::move(options.table_context)});
      } catch (const domain::JsonReadError& e) {
        call.fail_arg("statementOptions", e.what());
      }
    }
  }
  std::optional<std::uint64_t> expected;
  if (auto count = call.optional_arg<std::int64_t>("expectedRows")) {
    if (*count < 0) call.fail_arg("expectedRows", "invalid value: integer `" + std::to_string(*count) + "`, expected u64");
    expected = static_cast<std::uint64_t>(*count);
  }
  auto result = co_await db::execute_in_transaction(*service, std::move(connection_id), std::move(queries),
                                                    std::move(database), save, std::move(tab_id),
                                                    std::move(per_statement), expected);
  co_return json::parse(db::serialize_batch_result(result));
}

Task<json> db_queries_explain(CommandCall& call) {
  auto service = queries_database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string query = call.string_arg("query");
  // Read for their type only; they do not change the plan.
  call.optional_arg<std::string>("database");
  call.optional_arg<std::string>("tabId");
  auto plan = co_await db::explain_query(*service, std::move(connection_id), std::move(query));
  co_return domain::to_json_value(plan);
}

Task<json> db_queries_explain_analyze(CommandCall& call) {
  auto service = queries_database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string query = call.string_arg("query");
  call.optional_arg<std::string>("database");
  call.optional_arg<std::string>("tabId");
  auto plan = co_await db::explain_analyze_query(*service, std::move(connection_id), std::move(query));
  co_return domain::to_json_value(plan);
}

Task<json> db_queries_list_active(CommandCall& call) {
  auto tracker = call.services()->query_tracker;
  auto ids = co_await tracker->list_tracked_queries();
  json out = json::array();
  for (auto& id : ids) out.push_back(std::move(id));
  co_return out;
}

Task<json> db_queries_cancel(CommandCall& call) {
  auto tracker = call.services()->query_tracker;
  std::string query_id = call.string_arg("queryId");
  co_await tracker->cancel_tracked_query(std::move(query_id));
  co_return nullptr;
}

}  // namespace korvanest::api
