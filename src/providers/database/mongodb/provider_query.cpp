// Statements: classification, reads with cursors drained to the document cap,
// paging pushed into the command, and writes with their affected counts. A
// statement is checked against the operation before anything is sent.
#include <algorithm>
#include <set>

#include "providers/database/mongodb/command/command_document.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"
#include "providers/database/driver/result_rows.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

using domain::ColumnEditability;
using domain::ColumnInfo;
using domain::StatementKind;

// Looks only at the keys of the top-level stages, so a stage nested inside another is not found;
// an empty pipeline gives false.
bool pipeline_has(const cmd::Aggregate& a, std::initializer_list<const char*> keys) {
  return std::any_of(a.pipeline.begin(), a.pipeline.end(), [&](const BsonDocument& stage) {
    return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return bson_has_field(stage.get(), k); });
  });
}

// An aggregation writes when the document actually sent has a $out/$merge
// stage (its options are merged into it).
bool aggregate_writes(const cmd::Aggregate& a) {
  // The typed stages are tested first, and the whole command document is built only when they show
  // no write.
  return pipeline_has(a, {"$out", "$merge"}) || command_pipeline_writes(build_mongo_command(MongoCommand(a)));
}

// The one table that the read, write and read-only decisions rest on. The last branch is the
// catch-all: a command type added to the variant without a case here counts as a write, which
// keeps it out of execute_read.
ports::StatementClassification classify(const MongoCommand& command) {
  return std::visit(
      [](const auto& c) -> ports::StatementClassification {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Aggregate>) {
          return aggregate_writes(c) ? ports::StatementClassification{false, StatementKind::Write}
                                                     : ports::StatementClassification{true, StatementKind::Read};
        } else if constexpr (std::is_same_v<T, cmd::Find> || std::is_same_v<T, cmd::FindOne> ||
                             std::is_same_v<T, cmd::Count> || std::is_same_v<T, cmd::EstimatedDocumentCount> ||
                             std::is_same_v<T, cmd::Distinct> || std::is_same_v<T, cmd::ListIndexes> ||
                             std::is_same_v<T, cmd::ListDatabases> || std::is_same_v<T, cmd::ListCollections>) {
          return {true, StatementKind::Read};
        } else if constexpr (std::is_same_v<T, cmd::RunCommand>) {
          // What a raw command does is not examined, so it is never reported as read-only. Reads
          // and writes both accept it all the same, through is_read_operation and
          // is_write_operation.
          return {false, StatementKind::Utility};
        } else if constexpr (std::is_same_v<T, cmd::DropCollection> || std::is_same_v<T, cmd::CreateCollection> ||
                             std::is_same_v<T, cmd::DropDatabase> || std::is_same_v<T, cmd::CreateIndex> ||
                             std::is_same_v<T, cmd::DropIndex>) {
          return {false, StatementKind::Ddl};
        } else {
          return {false, StatementKind::Write};
        }
      },
      command);
}

bool can_apply_auto_limit(const MongoCommand& command) {
  // Any limit in the text counts, even limit(0), so such a find is left as typed although
  // has_limit_clause reports no limit for it.
  if (const auto* f = std::get_if<cmd::Find>(&command)) return !f->limit;
  // A $limit at any position in the pipeline blocks the automatic one. A writing aggregation is
  // excluded because $out and $merge must be the last stage, so nothing may be appended after
  // them.
  if (const auto* a = std::get_if<cmd::Aggregate>(&command)) return !pipeline_has(*a, {"$limit"}) && !aggregate_writes(*a);
  return false;
}

// Describes a column that is built here rather than inferred from documents. The type text also
// selects the value kind: INTEGER gives Int64, STRING gives String, and another text such as
// VARIANT leaves the default. It is read-only, since its values are not cells of a stored
// document.
ColumnInfo single_column(std::string name, std::string type, bool unique) {
  ColumnInfo c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.nullable = false;
  c.unique = unique;
  c.editability = ColumnEditability::Readonly;
  if (c.type == "INTEGER") c.kind = domain::ColumnValueKind::Int64;
  if (c.type == "STRING") c.kind = domain::ColumnValueKind::String;
  return c;
}

// Call it once columns and rows are complete, since the row keys are computed from both. The
// result is described as a single page holding everything: 7 rows give total_rows 7, page 1 and
// page_size 7.
void finish(QueryResult& r) {
  r.row_keys = driver::compute_row_keys(r.rows, 0, r.columns);
  r.total_rows = r.rows.size();
  r.page = 1;
  r.page_size = r.rows.size();
}

// Gives an empty string when the key is missing or not UTF-8 text, and a copy otherwise, so the
// result may outlive the document.
std::string text_field(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  return bson_iter_utf8(&it, nullptr);
}

// Accepts only the BSON int64 type, the one the server uses for cursor ids. Anything else reads as
// 0, which drain_cursor takes as a closed cursor.
std::int64_t int64_field(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_INT64(&it) ? bson_iter_int64(&it) : 0;
}

// The collection a cursor's getMore names: its namespace after the first dot.
std::string cursor_collection(const BsonDocument& cursor) {
  // Only the first dot separates, because a database name cannot contain one while a collection
  // name can: "shop.orders.archive" gives "orders.archive". Without a dot the result is empty, and
  // drain_cursor then sends no getMore.
  const std::string ns = text_field(cursor.get(), "ns");
  const std::size_t dot = ns.find('.');
  return dot == std::string::npos ? std::string() : ns.substr(dot + 1);
}

// Adds to what `out` already holds and skips array elements that are not documents. A missing
// array adds nothing, which drain_cursor sees as an empty batch.
void append_documents(const bson_t* cursor, const char* key, std::vector<BsonDocument>& out) {
  bson_iter_t it, item;
  if (!bson_iter_init_find(&it, cursor, key) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &item)) return;
  while (bson_iter_next(&item)) {
    if (BSON_ITER_HOLDS_DOCUMENT(&item)) out.push_back(BsonDocument::from_iter(item));
  }
}

// At most one of the two flags is set: a stall is noticed only while fewer documents than the cap
// are held.
struct Drained {
  std::vector<BsonDocument> documents;
  bool capped = false;   // the server had more than the cap
  bool stalled = false;  // a getMore gave nothing while the cursor stayed open
};

// First batch, then getMore in batches of 1000 while each brings documents,
// up to the cap. The loop ends on the cap, on an empty batch (a tailable
// cursor or change stream with nothing new, or a server that stalls) and on
// `stop`; a cursor it leaves open is killed.
Drained drain_cursor(mongoc_client_t* client, const std::string& db, const BsonDocument& reply,
                     mongoc_client_session_t* session, const std::atomic<bool>& stop) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.get(), "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    throw AppError(ErrorCode::QUERY_001, "Missing cursor in response");
  }
  BsonDocument cursor = BsonDocument::from_iter(it);
  bson_iter_t first;
  if (!bson_iter_init_find(&first, cursor.get(), "firstBatch") || !BSON_ITER_HOLDS_ARRAY(&first)) {
    throw AppError(ErrorCode::QUERY_001, "Missing firstBatch in cursor response");
  }
  Drained out;
  append_documents(cursor.get(), "firstBatch", out.documents);
  // An id of 0 means the server has already closed the cursor, so the first batch was the whole
  // result and the loop below does not run.
  std::int64_t id = int64_field(cursor.get(), "id");
  const std::string collection = cursor_collection(cursor);
  while (id != 0 && !collection.empty() && out.documents.size() < kMongoDocumentCap) {
    // Tested only when another batch is needed, so a stop that arrives after the last batch does
    // not discard a finished result. The cursor is killed before the throw because the code after
    // the loop is then skipped.
    if (stop.load()) {
      kill_server_cursor(client, db, collection, id, session);
      throw AppError::from_code(ErrorCode::QUERY_002);
    }
    BsonDocument more;
    // getMore has to be the first key, since that names the command. It runs in the session that
    // opened the cursor, as the server requires.
    BSON_APPEND_INT64(more.get(), "getMore", id);
    BSON_APPEND_UTF8(more.get(), "collection", collection.c_str());
    BSON_APPEND_INT64(more.get(), "batchSize", 1000);
    const BsonDocument next = run_command_blocking(client, db, more, session);
    bson_iter_t c;
    if (!bson_iter_init_find(&c, next.get(), "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&c)) {
      throw AppError(ErrorCode::QUERY_001, "Missing cursor in getMore response");
    }
    const BsonDocument batch = BsonDocument::from_iter(c);
    // Progress is measured by the growth of the list. Without this test a cursor that stays open
    // and sends empty batches would keep the loop, and a blocking thread with it, running on.
    const std::size_t before = out.documents.size();
    append_documents(batch.get(), "nextBatch", out.documents);
    id = int64_field(batch.get(), "id");
    if (out.documents.size() == before) {
      out.stalled = id != 0;
      break;
    }
  }
  // A nonzero id here means that the loop stopped before the server was done, either at the cap or
  // on an empty batch; only the first counts as capped.
  if (id != 0 && !collection.empty()) {
    out.capped = !out.stalled;
    kill_server_cursor(client, db, collection, id, session);
  }
  // Whole batches are appended, so the list can overshoot: a first batch of 101 and ten batches of
  // 1000 make 10,101 documents, cut to 10,000 here. The flag is set again because the cursor may
  // have closed with that very batch, in which case the block above did not run.
  if (out.documents.size() > kMongoDocumentCap) {
    out.capped = true;
    out.documents.resize(kMongoDocumentCap);
  }
  return out;
}

QueryResult cursor_result(const MongoCommand& command, Drained drained) {
  const bool change_stream = mongo_is_change_stream(command);
  QueryResult r;
  // A listing is reduced to the collections' names, one row each; an entry without a text name is
  // left out. Other cursors become rows through documents_to_result, which brings its own columns.
  if (std::holds_alternative<cmd::ListCollections>(command)) {
    r.columns = {single_column("collection", "STRING", true)};
    for (const BsonDocument& d : drained.documents) {
      bson_iter_t name;
      if (bson_iter_init_find(&name, d.get(), "name") && BSON_ITER_HOLDS_UTF8(&name)) {
        r.rows.push_back({domain::json(bson_iter_utf8(&name, nullptr))});
      }
    }
    finish(r);
  } else {
    r = documents_to_result(drained.documents);
  }
  // An empty batch is normal for a change stream but leaves an ordinary result possibly
  // incomplete, hence the two wordings.
  if (drained.stalled) {
    r.warnings.push_back(change_stream
                             ? "The change stream had no further events for now; reading stopped there and its cursor "
                               "was closed."
                             : "The server sent an empty batch while its cursor stayed open; reading stopped there and "
                               "the cursor was closed, so more documents may exist.");
  }
  if (drained.capped) {
    r.auto_limit_applied = kMongoDocumentCap;
    r.warnings.push_back("Only the first " + std::to_string(kMongoDocumentCap) +
                         " documents are shown; add a limit or a filter to see others.");
  }
  return r;
}

// Turns the reply into rows by the kind of command. Counts, distinct values and the database list
// are complete in one reply: their branches fill columns and rows and meet at finish(). A raw
// command and the cursor-based commands return early with a result that is already finished.
// `stop` matters only on the cursor path, where more requests may follow.
QueryResult reply_result(mongoc_client_t* client, const std::string& db, const MongoCommand& command,
                         const BsonDocument& reply, mongoc_client_session_t* session, const std::atomic<bool>& stop) {
  QueryResult r;
  if (std::holds_alternative<cmd::Count>(command) || std::holds_alternative<cmd::EstimatedDocumentCount>(command)) {
    r.columns = {single_column("count", "INTEGER", false)};
    r.rows.push_back({domain::json(document_integer_field(reply, "n"))});
  } else if (const auto* d = std::get_if<cmd::Distinct>(&command)) {
    bson_iter_t it, item;
    if (!bson_iter_init_find(&it, reply.get(), "values") || !BSON_ITER_HOLDS_ARRAY(&it)) {
      throw AppError(ErrorCode::QUERY_001, "Missing values in distinct response");
    }
    // The column is named after the field that was asked for. It is marked unique because the
    // server returns each distinct value once.
    r.columns = {single_column(d->key, "VARIANT", true)};
    bson_iter_recurse(&it, &item);
    while (bson_iter_next(&item)) r.rows.push_back({mongo_cell_value(item, false)});
  } else if (std::holds_alternative<cmd::ListDatabases>(command)) {
    bson_iter_t it, item;
    if (!bson_iter_init_find(&it, reply.get(), "databases") || !BSON_ITER_HOLDS_ARRAY(&it)) {
      throw AppError(ErrorCode::QUERY_001, "Missing databases in response");
    }
    r.columns = {single_column("database", "STRING", true)};
    bson_iter_recurse(&it, &item);
    while (bson_iter_next(&item)) {
      // Entries that are not documents, or that have no text name, are skipped rather than failing
      // the whole list.
      if (!BSON_ITER_HOLDS_DOCUMENT(&item)) continue;
      const BsonDocument entry = BsonDocument::from_iter(item);
      bson_iter_t name;
      if (bson_iter_init_find(&name, entry.get(), "name") && BSON_ITER_HOLDS_UTF8(&name)) {
        r.rows.push_back({domain::json(bson_iter_utf8(&name, nullptr))});
      }
    }
  } else if (std::holds_alternative<cmd::RunCommand>(command)) {
    // A command's reply is shown as it came: one row, one column per key.
    return documents_to_result({reply});
  } else {
    return cursor_result(command, drain_cursor(client, db, reply, session, stop));
  }
  finish(r);
  return r;
}

// Reads run these operations; everything else is refused before it is sent.
bool is_read_operation(const MongoCommand& command) {
  // db.runCommand is accepted here although classify does not call it read-only; read() makes up
  // for that by refusing it on a read-only connection.
  return std::holds_alternative<cmd::Find>(command) || std::holds_alternative<cmd::FindOne>(command) ||
         std::holds_alternative<cmd::Count>(command) || std::holds_alternative<cmd::EstimatedDocumentCount>(command) ||
         std::holds_alternative<cmd::Distinct>(command) || std::holds_alternative<cmd::ListIndexes>(command) ||
         std::holds_alternative<cmd::ListDatabases>(command) || std::holds_alternative<cmd::ListCollections>(command) ||
         std::holds_alternative<cmd::RunCommand>(command) ||
         (std::holds_alternative<cmd::Aggregate>(command) && !aggregate_writes(std::get<cmd::Aggregate>(command)));
}

// The count comes from a different field of the reply for each kind of command. Each value is
// raised to at least 0 before the cast, since -1 as an unsigned 64-bit number would be
// 18446744073709551615.
std::uint64_t affected(const MongoCommand& command, const BsonDocument& reply) {
  if (std::holds_alternative<cmd::Insert>(command) || std::holds_alternative<cmd::Delete>(command)) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, document_integer_field(reply, "n")));
  }
  if (std::holds_alternative<cmd::Update>(command) || std::holds_alternative<cmd::Replace>(command)) {
    // Counts documents that really changed, not those matched: an update that matches 5 documents,
    // 2 of which already have the new value, reports 3.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, document_integer_field(reply, "nModified")));
  }
  if (std::holds_alternative<cmd::FindAndModify>(command)) {
    bson_iter_t it;
    // The count sits one level down in this reply, inside lastErrorObject; without that document
    // nothing is counted as affected.
    if (!bson_iter_init_find(&it, reply.get(), "lastErrorObject") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return 0;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, document_integer_field(BsonDocument::from_iter(it), "n")));
  }
  if (std::holds_alternative<cmd::RunCommand>(command) || std::holds_alternative<cmd::Aggregate>(command)) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, document_integer_field(reply, "n")));
  }
  // Commands with no document count of their own, such as creating or dropping a collection or an
  // index, report 1 once they have succeeded.
  return 1;
}

// Writes run these; reads and listings are refused before anything is sent.
bool is_write_operation(const MongoCommand& command) {
  // The opposite of classify's read_only flag, so DDL and db.runCommand pass as well as the plain
  // writes.
  const auto c = classify(command);
  if (std::holds_alternative<cmd::Aggregate>(command)) return !c.read_only;
  return !c.read_only;
}

// renameCollection takes full names and runs only on admin.
bool runs_on_admin(const MongoCommand& command) {
  // The database list is an admin command too. For a raw command the first key decides, since it
  // is the command's name: {renameCollection: "shop.a", to: "shop.b"} goes to admin, while one
  // that starts with another key runs on the selected database.
  if (std::holds_alternative<cmd::ListDatabases>(command)) return true;
  const auto* run = std::get_if<cmd::RunCommand>(&command);
  bson_iter_t it;
  return run && bson_iter_init(&it, run->command.get()) && bson_iter_next(&it) &&
         std::string_view(bson_iter_key(&it)) == "renameCollection";
}

}  // namespace

bool mongo_command_reads_only(const MongoCommand& command) { return classify(command).read_only; }

bool mongo_is_change_stream(const MongoCommand& command) {
  const auto* a = std::get_if<cmd::Aggregate>(&command);
  return a && !a->pipeline.empty() && bson_has_field(a->pipeline.front().get(), "$changeStream");
}

// Keeps one parse, that of the latest text. The lock is not held while parsing, so two callers may
// parse the same text at once and the later one's result stays. Text that does not parse throws
// before anything is stored, which leaves the earlier entry in place. The shared pointer keeps a
// caller's command alive after the entry is replaced or taken.
std::shared_ptr<const MongoCommand> MongodbProvider::peek_parsed(std::string_view sql) const {
  {
    std::lock_guard lock(parsed_mutex_);
    if (parsed_ && parsed_text_ == sql) return parsed_;
  }
  auto command = std::make_shared<const MongoCommand>(parse_mongo_command(sql));
  std::lock_guard lock(parsed_mutex_);
  parsed_text_.assign(sql);
  parsed_ = command;
  return command;
}

// Looking up and clearing happen under one lock, so two runs of the same text cannot take the same
// parse: the second finds nothing and parses anew.
MongoCommand MongodbProvider::take_parsed(std::string_view sql) const {
  std::shared_ptr<const MongoCommand> held;
  {
    std::lock_guard lock(parsed_mutex_);
    if (parsed_ && parsed_text_ == sql) {
      held = std::move(parsed_);
      parsed_.reset();
      parsed_text_.clear();
    }
  }
  // A copy, because a caller of peek_parsed may still hold the same const command, and the run may
  // change its own, as paging does.
  if (held) return *held;
  return parse_mongo_command(sql);
}

ports::StatementClassification MongodbProvider::classify_statement(std::string_view sql) const {
  try {
    return classify(*peek_parsed(sql));
  } catch (const AppError&) {
    // Text that does not parse is reported as not read-only, so it never passes for a read; the
    // parse error itself comes up when the statement is run.
    return {false, StatementKind::Unknown};
  }
}

bool MongodbProvider::has_limit_clause(std::string_view sql) const {
  try {
    const auto parsed = peek_parsed(sql);
    const MongoCommand& command = *parsed;
    const auto* find = std::get_if<cmd::Find>(&command);
    // MongoDB treats limit(0) as no limit, hence the test for zero. Only a find is considered, so
    // a $limit stage in an aggregation gives false.
    return find && find->limit && *find->limit != 0;
  } catch (const AppError&) {
    return false;
  }
}

ports::AutoLimitDecision MongodbProvider::classify_for_auto_limit(std::string_view sql) const {
  try {
    // AlreadyLimited also stands for commands that cannot take a limit, such as counts and writes,
    // and below for text that does not parse: in each case the caller is to add none.
    return can_apply_auto_limit(*peek_parsed(sql)) ? ports::AutoLimitDecision::MayLimit
                                                          : ports::AutoLimitDecision::AlreadyLimited;
  } catch (const AppError&) {
    return ports::AutoLimitDecision::AlreadyLimited;
  }
}

Task<QueryResult> MongodbProvider::read(MongoCommand command, std::optional<std::string> query_id) const {
  // Both refusals come before target(), so a statement of the wrong kind gets its own message even
  // when there is no connection.
  if (!is_read_operation(command)) {
    throw AppError(ErrorCode::QUERY_001, "This statement changes data: run it as a write, not as a query");
  }
  if (std::holds_alternative<cmd::RunCommand>(command)) refuse_if_read_only("db.runCommand");
  const Target t = target();
  const std::string db = runs_on_admin(command) ? "admin" : t.database;
  // One session for the command and its cursor, so getMore reaches the same
  // server session; inside a transaction, the transaction's session.
  // The loop's stop lives as long as the job, which may outlast an abandoned await.
  auto stop = t.pool->stops().enter(this, std::move(query_id));
  // The job takes over the command and shares the pool, the transaction slot and the stop flag, so
  // it needs nothing from this coroutine once it is running on the pool's thread.
  auto work = [pool = t.pool, slot = transaction_, db, command = std::move(command), stop] {
    return with_client(*pool, *slot, true, [&](mongoc_client_t* client, mongoc_client_session_t* session) {
      const BsonDocument reply = run_command_blocking(client, db, build_mongo_command(command), session);
      QueryResult r = reply_result(client, db, command, reply, session, *stop);
      // Gives the result the same kind that classify reports for a raw command.
      if (std::holds_alternative<cmd::RunCommand>(command)) r.kind = StatementKind::Utility;
      return r;
    });
  };
  co_return co_await t.pool->run(std::move(work));
}

Task<QueryResult> MongodbProvider::execute_read(std::string sql, std::vector<DbValue>) const {
  co_return co_await read(take_parsed(sql));
}

Task<QueryResult> MongodbProvider::execute_read_tracked(std::string query_id, std::string sql,
                                                        std::vector<DbValue>) const {
  co_return co_await read(take_parsed(sql), std::move(query_id));
}

Task<void> MongodbProvider::cancel_query(std::string query_id) const {
  if (auto pool = [&] {
        // The pool pointer is copied under the lock and used outside it, so a disconnect at the
        // same time cannot free the pool during the cancel. Without a pool there is nothing to
        // stop and the call does nothing.
        std::lock_guard lock(state_mutex_);
        return pool_;
      }()) {
    pool->stops().cancel(query_id);
  }
  co_return;
}

Task<QueryResult> MongodbProvider::execute_read_with_pagination(std::string sql, std::vector<DbValue>,
                                                                std::uint64_t limit, std::uint64_t offset) const {
  MongoCommand command = take_parsed(sql);
  // A command that has its own limit, or cannot take one, runs as typed; limit and offset are then
  // ignored.
  if (can_apply_auto_limit(command)) {
    if (auto* f = std::get_if<cmd::Find>(&command)) {
      // The page offset counts from where the statement's own skip ends: skip(20) with offset 100
      // gives 120.
      f->skip = offset + f->skip.value_or(0);
      f->limit = limit;
    } else if (auto* a = std::get_if<cmd::Aggregate>(&command)) {
      BsonDocument skip, take;
      // The order of the two stages matters. With offset 200 and limit 100, skipping first yields
      // documents 201 to 300; limiting first would leave 100 documents and then skip them all.
      BSON_APPEND_INT64(skip.get(), "$skip", static_cast<std::int64_t>(offset));
      BSON_APPEND_INT64(take.get(), "$limit", static_cast<std::int64_t>(limit));
      a->pipeline.push_back(std::move(skip));
      a->pipeline.push_back(std::move(take));
    }
  }
  co_return co_await read(std::move(command));
}

Task<WriteResult> MongodbProvider::execute_write(std::string sql, std::vector<DbValue>) const {
  MongoCommand command = take_parsed(sql);
  // The statement's kind is checked before the connection's read-only state, so a find sent here
  // gets this message on either sort of connection.
  if (!is_write_operation(command)) {
    throw AppError(ErrorCode::QUERY_001, "Unexpected command type for affected rows");
  }
  refuse_if_read_only("this statement");
  const Target t = target();
  const std::string db = runs_on_admin(command) ? "admin" : t.database;
  auto work = [pool = t.pool, slot = transaction_, db, command = std::move(command)] {
    // A write has a single reply and no cursor, so it asks for no session of its own. While a
    // transaction is open it still runs in that transaction's session, and so takes effect only
    // with the commit.
    return with_client(*pool, *slot, false, [&](mongoc_client_t* client, mongoc_client_session_t* session) {
      const BsonDocument reply = run_command_blocking(client, db, build_mongo_command(command), session);
      return WriteResult{affected(command, reply)};
    });
  };
  co_return co_await t.pool->run(std::move(work));
}

}  // namespace korvanest::providers::database::mongodb
