// libmongoc behind a small RAII layer: one client pool per connected provider
// (shared by its forks), leases of a client from it, and the one blocking path
// by which a command document is sent and its reply checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <mongoc/mongoc.h>

#include "providers/database/mongodb/command/bson_document.hpp"
#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database::mongodb {

// As many permits as the pool has clients, waited for without a thread:
// a caller queued behind a busy pool holds no thread of the shared blocking
// pool, and gives up after a bounded wait.
class ClientGate : public std::enable_shared_from_this<ClientGate> {
 public:
  explicit ClientGate(std::size_t permits) : free_(permits) {}
  // True when a permit was taken within `limit`.
  Task<bool> acquire(std::chrono::milliseconds limit);
  void release();
  // A permit that goes back when its last holder drops it.
  using Permit = std::shared_ptr<void>;
  Permit hold();

 private:
  struct Waiter;
  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

// The cursor loops running on a pool, each with the flag it checks before
// asking for its next batch: a cancel of its query id, or the disconnect of
// the provider that started it, sets the flag, and the loop then closes its
// server cursor and ends with QUERY_002.
class CursorStops : public std::enable_shared_from_this<CursorStops> {
 public:
  using Flag = std::shared_ptr<const std::atomic<bool>>;
  // Registered until the last copy of the flag goes.
  Flag enter(const void* owner, std::optional<std::string> query_id);
  void cancel(const std::string& query_id);
  // Every loop `owner` started; every loop of the pool when owner is null.
  void cancel_owner(const void* owner);

 private:
  struct Loop {
    const void* owner;
    std::optional<std::string> query_id;
    std::atomic<bool>* flag;
  };
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Loop> loops_;
};

// The stop of a loop that nothing can cancel.
inline const std::atomic<bool>& never_stopped() {
  static const std::atomic<bool> never{false};
  return never;
}

class MongoPool {
 public:
  // Takes the parsed URI; throws CONN_001 when libmongoc refuses it. The
  // URI's maxPoolSize bounds the clients; `wait` bounds the wait for one.
  MongoPool(mongoc_uri_t* uri, std::chrono::milliseconds wait);
  ~MongoPool();
  MongoPool(const MongoPool&) = delete;
  MongoPool& operator=(const MongoPool&) = delete;

  // A client taken from the pool for one operation and given back after it.
  // Taken inside run(), it keeps run()'s permit for as long as it lives (a
  // stream or a transaction keeps its client past the job). The client is
  // never waited for on the thread: without one free, CONN_005.
  class Lease {
   public:
    explicit Lease(MongoPool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    mongoc_client_t* get() const { return client_; }

   private:
    MongoPool& pool_;
    mongoc_client_t* client_;
    ClientGate::Permit permit_;
  };

  // Waits for a free client without a thread (bounded, then CONN_005), then
  // runs `work` on the blocking pool; a Lease that `work` takes holds the
  // permit, which otherwise goes back when `work` ends.
  template <class F>
  auto run(F work) -> Task<std::invoke_result_t<F&>>;

  std::size_t max_clients() const { return max_clients_; }
  CursorStops& stops() { return *stops_; }

 private:
  [[noreturn]] void throw_busy() const;
  static ClientGate::Permit& handed_permit();

  // Lends the URI's TLS settings to the monitors' guarded connections.
  mongoc_client_t* monitor_tls_ = nullptr;
  mongoc_client_pool_t* pool_;
  std::size_t max_clients_ = 100;
  std::chrono::milliseconds wait_;
  std::shared_ptr<ClientGate> gate_;
  std::shared_ptr<CursorStops> stops_ = std::make_shared<CursorStops>();
};

template <class F>
auto MongoPool::run(F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto gate = gate_;
  const bool taken = co_await gate->acquire(wait_);
  if (!taken) throw_busy();
  auto job = [permit = gate->hold(), fn = std::move(work)]() mutable -> R {
    // A Lease taken by `fn` on this thread takes the permit over.
    struct Hand {
      ~Hand() { handed_permit().reset(); }
    } hand;
    handed_permit() = std::move(permit);
    return fn();
  };
  // The server decides when a command's reply comes (a find it plans at
  // length, a stalled peer): the call waits under the program's allowance
  // for such waits, never on a thread of the blocking pool.
  co_return co_await run_waiting(std::move(job));
}

// CONN_011 for the network kinds of client error (I/O, server selection), else nothing.
std::optional<AppError> mongo_connection_lost_error(const bson_error_t& error);
// The client's error as ours: connection lost, or QUERY_001 "MongoDB command failed: ...".
AppError mongo_command_error(const bson_error_t& error);
// A session that could not start: connection lost, or QUERY_001 "Failed to start MongoDB session: ...".
AppError mongo_session_error(const bson_error_t& error);

// Sends `command` to `database` (in `session` when given) and returns the reply;
// a reply that reports a failure, or a client error, is thrown as AppError.
BsonDocument run_command_blocking(mongoc_client_t* client, const std::string& database, const BsonDocument& command,
                                  mongoc_client_session_t* session = nullptr);

// Closes a server cursor; its outcome does not matter (the server ends an
// idle cursor itself).
void kill_server_cursor(mongoc_client_t* client, const std::string& database, const std::string& collection,
                        std::int64_t id, mongoc_client_session_t* session);

// libmongoc's process-wide start, done once.
void ensure_mongoc_initialised();

}  // namespace korvanest::providers::database::mongodb
