// Streamed reads: the server's batches as chunks of the caller's size. A find
// first learns the union of its documents' top-level keys with one
// aggregation, so every chunk has the same columns (an export keeps the
// first chunk's header). The table view stops after 10,000 documents.
#include <chrono>
#include <set>

#include "providers/database/mongodb/command/command_document.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

struct SessionDeleter {
  void operator()(mongoc_client_session_t* s) const { mongoc_client_session_destroy(s); }
};

// A client and a session held for the whole stream (getMore reaches the
// server session that opened the cursor). It keeps the pool alive: the last
// copy may go with a blocking task that ends after the stream's caller has
// moved on, even after the provider is gone. Members end in reverse order:
// the session, then the client, then the pool.
struct StreamLink {
  explicit StreamLink(std::shared_ptr<MongoPool> owner) : pool(std::move(owner)), lease(*pool) {
    bson_error_t error{};
    session.reset(mongoc_client_start_session(lease.get(), nullptr, &error));
    if (!session) throw mongo_session_error(error);
  }
  std::shared_ptr<MongoPool> pool;
  MongoPool::Lease lease;
  std::unique_ptr<mongoc_client_session_t, SessionDeleter> session;
};

struct Batch {
  std::vector<BsonDocument> documents;
  std::int64_t id = 0;
};

std::vector<BsonDocument> documents_of(const bson_t* cursor, const char* key) {
  std::vector<BsonDocument> out;
  bson_iter_t it, item;
  if (!bson_iter_init_find(&it, cursor, key) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &item)) return out;
  while (bson_iter_next(&item)) {
    if (BSON_ITER_HOLDS_DOCUMENT(&item)) out.push_back(BsonDocument::from_iter(item));
  }
  return out;
}

BsonDocument cursor_of(const BsonDocument& reply, const char* missing) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.get(), "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    throw AppError(ErrorCode::QUERY_001, missing);
  }
  return BsonDocument::from_iter(it);
}

std::int64_t cursor_id(const bson_t* cursor) {
  bson_iter_t it;
  return bson_iter_init_find(&it, cursor, "id") && BSON_ITER_HOLDS_INT64(&it) ? bson_iter_int64(&it) : 0;
}

std::string collection_of(const bson_t* cursor) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cursor, "ns") || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  const std::string ns = bson_iter_utf8(&it, nullptr);
  const std::size_t dot = ns.find('.');
  return dot == std::string::npos ? std::string() : ns.substr(dot + 1);
}

BsonDocument union_tail_stage(const char* json) {
  bson_error_t error;
  return BsonDocument(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &error));
}

// The stages that turn documents into one document listing their top-level keys.
std::vector<BsonDocument> field_union_tail() {
  static const char* const kTail[] = {
      R"({"$project": {"fields": {"$map": {"input": {"$objectToArray": "$$ROOT"}, "as": "kv", "in": "$$kv.k"}}}})",
      R"({"$unwind": "$fields"})",
      R"({"$group": {"_id": null, "fields": {"$addToSet": "$fields"}}})",
  };
  std::vector<BsonDocument> stages;
  for (const char* json : kTail) stages.push_back(union_tail_stage(json));
  return stages;
}

BsonDocument find_union_command(const cmd::Find& find, bool capped) {
  BsonDocument command;
  BSON_APPEND_UTF8(command.get(), "aggregate", find.collection.c_str());
  bson_t stages;
  BSON_APPEND_ARRAY_BEGIN(command.get(), "pipeline", &stages);
  const auto pipeline = field_union_pipeline(find, capped);
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    bson_append_document(&stages, std::to_string(i).c_str(), -1, pipeline[i].get());
  }
  bson_append_array_end(command.get(), &stages);
  BsonDocument empty;
  BSON_APPEND_DOCUMENT(command.get(), "cursor", empty.get());
  return command;
}

// The aggregation itself, followed by the key-union stages (same options).
BsonDocument aggregate_union_command(const cmd::Aggregate& aggregate) {
  cmd::Aggregate unioned = aggregate;
  for (auto& stage : field_union_tail()) unioned.pipeline.push_back(std::move(stage));
  return build_mongo_command(unioned);
}

// The union of the keys, ordered as result columns are: by bytes, "_id" first.
std::vector<std::string> infer_fields(StreamLink& link, const std::string& db, const BsonDocument& command) {
  const BsonDocument reply = run_command_blocking(link.lease.get(), db, command, link.session.get());
  const BsonDocument cursor = cursor_of(reply, "Missing cursor in field-union response");
  bson_iter_t first;
  if (!bson_iter_init_find(&first, cursor.get(), "firstBatch") || !BSON_ITER_HOLDS_ARRAY(&first)) {
    throw AppError(ErrorCode::QUERY_001, "Missing firstBatch in field-union response");
  }
  std::set<std::string> names;
  const auto docs = documents_of(cursor.get(), "firstBatch");
  bson_iter_t fields, item;
  if (!docs.empty() && bson_iter_init_find(&fields, docs[0].get(), "fields") && BSON_ITER_HOLDS_ARRAY(&fields) &&
      bson_iter_recurse(&fields, &item)) {
    while (bson_iter_next(&item)) {
      if (BSON_ITER_HOLDS_UTF8(&item)) names.insert(bson_iter_utf8(&item, nullptr));
    }
  }
  std::vector<std::string> ordered(names.begin(), names.end());
  if (const auto id = std::find(ordered.begin(), ordered.end(), "_id"); id != ordered.end()) {
    std::rotate(ordered.begin(), id, id + 1);
  }
  return ordered;
}

void kill_cursor(StreamLink& link, const std::string& db, const std::string& collection, std::int64_t id) {
  kill_server_cursor(link.lease.get(), db, collection, id, link.session.get());
}

struct NextBatch {
  std::shared_ptr<StreamLink> link;
  std::string db;
  std::string collection;
  std::int64_t id = 0;
  std::size_t chunk_size = 0;
};

// The one place a stream waits on the server for its cursor's next batch.
// A getMore of a tailable cursor or change stream waits as long as the
// server decides (its awaitData time): it waits under the program's
// allowance for such waits, holding no thread of the blocking pool.
Task<Batch> await_cursor_batch(NextBatch next) {
  auto more = [next = std::move(next)] {
    BsonDocument command;
    BSON_APPEND_INT64(command.get(), "getMore", next.id);
    BSON_APPEND_UTF8(command.get(), "collection", next.collection.c_str());
    BSON_APPEND_INT64(command.get(), "batchSize", static_cast<std::int64_t>(next.chunk_size));
    const BsonDocument cursor =
        cursor_of(run_command_blocking(next.link->lease.get(), next.db, command, next.link->session.get()),
                  "Missing cursor in getMore response");
    return Batch{documents_of(cursor.get(), "nextBatch"), cursor_id(cursor.get())};
  };
  co_return co_await run_waiting(std::move(more));
}

Task<void> close_stream_cursor(std::shared_ptr<StreamLink> link, std::string db, std::string collection,
                               std::int64_t id) {
  if (id == 0 || collection.empty()) co_return;
  auto kill = [link = std::move(link), db = std::move(db), collection = std::move(collection), id] {
    kill_cursor(*link, db, collection, id);
  };
  co_await run_blocking(std::move(kill));
}

// Between empty batches of a change stream: a pause without a thread, so
// that a server answering at once does not make the loop spin.
constexpr std::chrono::milliseconds kChangeStreamPause{200};

}  // namespace

std::vector<BsonDocument> field_union_pipeline(const cmd::Find& find, bool capped) {
  std::vector<BsonDocument> stages;
  BsonDocument match;
  BSON_APPEND_DOCUMENT(match.get(), "$match", find.filter.get());
  stages.push_back(std::move(match));
  if (find.sort) {
    BsonDocument sort;
    BSON_APPEND_DOCUMENT(sort.get(), "$sort", find.sort->get());
    stages.push_back(std::move(sort));
  }
  if (find.skip) {
    BsonDocument skip;
    BSON_APPEND_INT64(skip.get(), "$skip", static_cast<std::int64_t>(*find.skip));
    stages.push_back(std::move(skip));
  }
  const std::uint64_t cap = kMongoDocumentCap;
  if (capped || find.limit) {
    const std::uint64_t n = find.limit ? (capped ? std::min(*find.limit, cap) : *find.limit) : cap;
    BsonDocument limit;
    BSON_APPEND_INT64(limit.get(), "$limit", static_cast<std::int64_t>(n));
    stages.push_back(std::move(limit));
  }
  for (auto& stage : field_union_tail()) stages.push_back(std::move(stage));
  return stages;
}

Task<ports::StreamSummary> MongodbProvider::execute_read_streaming(std::string sql, std::vector<DbValue>,
                                                                   std::size_t rows_per_batch,
                                                                   ports::BatchConsumer consumer,
                                                                   std::optional<std::string> query_id) const {
  co_return co_await stream(std::move(sql), rows_per_batch, std::move(consumer), false, std::move(query_id));
}

Task<ports::StreamSummary> MongodbProvider::execute_read_streaming_with_context(std::string sql,
                                                                                std::vector<DbValue>,
                                                                                std::size_t rows_per_batch,
                                                                                ports::BatchConsumer consumer,
                                                                                std::optional<std::string> query_id) const {
  co_return co_await stream(std::move(sql), rows_per_batch, std::move(consumer), true, std::move(query_id));
}

Task<ports::StreamSummary> MongodbProvider::stream(std::string sql, std::size_t chunk_size,
                                                   ports::BatchConsumer consumer, bool table_view,
                                                   std::optional<std::string> query_id) const {
  const Target t = target();
  MongoCommand command = take_parsed(sql);
  const auto* find = std::get_if<cmd::Find>(&command);
  const bool cursor_operation = find || std::holds_alternative<cmd::FindOne>(command) ||
                                std::holds_alternative<cmd::Aggregate>(command);
  ports::StreamSummary summary;
  bool in_transaction = false;
  {
    std::lock_guard lock(transaction_->mutex);
    in_transaction = transaction_->session != nullptr;
  }
  // Inside a transaction the read runs in its session, as one result.
  if (!cursor_operation || (table_view && (!find || find->projection)) || in_transaction ||
      !mongo_command_reads_only(command)) {
    QueryResult whole = co_await read(std::move(command), std::move(query_id));
    summary.rows = whole.rows.size();
    summary.batches = 1;
    co_await consumer(std::move(whole));
    co_return summary;
  }
  const std::string db = t.database;
  const auto stop = t.pool->stops().enter(this, std::move(query_id));
  auto open = [pool = t.pool] { return std::make_shared<StreamLink>(pool); };
  std::shared_ptr<StreamLink> link = co_await t.pool->run(std::move(open));
  // Every chunk carries the union of the documents' keys: of a find without
  // projection (whose keys are all keys), and of an aggregation on the plain
  // stream (an export), learnt by running it once with the union stages.
  std::optional<std::vector<std::string>> fields;
  std::optional<BsonDocument> union_command;
  if (find && !find->projection) {
    // The plain stream reads every document, so its union covers them all.
    union_command = find_union_command(*find, table_view);
  } else if (const auto* aggregate = std::get_if<cmd::Aggregate>(&command);
             aggregate && !table_view && !mongo_is_change_stream(command)) {
    // (A change stream's documents are yet to come: its chunks carry their own keys.)
    union_command = aggregate_union_command(*aggregate);
  }
  if (union_command) {
    auto infer = [link, db, c = std::move(*union_command)] { return infer_fields(*link, db, c); };
    fields = co_await run_blocking(std::move(infer));
  }
  auto first = [link, db, document = build_mongo_command(command)] {
    const BsonDocument cursor =
        cursor_of(run_command_blocking(link->lease.get(), db, document, link->session.get()), "Missing cursor in response");
    bson_iter_t batch;
    if (!bson_iter_init_find(&batch, cursor.get(), "firstBatch") || !BSON_ITER_HOLDS_ARRAY(&batch)) {
      throw AppError(ErrorCode::QUERY_001, "Missing firstBatch in cursor response");
    }
    return std::make_pair(Batch{documents_of(cursor.get(), "firstBatch"), cursor_id(cursor.get())},
                          collection_of(cursor.get()));
  };
  auto [batch, collection] = co_await run_blocking(std::move(first));
  const bool change_stream = mongo_is_change_stream(command);
  bool first_chunk = true;
  for (;;) {
    bool at_cap = false;
    if (table_view && summary.rows + batch.documents.size() >= kMongoDocumentCap) {
      batch.documents.resize(std::min<std::size_t>(batch.documents.size(), kMongoDocumentCap - summary.rows));
      at_cap = true;
    }
    // The first chunk is delivered even when empty; an empty later batch never.
    if (!batch.documents.empty() || first_chunk) {
      QueryResult chunk = mongo_chunk_result(batch.documents, fields, summary.rows, !table_view);
      summary.rows += batch.documents.size();
      ++summary.batches;
      first_chunk = false;
      std::optional<AppError> failed;
      try {
        co_await consumer(std::move(chunk));
      } catch (const AppError& e) {
        failed = e;
      }
      if (failed) {
        co_await close_stream_cursor(link, db, collection, batch.id);
        throw *failed;
      }
    }
    if (at_cap) {
      co_await close_stream_cursor(link, db, collection, batch.id);
      break;
    }
    if (batch.id == 0 || collection.empty()) break;
    // The next batch. A plain cursor that gives an empty one (while still
    // open: a server that stalls) ends there; a change stream waits for more.
    for (;;) {
      if (stop->load()) {
        co_await close_stream_cursor(link, db, collection, batch.id);
        throw AppError::from_code(ErrorCode::QUERY_002);
      }
      const std::int64_t id = batch.id;
      batch = co_await await_cursor_batch(NextBatch{link, db, collection, id, chunk_size});
      if (!batch.documents.empty() || batch.id == 0 || !change_stream) break;
      asio::steady_timer pause(co_await asio::this_coro::executor, kChangeStreamPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (batch.documents.empty()) {
      co_await close_stream_cursor(link, db, collection, batch.id);
      break;
    }
  }
  auto release = [link = std::move(link)]() mutable { link.reset(); };
  co_await run_blocking(std::move(release));
  co_return summary;
}

}  // namespace korvanest::providers::database::mongodb
