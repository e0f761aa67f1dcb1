// The one road of every Redis key-browser command: the saved connection's
// read-only refusal for writes (before anything is looked up or sent), the
// live provider under its lock, its Redis key view (SCHEMA_011 for every
// other engine), the one key-view operation, and the after-failure step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "domain/ports/database_provider.hpp"
#include "services/database/service.hpp"
#include "support/app_error.hpp"
#include "support/async_event.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::database {

using domain::ports::RedisKeyPort;

// QUERY_010 when the saved connection is read-only. A connection without a
// saved row is not read-only.
Task<void> refuse_redis_write_when_read_only(DatabaseService& db, std::string connection_id);

// A failure of a key-view operation as it is reported: an error carrying
// the liveness marker is probed; a CONN_011 (probed or the key view's own)
// marks the connection unreachable first.
Task<AppError> redis_after_failure(DatabaseService& db, std::string connection_id, AppError error);

template <class T>
using RedisCall = std::function<Task<T>(const RedisKeyPort&)>;

// `operation` names the refusal ("scan_keys_paged is only available for
// Redis connections"). Writes are refused on a read-only connection.
template <class T>
Task<T> run_redis_operation(std::shared_ptr<DatabaseService> db, std::string connection_id,
                            std::string operation, bool is_write, RedisCall<T> call,
                            std::optional<CancellationSignal> cancelled = std::nullopt) {
  if (is_write) co_await refuse_redis_write_when_read_only(*db, connection_id);
  auto handle = co_await db->pool().get_connection_provider(connection_id);
  std::optional<AppError> failure;
  {
    auto access = co_await handle->shared();
    const RedisKeyPort* port = access->as_redis();
    if (!port) throw AppError(ErrorCode::SCHEMA_011, domain::ports::redis_only_message(operation));
    // A tracked read cancelled while it waited for the lock sends nothing.
    if (cancelled && cancelled->fired()) throw AppError::from_code(ErrorCode::QUERY_002);
    // The provider stays alive while the access is held.
    try {
      if constexpr (std::is_void_v<T>) {
        auto work = call(*port);
        co_await std::move(work);
        co_return;
      } else {
        auto work = call(*port);
        T value = co_await std::move(work);
        co_return value;
      }
    } catch (const AppError& e) {
      failure = e;
    }
  }
  AppError reported = co_await redis_after_failure(*db, connection_id, std::move(*failure));
  throw reported;
}

}  // namespace korvanest::services::database
