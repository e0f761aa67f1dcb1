/*
 * Holds the steps around a Redis operation that do not depend on its result type: the refusal
 * before a write and the handling of a failure.
 */
#include "services/database/redis_road.hpp"

#include "providers/database/liveness_probe/liveness_probe.hpp"
#include "services/database/read_only_guard.hpp"

namespace korvanest::services::database {

Task<void> refuse_redis_write_when_read_only(DatabaseService& db, std::string connection_id) {
  co_await refuse_when_read_only(db, std::move(connection_id), "Changing Redis data");
}

Task<AppError> redis_after_failure(DatabaseService& db, std::string connection_id, AppError error) {
  AppError reported = co_await providers::database::probe_liveness_for_connection(db.pool(), connection_id, error);
  // Tests the probe's result, not the original error, since the probe may replace it.
  if (reported.has_code(ErrorCode::CONN_011)) db.pool().mark_connection_unreachable(connection_id, reported.message());
  co_return reported;
}

}  // namespace korvanest::services::database
