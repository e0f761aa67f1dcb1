// What the schema commands share: the two services and running a command's
// work under its query id when one is given.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/command_call.hpp"
#include "services/database/service.hpp"
#include "services/database/tracked_call.hpp"
#include "services/schema/schema_service.hpp"
#include "state/services.hpp"

namespace korvanest::api::schema_call {

inline std::shared_ptr<services::database::DatabaseService> database_service(CommandCall& call) {
  return call.services()->database_service;
}

inline std::shared_ptr<services::schema::SchemaService> schema_service(CommandCall& call) {
  auto s = call.services()->schema_service;
  if (!s) throw AppError(ErrorCode::SYS_009, "schema service is not set up");
  return s;
}

// Without a query id the work simply runs; with one it is registered under
// `statement`, raced against the entry's cancellation and unregistered
// however it ends. The work owns what it uses, so that a cancel can answer
// while the abandoned work ends in the background.
template <class T>
Task<T> run_maybe_tracked(std::shared_ptr<services::database::DatabaseService> service,
                          std::optional<std::string> query_id, std::string connection_id, std::string statement,
                          std::function<Task<T>()> work) {
  if (!query_id) {
    auto plain = work();
    co_return co_await std::move(plain);
  }
  std::function<Task<T>(CancellationSignal)> make = [work](CancellationSignal) { return work(); };
  domain::SharedText no_session;
  co_return co_await services::database::run_tracked<T>(*service, *query_id, connection_id, no_session,
                                                        std::move(statement), std::move(make));
}

}  // namespace korvanest::api::schema_call
