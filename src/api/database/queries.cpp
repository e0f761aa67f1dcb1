#include "api/database/queries.hpp"

#include <asio/post.hpp>

#include <memory>

#include "domain/stream_channel.hpp"
#include "services/database/batch.hpp"
#include "services/database/explain.hpp"
#include "services/database/open_table_stream.hpp"
#include "services/database/service.hpp"
#include "services/database/tracked_call.hpp"
#include "services/sessions/session_service.hpp"
#include "state/services.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {
namespace {

namespace db = services::database;
using domain::ExecuteOptions;
using domain::QueryResult;

constexpr std::size_t kFreeAsideRows = 10'000;

std::shared_ptr<db::DatabaseService> database_service(CommandCall& call) {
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

// The written text is the answer: parsing a large result back into a value
// and writing it again cost more than the query.
JsonText result_text(QueryResult result) {
  JsonText text{domain::serialize_query_result_to_json(result)};
  // Millions of values take a while to free: that happens on another
  // thread while the answer goes on its way, not before it.
  if (result.rows.size() >= kFreeAsideRows) {
    asio::post(Runtime::global().executor(),
               [values = std::make_shared<QueryResult>(std::move(result))]() mutable { values.reset(); });
  }
  return text;
}

}  // namespace

Task<JsonText> db_queries_execute(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string query = call.string_arg("query");
  ExecuteOptions options = options_arg(call);
  // A tab's statement goes through the tab's session: inside its open
  // transaction, and a typed BEGIN / COMMIT / ROLLBACK acts on it.
  if (auto sessions = call.services()->session_service; sessions && options.session_id) {
    auto session = sessions->get(*options.session_id);
    if (session && session->connection_id == connection_id) {
      std::string id = *options.session_id;
      auto result = co_await sessions->execute_with_options(std::move(id), std::move(query), std::move(options));
      co_return result_text(std::move(result));
    }
  }
  if (!options.query_id) {
    auto result = co_await service->execute_user_query(std::move(connection_id), std::move(query), std::move(options));
    co_return result_text(std::move(result));
  }
  const std::string query_id = *options.query_id;
  domain::SharedText session = options.session_id;
  std::function<Task<QueryResult>(CancellationSignal)> work = [service, connection_id, query,
                                                               options](CancellationSignal cancelled) {
    return execute_owned(service, connection_id, query, options, std::move(cancelled));
  };
  auto result =
      co_await db::run_tracked<QueryResult>(*service, query_id, connection_id, session, query, std::move(work));
  co_return result_text(std::move(result));
}

Task<json> db_queries_execute_stream(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string query = call.string_arg("query");
  ExecuteOptions options = options_arg(call);
  auto channel = call.channel_arg("onEvent");
  if (!options.query_id) throw AppError(ErrorCode::VALID_001, "streaming execute requires options.queryId");

  auto sink = std::make_shared<db::QueryStreamSink>(std::make_shared<ShellStreamChannel>(std::move(channel)));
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
  co_return nullptr;
}

Task<json> db_queries_execute_in_transaction(CommandCall& call) {
  auto service = database_service(call);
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
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string query = call.string_arg("query");
  // Read for their type only; they do not change the plan.
  call.optional_arg<std::string>("database");
  call.optional_arg<std::string>("tabId");
  auto plan = co_await db::explain_query(*service, std::move(connection_id), std::move(query));
  co_return domain::to_json_value(plan);
}

Task<json> db_queries_explain_analyze(CommandCall& call) {
  auto service = database_service(call);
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
