// The provider value and its connection; the contract answers that need no server.
#include "providers/database/mongodb/mongodb_provider.hpp"

#include <utility>

#include "providers/database/mongodb/mongo_reply_guard.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::mongodb {

namespace {


struct UriDeleter {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

// What open_pool hands back, so that connect_with_config can store all three parts under one lock
// once the server has answered.
struct Connected {
  std::shared_ptr<MongoPool> pool;
  std::string database;
  bool replica_set = false;
};

// Parses, applies the configuration's limits, and asks the server "hello".
Connected open_pool(const std::string& connection_string, const ProviderConfig& config) {
  // Checked before the driver sees the string, so a wrong scheme gets this file's own wording.
  if (const auto problem = mongo_scheme_problem(connection_string)) {
    throw AppError(ErrorCode::CONN_001, "Failed to parse MongoDB connection string: " + *problem);
  }
  ensure_mongoc_initialised();
  bson_error_t error{};
  UriPtr uri(mongoc_uri_new_with_error(connection_string.c_str(), &error));
  if (!uri) {
    // The driver's message concerns a string that can hold a password, so it goes through
    // redact_secrets before it enters an error.
    throw AppError(ErrorCode::CONN_001, "Failed to parse MongoDB connection string: " + redact_secrets(error.message));
  }
  // The connect timeout also bounds server selection, so a closed port fails
  // within it rather than after the driver's own 30 seconds.
  const auto timeout_ms = static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(config.pool.connect_timeout).count());
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, timeout_ms);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, timeout_ms);
  // These options have to be on the URI before the pool is built from it. A configured maximum of
  // 0 is raised to 1, since the hello below already needs a client.
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE,
                                 static_cast<std::int32_t>(std::max<std::uint32_t>(1, config.pool.max_connections)));
  const char* named = mongoc_uri_get_database(uri.get());
  // A busy pool is waited for as long as the pool's acquire time-out.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(config.pool.acquire_timeout);
  // A URI without a database name, or with an empty one, selects "test".
  Connected out{std::make_shared<MongoPool>(uri.get(), wait), named && *named ? named : "test", false};
  MongoPool::Lease lease(*out.pool);
  BsonDocument hello;
  BSON_APPEND_INT32(hello.get(), "hello", 1);
  bson_t reply;
  // The first command sent from here, so an unreachable server fails the connect and not some
  // later query. The driver initialises `reply` on failure too, which is why both paths destroy
  // it.
  if (!mongoc_client_command_simple(lease.get(), "admin", hello.get(), nullptr, &reply, &error)) {
    bson_destroy(&reply);
    // The guard keeps its fault per thread, so it is asked for on the thread that ran the command.
    // Its text, when there is one, says more than the driver's and replaces it.
    const auto fault = take_reply_fault();
    throw AppError(ErrorCode::CONN_001, "Failed to establish connection: " + (fault ? *fault : redact_secrets(error.message)));
  }
  bson_iter_t set_name;
  // A reply with no setName, or one that is not text, counts as no replica set. The iterator
  // points into `reply`, so the answer is taken before the reply is destroyed.
  out.replica_set = bson_iter_init_find(&set_name, &reply, "setName") && BSON_ITER_HOLDS_UTF8(&set_name);
  bson_destroy(&reply);
  return out;
}

// Ends the slot's transaction by commit or abort; the slot is empty afterwards whatever happens.
void finish_transaction(TransactionSlot& slot, bool commit) {
  // Held through the server's answer, so a begin or a second finish on the same slot waits until
  // this one is over.
  std::lock_guard lock(slot.mutex);
  if (!slot.session) throw AppError(ErrorCode::TX_005, "No active transaction");
  // Emptied before the server is asked, so a failed commit cannot be repeated on the same session:
  // the next call gets TX_005, and a new transaction can begin.
  mongoc_client_session_t* session = std::exchange(slot.session, nullptr);
  bson_error_t error{};
  bool ok = false;
  if (commit) {
    bson_t reply;
    ok = mongoc_client_session_commit_transaction(session, &reply, &error);
    bson_destroy(&reply);
  } else {
    ok = mongoc_client_session_abort_transaction(session, &error);
  }
  // The session belongs to the leased client, so it goes first, then the lease, then the pool. The
  // error is thrown only after all three are released.
  mongoc_client_session_destroy(session);
  slot.lease.reset();
  slot.pool.reset();
  if (!ok) {
    throw AppError(commit ? ErrorCode::TX_003 : ErrorCode::TX_004,
                   std::string(commit ? "Failed to commit transaction: " : "Failed to rollback transaction: ") +
                       redact_secrets(error.message));
  }
}

}  // namespace

std::optional<std::string> mongo_scheme_problem(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return "connection string contains no scheme";
  const std::string_view scheme = uri.substr(0, sep);
  if (scheme != "mongodb" && scheme != "mongodb+srv") {
    return "unsupported connection string scheme: " + std::string(scheme);
  }
  return std::nullopt;
}

// Writes the values into the shell text as JSON literals, which escapes quotes in names and
// values. Collection users, id 5, column name and value "Al" give
// db.getCollection("users").updateOne({"_id": 5}, {"$set": {"name": "Al"}}).
ports::BuiltStatement build_mongo_update_cell(std::string_view collection, const domain::json& row_id,
                                              std::string_view column, const domain::json& value) {
  // With `replace`, bytes that are not UTF-8 become the replacement character; the default handler
  // would throw from dump.
  const auto literal = [](const domain::json& v) { return v.dump(-1, ' ', false, domain::json::error_handler_t::replace); };
  const std::string name = literal(domain::json(std::string(collection)));
  const std::string id = literal(row_id);
  const std::string field = literal(domain::json(std::string(column)));
  return ports::BuiltStatement{"db.getCollection(" + name + ").updateOne({\"_id\": " + id + "}, {\"$set\": {" + field +
                                   ": " + literal(value) + "}})",
                               {}};
}

MongodbProvider::MongodbProvider(ProviderConfig config) : config_(std::move(config)) {}
MongodbProvider::~MongodbProvider() = default;

Task<void> MongodbProvider::connect(std::string connection_string) const {
  co_await connect_with_config(std::move(connection_string), ProviderConfig());
}

// The configuration is stored before the attempt and stays if it fails, while the pool, database
// and replica-set flag change only after the server has answered.
Task<void> MongodbProvider::connect_with_config(std::string connection_string, ProviderConfig config) const {
  {
    std::lock_guard lock(state_mutex_);
    config_ = config;
  }
  // Owns its string and configuration, because the work runs away from this coroutine's thread.
  auto open = [connection_string = std::move(connection_string), config = std::move(config)] {
    return open_pool(connection_string, config);
  };
  Connected connected = co_await run_blocking(std::move(open));
  // Taken after the await: a mutex must be released by the thread that locked it, and a coroutine
  // may resume on another one.
  std::lock_guard lock(state_mutex_);
  pool_ = std::move(connected.pool);
  selected_database_ = std::move(connected.database);
  replica_set_ = connected.replica_set;
}

// Ends the transaction first, while its client is still leased, then takes the pool out of the
// provider so later calls find none, stops the cursors and lets the pool go. A fork names itself
// as the owner whose cursors stop; a provider that is not a fork passes null. Without a pool the
// last steps are skipped, so a second call does no harm.
Task<void> MongodbProvider::disconnect() const {
  auto abort = [slot = transaction_] {
    try {
      finish_transaction(*slot, false);
    } catch (const AppError&) {
      // No transaction, or the abort failed: the session is gone either way.
    }
  };
  co_await run_blocking(std::move(abort));
  std::shared_ptr<MongoPool> dropped;
  {
    std::lock_guard lock(state_mutex_);
    dropped = std::move(pool_);
    replica_set_ = false;
  }
  // Cursor loops still running end before their next batch.
  if (dropped) dropped->stops().cancel_owner(is_fork_ ? this : nullptr);
  // The last holder closes the pool's sockets: do that off the event loop.
  if (dropped) {
    // Moving the pointer in leaves no reference in the coroutine, so the reset happens inside the
    // blocking task; `mutable` is what allows it.
    auto close = [dropped = std::move(dropped)]() mutable { dropped.reset(); };
    co_await run_blocking(std::move(close));
  }
}

// Tells only whether a pool is held; ping() is the one that asks the server.
Task<bool> MongodbProvider::is_connected() const {
  std::lock_guard lock(state_mutex_);
  co_return pool_ != nullptr;
}

// Turns three cases into false: no pool, a failed command, and no client free in time. The copied
// pointer keeps the pool alive if disconnect() runs meanwhile, and the lock is gone before the
// await.
Task<bool> MongodbProvider::ping() const {
  std::shared_ptr<MongoPool> pool;
  {
    std::lock_guard lock(state_mutex_);
    pool = pool_;
  }
  if (!pool) co_return false;
  auto probe = [pool] {
    try {
      MongoPool::Lease lease(*pool);
      BsonDocument ping;
      BSON_APPEND_INT32(ping.get(), "ping", 1);
      run_command_blocking(lease.get(), "admin", ping);
      return true;
    } catch (const AppError&) {
      return false;
    }
  };
  try {
    // The await has to stand inside the try, or an error from waiting for a client would leave the
    // coroutine as an exception.
    co_return co_await pool->run(std::move(probe));
  } catch (const AppError&) {
    // No client came free in time: the probe could not be sent.
  }
  co_return false;
}

Task<void> MongodbProvider::test_connection() const {
  // Named, not tested inside the if: GCC 12 runs a coroutine without a
  // variable of its own off its frame when it awaits in a condition.
  const bool reachable = co_await ping();
  if (!reachable) throw AppError(ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
}

const ProviderConfig& MongodbProvider::config() const { return config_; }

void MongodbProvider::set_read_only(bool read_only) const {
  std::lock_guard lock(state_mutex_);
  config_.read_only = read_only;
}

bool MongodbProvider::server_is_replica_set() const {
  std::lock_guard lock(state_mutex_);
  return replica_set_;
}

// Reads pool and database under one lock so that the two belong together. The database name
// outlives a disconnect, so the pool decides which message is given.
MongodbProvider::Target MongodbProvider::target() const {
  std::lock_guard lock(state_mutex_);
  if (!selected_database_ || !pool_) {
    throw AppError(ErrorCode::CONN_008, pool_ ? "No database selected" : "Not connected to MongoDB");
  }
  return Target{pool_, *selected_database_};
}

// For work that needs no selected database. The returned pointer keeps the pool alive after the
// lock is released.
std::shared_ptr<MongoPool> MongodbProvider::pool_or_throw() const {
  std::lock_guard lock(state_mutex_);
  if (!pool_) throw AppError(ErrorCode::CONN_008, "Not connected to MongoDB");
  return pool_;
}

void MongodbProvider::refuse_if_read_only(std::string_view what) const {
  std::lock_guard lock(state_mutex_);
  if (config_.read_only) {
    throw AppError(ErrorCode::QUERY_010, "This connection is read-only: " + std::string(what) + " is refused");
  }
}

// The fork shares the pool but gets its own copy of the configuration, so a later set_read_only on
// one does not reach the other. The transaction slot is not handed over, so a transaction open
// here is not joined by the fork. Gives null when there is no pool.
std::shared_ptr<ports::DatabaseProvider> MongodbProvider::fork_with_shared_pool() const {
  std::lock_guard lock(state_mutex_);
  if (!pool_) return nullptr;
  auto fork = std::make_shared<MongodbProvider>(config_);
  fork->pool_ = pool_;
  fork->selected_database_ = selected_database_;
  fork->replica_set_ = replica_set_;
  fork->is_fork_ = true;
  return fork;
}

ports::BuiltStatement MongodbProvider::build_update_cell_sql(std::string_view table, const domain::json& row_id,
                                                             std::string_view column,
                                                             const domain::json& value) const {
  return build_mongo_update_cell(table, row_id, column, value);
}

std::string MongodbProvider::build_rename_table_sql(std::string_view database, std::string_view old_name,
                                                    std::string_view new_name) const {
  // Sent to admin by the caller's own read of the text: renameCollection takes full names.
  domain::json command = domain::json::object();
  command["renameCollection"] = std::string(database) + "." + std::string(old_name);
  command["to"] = std::string(database) + "." + std::string(new_name);
  // With false the server refuses the rename when the new name is taken, where true would drop
  // that collection.
  command["dropTarget"] = false;
  return "db.runCommand(" + command.dump(-1, ' ', false, domain::json::error_handler_t::replace) + ")";
}

std::pair<std::string, std::string> MongodbProvider::describe_table_query(std::string_view,
                                                                          std::string_view table) const {
  return {"-- COLLECTION STRUCTURE: " + std::string(table), "-- COLLSTATS: " + std::string(table)};
}

Task<void> MongodbProvider::begin_transaction() const {
  if (!server_is_replica_set()) {
    throw AppError(ErrorCode::RES_003,
                   "Transactions require a MongoDB replica set or sharded cluster. Standalone instances do not support "
                   "transactions.");
  }
  std::shared_ptr<MongoPool> pool;
  {
    std::lock_guard lock(state_mutex_);
    pool = pool_;
  }
  // Fills the slot only after both driver calls have succeeded. Until then the lease is a local,
  // so any throw gives the client back and leaves the slot empty.
  auto begin = [slot = transaction_, pool] {
    std::lock_guard lock(slot->mutex);
    if (slot->session) throw AppError(ErrorCode::TX_002, "A transaction is already active");
    if (!pool) throw AppError(ErrorCode::CONN_008, "Not connected to database");
    auto lease = std::make_unique<MongoPool::Lease>(*pool);
    bson_error_t error{};
    mongoc_client_session_t* session = mongoc_client_start_session(lease->get(), nullptr, &error);
    if (!session) throw AppError(ErrorCode::TX_002, std::string("Failed to start session: ") + error.message);
    if (!mongoc_client_session_start_transaction(session, nullptr, &error)) {
      // Destroyed by hand before the throw, because the unwinding then returns the client this
      // session belongs to.
      mongoc_client_session_destroy(session);
      throw AppError(ErrorCode::TX_002, std::string("Failed to start transaction: ") + error.message);
    }
    slot->session = session;
    // A session works only with the client that started it, so that client stays out of the pool
    // until finish_transaction.
    slot->lease = std::move(lease);
    slot->pool = pool;
  };
  // Has to come before the next line, which calls through `pool`.
  if (!pool) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  co_await pool->run(std::move(begin));
}

Task<void> MongodbProvider::commit_transaction() const {
  // Uses run_blocking and not the pool's own run, as the transaction already holds its client. In
  // a pool of one, that client is the only one, so waiting for a free one would be in vain.
  auto commit = [slot = transaction_] { finish_transaction(*slot, true); };
  co_await run_blocking(std::move(commit));
}

Task<void> MongodbProvider::rollback_transaction() const {
  auto rollback = [slot = transaction_] { finish_transaction(*slot, false); };
  co_await run_blocking(std::move(rollback));
}

Task<bool> MongodbProvider::transaction_state() const {
  // begin and finish hold this mutex for their whole work, so the answer describes the slot before
  // or after them, not halfway.
  std::lock_guard lock(transaction_->mutex);
  co_return transaction_->session != nullptr;
}

// Opens no connection: the provider has no pool until connect or connect_with_config has run.
std::shared_ptr<ports::DatabaseProvider> make_mongodb_provider(domain::DatabaseType, const ProviderConfig& config) {
  return std::make_shared<MongodbProvider>(config);
}

}  // namespace korvanest::providers::database::mongodb
