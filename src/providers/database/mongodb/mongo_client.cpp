/*
 * Lends libmongoc clients to coroutine callers under a fixed limit, sends commands with them and
 * turns failures into AppError. A caller first gets a permit from the gate. On the blocking thread
 * a Lease then pops a client and takes that permit over through a thread-local slot, so the two go
 * back together. Error mapping first looks for the text the reply guard left on the same thread,
 * so that text is cleared before a command is sent. Cursor loops run beside this, each watching a
 * flag that a cancel sets.
 */
#include "providers/database/mongodb/mongo_client.hpp"

#include <mutex>

#include "providers/database/mongodb/command/command_document.hpp"
#include "providers/database/mongodb/mongo_reply_guard.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::mongodb {

void ensure_mongoc_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own log lines would go to stderr with what they echo.
    mongoc_log_set_handler(nullptr, nullptr);
  });
}

struct ClientGate::Waiter {
  std::shared_ptr<asio::steady_timer> timer;
  bool granted = false;
};

Task<bool> ClientGate::acquire(std::chrono::milliseconds limit) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // free_ rises only while nobody queues, and a newcomer joins the back of an existing queue, so
    // permits go out in order of arrival.
    if (free_ > 0 && waiting_.empty()) {
      --free_;
      co_return true;
    }
    waiter = std::make_shared<Waiter>();
    waiter->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    waiter->timer->expires_after(limit);
    waiting_.push_back(waiter);
  }
  // Ends at the deadline, or early when release() grants the permit.
  std::error_code ended;
  co_await waiter->timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
  std::lock_guard lock(mutex_);
  // A grant can land just as the deadline passes; that waiter already owns a permit, and answering
  // false would lose it for good. Without a grant it leaves the queue, so release() cannot hand a
  // permit to a caller that has gone.
  if (waiter->granted) co_return true;
  std::erase(waiting_, waiter);
  co_return false;
}

void ClientGate::release() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    ++free_;
    return;
  }
  // The permit passes straight to the oldest waiter without touching free_: with two permits out
  // and one caller queued, free_ stays 0 and two are still out.
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  next->granted = true;
  // The cancel is posted to the timer's executor instead of being called on the releasing thread,
  // and the captured pointer keeps the timer alive until it runs.
  asio::post(next->timer->get_executor(), [timer = next->timer] { timer->cancel(); });
}

// Takes no permit itself: call it once after each successful acquire(). The deleter does the
// release, and its copy of `self` keeps the gate alive even after the pool.
ClientGate::Permit ClientGate::hold() {
  return ClientGate::Permit(static_cast<void*>(this), [self = shared_from_this()](void*) { self->release(); });
}

// The map holds a bare pointer to the flag, so the deleter erases the entry under the mutex before
// freeing it; otherwise a cancel could write to freed memory. Serials as keys let several loops
// share an owner or query id.
CursorStops::Flag CursorStops::enter(const void* owner, std::optional<std::string> query_id) {
  auto* flag = new std::atomic<bool>(false);
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    serial = next_++;
    loops_.emplace(serial, Loop{owner, std::move(query_id), flag});
  }
  return Flag(flag, [self = shared_from_this(), serial](const std::atomic<bool>* f) {
    {
      std::lock_guard lock(self->mutex_);
      self->loops_.erase(serial);
    }
    delete f;
  });
}

void CursorStops::cancel(const std::string& query_id) {
  std::lock_guard lock(mutex_);
  for (auto& [serial, loop] : loops_) {
    if (loop.query_id == query_id) loop.flag->store(true);
  }
}

void CursorStops::cancel_owner(const void* owner) {
  std::lock_guard lock(mutex_);
  for (auto& [serial, loop] : loops_) {
    if (!owner || loop.owner == owner) loop.flag->store(true);
  }
}

MongoPool::MongoPool(mongoc_uri_t* uri, std::chrono::milliseconds wait)
    : monitor_tls_(mongoc_client_new_from_uri(uri)), pool_(mongoc_client_pool_new(uri)), wait_(wait) {
  // A throwing constructor runs no destructor, so whichever of the two was made is freed here.
  if (!pool_ || !monitor_tls_) {
    if (pool_) mongoc_client_pool_destroy(pool_);
    if (monitor_tls_) mongoc_client_destroy(monitor_tls_);
    throw AppError(ErrorCode::CONN_001, "Failed to create MongoDB client: the options were refused");
  }
  guard_pool_monitors(pool_, monitor_tls_);
  mongoc_client_pool_set_error_api(pool_, MONGOC_ERROR_API_VERSION_2);
  const std::int32_t max = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 100);
  max_clients_ = max > 0 ? static_cast<std::size_t>(max) : 100;
  gate_ = std::make_shared<ClientGate>(max_clients_);
}

MongoPool::~MongoPool() {
  // The monitors stop with the pool, before the client they borrow from goes.
  mongoc_client_pool_destroy(pool_);
  mongoc_client_destroy(monitor_tls_);
}

// run() fills this slot on the thread that executes the job, and a Lease built there empties it.
// Outside run() it is empty and the Lease simply holds no permit.
ClientGate::Permit& MongoPool::handed_permit() {
  thread_local ClientGate::Permit permit;
  return permit;
}

void MongoPool::throw_busy() const {
  throw AppError(ErrorCode::CONN_005, "Every connection of the MongoDB pool (" + std::to_string(max_clients_) +
                                          ") is in use; none came free within " +
                                          std::to_string(wait_.count()) + " ms");
}

MongoPool::Lease::Lease(MongoPool& pool) : pool_(pool), client_(mongoc_client_pool_try_pop(pool.pool_)) {
  if (!client_) pool.throw_busy();
  guard_client_streams(client_);
  clear_reply_fault();
  permit_ = std::move(handed_permit());
}

// The next caller let in by the permit does not wait for a client, so returning the permit first
// could make it fail with CONN_005.
MongoPool::Lease::~Lease() {
  mongoc_client_pool_push(pool_.pool_, client_);
  // The permit goes back after the client.
  permit_.reset();
}

// Taking the fault also clears it, so a second call for the same error falls back to the error's
// domain and code.
std::optional<AppError> mongo_connection_lost_error(const bson_error_t& error) {
  // What the reply guard saw is the cause; libmongoc's own text only says
  // that a read failed.
  if (auto fault = take_reply_fault()) return AppError(ErrorCode::CONN_011, std::move(*fault));
  if (error.domain == MONGOC_ERROR_SERVER_SELECTION) {
    return AppError(ErrorCode::CONN_011,
                    "Connection lost: no MongoDB server could be reached (" + redact_secrets(error.message) + ")");
  }
  if (error.domain == MONGOC_ERROR_STREAM ||
      (error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_NOT_READY)) {
    return AppError(ErrorCode::CONN_011, "Connection lost: " + redact_secrets(error.message));
  }
  return std::nullopt;
}

AppError mongo_command_error(const bson_error_t& error) {
  if (auto lost = mongo_connection_lost_error(error)) return std::move(*lost);
  return AppError(ErrorCode::QUERY_001, "MongoDB command failed: " + redact_secrets(error.message));
}

AppError mongo_session_error(const bson_error_t& error) {
  if (auto lost = mongo_connection_lost_error(error)) return std::move(*lost);
  return AppError(ErrorCode::QUERY_001, "Failed to start MongoDB session: " + redact_secrets(error.message));
}

BsonDocument run_command_blocking(mongoc_client_t* client, const std::string& database, const BsonDocument& command,
                                  mongoc_client_session_t* session) {
  BsonDocument opts;
  bson_error_t error{};
  if (session && !mongoc_client_session_append(session, opts.get(), &error)) throw mongo_command_error(error);
  bson_t reply_storage;
  clear_reply_fault();
  const bool ok =
      mongoc_client_command_with_opts(client, database.c_str(), command.get(), nullptr, opts.get(), &reply_storage, &error);
  // libmongoc initialises the reply even when the command fails, so it can be copied and must be
  // destroyed whatever `ok` says.
  BsonDocument reply(bson_copy(&reply_storage));
  bson_destroy(&reply_storage);
  // A reply that the server sent speaks for itself; otherwise the client's error.
  if (const auto failure = mongo_reply_failure(reply)) {
    AppError error(ErrorCode::QUERY_001, redact_secrets(*failure));
    // An ordered insert stops at its first refused document, keeping those
    // before it: a caller without a transaction must count them.
    if (const auto progress = ordered_insert_progress(command, reply)) {
      error.add_context("rows_written", std::to_string(progress->written));
      error.add_context("refused_item", std::to_string(progress->refused));
    }
    throw error;
  }
  if (!ok) throw mongo_command_error(error);
  return reply;
}

void kill_server_cursor(mongoc_client_t* client, const std::string& database, const std::string& collection,
                        std::int64_t id, mongoc_client_session_t* session) {
  // An id of 0 means the server has already finished and closed the cursor.
  if (id == 0 || collection.empty()) return;
  BsonDocument kill;
  BSON_APPEND_UTF8(kill.get(), "killCursors", collection.c_str());
  bson_t ids;
  BSON_APPEND_ARRAY_BEGIN(kill.get(), "cursors", &ids);
  // BSON arrays are keyed by decimal index, hence "0" for the sole id.
  BSON_APPEND_INT64(&ids, "0", id);
  bson_append_array_end(kill.get(), &ids);
  try {
    run_command_blocking(client, database, kill, session);
  } catch (const AppError&) {
    // The server ends an idle cursor itself; nothing is lost.
  }
}

}  // namespace korvanest::providers::database::mongodb
