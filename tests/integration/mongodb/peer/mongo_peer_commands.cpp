// The commands the peer answers: the dispatch (the handshake, transactions,
// the table of handlers) and the reply builders the handlers share. The
// handlers live by family in mongo_peer_{queries,writes,catalog,explain}.cpp.
// Every handler runs under the state mutex.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "mongo_peer.hpp"
#include "mongo_peer_commands.hpp"
#include "mongo_peer_state.hpp"
#include "mongo_peer_values.hpp"

namespace korvanest::tests::mongo_peer {

namespace detail {

namespace {

// Drivers may meet either number type for ok, so the variant set on the peer decides it for each
// successful reply.
void append_ok(const Context& c, bson_t* out) {
  if (c.impl.variants.ok_as_int32) {
    BSON_APPEND_INT32(out, "ok", 1);
  } else {
    BSON_APPEND_DOUBLE(out, "ok", 1.0);
  }
}

}  // namespace

// Appends ok after the fields already in the document, so a handler must finish its reply before
// calling this. Taking the Doc by value lets callers move theirs in.
Doc ok(const Context& c, Doc out) {
  append_ok(c, out.get());
  return out;
}

// The ok field is a Double here whatever the variants say; ok_as_int32 shapes successful replies
// only.
Doc error(int code, const char* code_name, const std::string& message) {
  Doc out;
  BSON_APPEND_DOUBLE(out.get(), "ok", 0.0);
  BSON_APPEND_UTF8(out.get(), "errmsg", message.c_str());
  BSON_APPEND_INT32(out.get(), "code", code);
  BSON_APPEND_UTF8(out.get(), "codeName", code_name);
  return out;
}

// Sends the same count or size in the number type that the variants choose, so handlers should use
// this for statistics instead of appending a number themselves.
void append_size(const Context& c, bson_t* out, const char* key, std::int64_t value) {
  switch (c.impl.variants.sizes) {
    case ReplyVariants::Sizes::Double: BSON_APPEND_DOUBLE(out, key, static_cast<double>(value)); break;
    case ReplyVariants::Sizes::Int32: BSON_APPEND_INT32(out, key, static_cast<int32_t>(value)); break;
    case ReplyVariants::Sizes::Int64: BSON_APPEND_INT64(out, key, value); break;
  }
}

// Looks up with find, not with subscripts, so asking for a missing name doesn't create it. The
// pointer leads into the command's store: writes through it change the data, and it must not be
// used after the collection is erased.
Collection* find_collection(Context& c, const std::string& db, const std::string& coll) {
  const auto d = c.store.find(db);
  if (d == c.store.end()) return nullptr;
  const auto it = d->second.find(coll);
  return it == d->second.end() ? nullptr : &it->second;
}

// Follows a view one step to its source in the same database. A missing collection, or a view
// whose source is missing, reads as empty instead of failing.
std::vector<Doc> read_collection(Context& c, const std::string& coll) {
  const Collection* found = find_collection(c, c.db, coll);
  if (found && found->view_on) found = find_collection(c, c.db, *found->view_on);
  return found ? found->docs() : std::vector<Doc>{};
}

std::string ns(const Context& c, const std::string& coll) { return c.db + "." + coll; }

// Splits the documents into a first batch and a stored rest. With 250 documents and a batch of
// 100, the reply carries 100 and a new cursor id, and the stored cursor holds all 250 with its
// position at 100. When all fit, or when single is set, the id is 0 and nothing is stored; with
// single, documents past the batch are left out.
Doc cursor_reply(Context& c, const std::string& space, std::vector<Doc> docs, std::int64_t batch, bool single,
                 const char* batch_key) {
  // Zero or less stands for no batch size given, and 101 is then used.
  if (batch <= 0) batch = 101;
  const std::size_t first = std::min<std::size_t>(docs.size(), static_cast<std::size_t>(batch));
  std::int64_t id = 0;
  // The head is copied before the documents are moved into the cursor below; the other way round
  // it would be read from a moved-from vector.
  const std::vector<Doc> head(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(first));
  if (!single && first < docs.size()) {
    id = c.impl.next_cursor++;
    c.impl.cursors[id] = Cursor{space, std::move(docs), first};
  }
  Doc out;
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(out.get(), "cursor", &cursor);
  append_docs(&cursor, batch_key, head);
  BSON_APPEND_INT64(&cursor, "id", id);
  BSON_APPEND_UTF8(&cursor, "ns", space.c_str());
  bson_append_document_end(out.get(), &cursor);
  return ok(c, std::move(out));
}

// Keeps the matching documents in their order. It works on its own copy, so moving documents out
// doesn't touch the collection unless the caller moved it in.
std::vector<Doc> filtered(std::vector<Doc> docs, const bson_t* filter) {
  std::vector<Doc> out;
  for (Doc& d : docs) {
    if (matches(d.get(), filter)) out.push_back(std::move(d));
  }
  return out;
}

// Skips first and limits what remains: 10 documents with skip 8 and limit 5 leave 2. A skip past
// the end is cut to the size and leaves none; zero or negative values switch either step off.
std::vector<Doc> skip_limit(std::vector<Doc> docs, std::int64_t skip, std::int64_t limit) {
  if (skip > 0) docs.erase(docs.begin(), docs.begin() + std::min<std::ptrdiff_t>(skip, static_cast<std::ptrdiff_t>(docs.size())));
  if (limit > 0 && docs.size() > static_cast<std::size_t>(limit)) docs.resize(static_cast<std::size_t>(limit));
  return docs;
}

// An empty document gives an empty string.
std::string first_key(const bson_t* d) {
  bson_iter_t it;
  return bson_iter_init(&it, d) && bson_iter_next(&it) ? bson_iter_key(&it) : "";
}

namespace {

// Returns without ok, because handle still appends the replica set fields and adds ok last.
Doc hello(const Context& c) {
  Doc out;
  // A client that greets with isMaster or ismaster reads the old field name, so the reply follows
  // the form of the request.
  const bool legacy = !has(c.body, "hello");
  BSON_APPEND_BOOL(out.get(), legacy ? "ismaster" : "isWritablePrimary", true);
  if (has(c.body, "helloOk")) BSON_APPEND_BOOL(out.get(), "helloOk", true);
  BSON_APPEND_INT32(out.get(), "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(out.get(), "maxMessageSizeBytes", 48000000);
  BSON_APPEND_INT32(out.get(), "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(out.get(), "localTime",
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  BSON_APPEND_INT32(out.get(), "logicalSessionTimeoutMinutes", 30);
  // The counter grows with each hello, also when the same connection sends several.
  BSON_APPEND_INT32(out.get(), "connectionId", ++c.impl.connection_id);
  BSON_APPEND_INT32(out.get(), "minWireVersion", 0);
  BSON_APPEND_INT32(out.get(), "maxWireVersion", c.options.max_wire_version);
  BSON_APPEND_BOOL(out.get(), "readOnly", false);
  if (c.options.streaming_hello) {
    bson_t version;
    bson_oid_t process;
    bson_oid_init_from_string(&process, "65a000000000000000000abc");
    BSON_APPEND_DOCUMENT_BEGIN(out.get(), "topologyVersion", &version);
    BSON_APPEND_OID(&version, "processId", &process);
    // The process id and counter are fixed, so to a client the topology never changes during a
    // stream.
    BSON_APPEND_INT64(&version, "counter", 0);
    bson_append_document_end(out.get(), &version);
  }
  return out;
}

using Handler = std::function<Doc(Context&)>;

// The table is built once, on the first call. Lookups are exact, including case, and handlers get
// their state only through the Context. The hello forms, peerCommands and the commit and abort
// commands aren't listed, since handle answers them before it looks here.
const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"ping", [](Context& c) { return ok(c); }},
      {"endSessions", [](Context& c) { return ok(c); }},
      {"buildInfo", [](Context& c) { return ok(c, Doc::from_json(R"({"version": "7.0.0", "versionArray": [7, 0, 0, 0]})")); }},
      {"find", find_command},
      {"getMore", get_more},
      {"killCursors", kill_cursors},
      {"aggregate", aggregate},
      {"insert", insert_command},
      {"update", update_command},
      {"delete", delete_command},
      {"findAndModify", find_and_modify},
      {"count", count_command},
      {"distinct", distinct_command},
      {"listDatabases", list_databases},
      {"listCollections", list_collections},
      {"listIndexes", list_indexes},
      {"dbStats", db_stats},
      {"collStats", coll_stats},
      {"create", create},
      {"drop", drop},
      {"dropDatabase", drop_database},
      {"createIndexes", create_indexes},
      {"dropIndexes", drop_indexes},
      {"renameCollection", rename_collection},
      {"explain", explain},
  };
  return table;
}

// Names a transaction by its session and number, such as the lsid's JSON followed by "#3". The
// result is empty when either field is missing, which handle takes as running outside a
// transaction.
std::string transaction_key(const bson_t* body) {
  const auto lsid = sub_document(body, "lsid");
  if (!lsid || !has(body, "txnNumber")) return {};
  return lsid->json() + "#" + std::to_string(integer_of(body, "txnNumber", 0));
}

}  // namespace

}  // namespace detail

// Answers one command under the lock, from start to end. The order of steps matters: hello returns
// before the log, so handshakes and heartbeats aren't recorded, while refused and unknown commands
// are. The first key of the body names the command, so the body must keep its field order.
Doc MongoPeer::handle(const Doc& body, const std::string& db, bool& close_connection) {
  using namespace detail;
  std::lock_guard lock(impl_->mutex);
  bson_iter_t first;
  if (!bson_iter_init(&first, body.get()) || !bson_iter_next(&first)) return error(9, "FailedToParse", "empty command");
  const std::string name = bson_iter_key(&first);
  // Always points at the live data; it serves only the replies made before a transaction's store
  // is chosen.
  Context probe{*impl_, options_, body.get(), db, impl_->data, close_connection};
  if (name == "hello" || name == "isMaster" || name == "ismaster") {
    Doc out = hello(probe);
    if (options_.set_name) {
      const std::string me = "127.0.0.1:" + std::to_string(port_);
      BSON_APPEND_UTF8(out.get(), "setName", options_.set_name->c_str());
      BSON_APPEND_INT32(out.get(), "setVersion", 1);
      BSON_APPEND_BOOL(out.get(), "secondary", false);
      bson_t hosts;
      BSON_APPEND_ARRAY_BEGIN(out.get(), "hosts", &hosts);
      BSON_APPEND_UTF8(&hosts, "0", me.c_str());
      bson_append_array_end(out.get(), &hosts);
      BSON_APPEND_UTF8(out.get(), "primary", me.c_str());
      BSON_APPEND_UTF8(out.get(), "me", me.c_str());
    }
    return ok(probe, std::move(out));
  }
  impl_->log.emplace_back(db, without_envelope(body.get()));
  if (name == "peerCommands") {
    // For clients in other languages: what was recorded so far (this call included).
    Doc list;
    for (std::size_t i = 0; i < impl_->log.size(); ++i) {
      BSON_APPEND_DOCUMENT(list.get(), std::to_string(i).c_str(), impl_->log[i].second.get());
    }
    Doc out;
    BSON_APPEND_ARRAY(out.get(), "commands", list.get());
    return ok(probe, std::move(out));
  }
  // Runs before the transaction steps, so a refused commit leaves its transaction open and the
  // client can send it again. The reply is built by hand because error would add a code, and the
  // errmsg must be able to be absent.
  if (const auto refusal = impl_->refusals.find(name); refusal != impl_->refusals.end()) {
    Doc out;
    BSON_APPEND_DOUBLE(out.get(), "ok", 0.0);
    if (!refusal->second.empty()) BSON_APPEND_UTF8(out.get(), "errmsg", refusal->second.c_str());
    impl_->refusals.erase(refusal);
    return out;
  }
  const std::string txn = transaction_key(body.get());
  const bool starts = flag_of(body.get(), "startTransaction");
  if ((starts || name == "commitTransaction" || name == "abortTransaction") && !options_.set_name) {
    return error(20, "IllegalOperation", "Transaction numbers are only allowed on a replica set member or mongos");
  }
  // Starting a transaction copies the whole store. The same command then goes on below and already
  // runs on that copy.
  if (starts) impl_->transactions[txn] = impl_->data;
  if (name == "commitTransaction" || name == "abortTransaction") {
    const auto open = impl_->transactions.find(txn);
    if (open == impl_->transactions.end()) return error(251, "NoSuchTransaction", "Transaction with " + txn + " has been aborted.");
    // A commit replaces the live store with the transaction's copy as a whole; an abort only
    // discards the copy.
    if (name == "commitTransaction") impl_->data = std::move(open->second);
    impl_->transactions.erase(open);
    return ok(probe);
  }
  // Retryable writes also carry lsid and txnNumber without starting a transaction. Their key isn't
  // found here, so they run on the live data.
  const auto open = txn.empty() ? impl_->transactions.end() : impl_->transactions.find(txn);
  // Binds by reference, so what a handler writes through its context lands in the chosen store and
  // stays unseen outside an open transaction until the commit.
  Store& store = open == impl_->transactions.end() ? impl_->data : open->second;
  Context context{*impl_, options_, body.get(), db, store, close_connection};
  const auto handler = handlers().find(name);
  if (handler == handlers().end()) return error(59, "CommandNotFound", "no such command: '" + name + "'");
  return handler->second(context);
}

}  // namespace korvanest::tests::mongo_peer
