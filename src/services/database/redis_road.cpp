#include "services/database/redis_road.hpp"

#include "providers/database/utils/liveness_probe/liveness_probe.hpp"
#include "services/database/saved_connection_facts.hpp"

namespace korvanest::services::database {

Task<void> refuse_redis_write_when_read_only(DatabaseService& db, std::string connection_id) {
  const repositories::store::Storage* store = &db.store();
  auto read = [store, connection_id] { return read_saved_connection_facts(*store, connection_id); };
  auto facts = co_await run_blocking(std::move(read));
  if (facts && facts->read_only) {
    throw AppError(ErrorCode::QUERY_010,
                   "Connection '" + facts->name + "' is in read-only mode. Changing Redis data is not allowed.");
  }
}

Task<AppError> redis_after_failure(DatabaseService& db, std::string connection_id, AppError error) {
  AppError reported = co_await providers::database::probe_liveness_for_connection(db.pool(), connection_id, error);
  if (reported.has_code(ErrorCode::CONN_011)) db.pool().mark_connection_unreachable(connection_id, reported.message());
  co_return reported;
}

}  // namespace korvanest::services::database
