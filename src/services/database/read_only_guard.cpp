/*
 * Fetches the saved facts of a connection through run_blocking and hands its read-only flag and
 * name to the domain check of the same name, which is skipped when no facts come back.
 */
#include "services/database/read_only_guard.hpp"

#include "domain/connection/saved_connection.hpp"
#include "services/database/saved_connection_facts.hpp"

namespace korvanest::services::database {

Task<void> refuse_when_read_only(DatabaseService& db, std::string connection_id, std::string what) {
  const repositories::store::Storage* store = &db.store();
  auto read = [store, connection_id] { return read_saved_connection_facts(*store, connection_id); };
  auto facts = co_await run_blocking(std::move(read));
  if (facts) domain::connection::refuse_when_read_only(facts->read_only, facts->name, what);
}

}  // namespace korvanest::services::database
