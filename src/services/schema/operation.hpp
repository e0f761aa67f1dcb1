// The frame every non-statement operation of this subsystem shares: look up
// the connection's provider (a failed lookup is returned as it is, with no
// event), call one provider operation under shared access, time it from
// before the lookup, announce it as an "execution-log" event under a label
// that is never sent to a server, and, where the operation asks for it,
// pass a failure through the liveness rule after the event went out (so the
// event keeps the provider's own text). The operation follows a provider
// the pool manager replaces (live_provider.hpp): a read runs again on the
// new one, a change only when its provider was closing before it began.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "providers/database/pool/live_provider.hpp"
#include "services/database/service.hpp"
#include "services/database/service_support.hpp"
#include "services/database/read_only_guard.hpp"
#include "services/database/saved_connection_facts.hpp"

namespace korvanest::services::schema {

using database::DatabaseService;
using domain::ports::DatabaseProvider;
using Nothing = std::monostate;

struct OperationLabel {
  std::string statement;
  std::optional<std::string> database;
  bool liveness = true;
  // Only reads: the operation may run again on a provider put in its place.
  bool reads = true;
};

template <class T>
using ProviderCall = std::function<Task<T>(std::shared_ptr<const DatabaseProvider>)>;

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      database::whole_milliseconds(std::chrono::steady_clock::now() - start));
}

template <class T>
Task<T> logged_provider_call(DatabaseService& db, std::string connection_id, OperationLabel label,
                             ProviderCall<T> call) {
  const auto start = std::chrono::steady_clock::now();
  [[maybe_unused]] auto span = database::open_db_op_span(db.pool(), connection_id);
  auto handle = co_await db.pool().get_connection_provider(connection_id);
  std::optional<T> value;
  std::optional<AppError> failure;
  try {
    if (label.reads) {
      std::function<Task<T>(const providers::database::ProviderHandle&)> read =
          [&call](const providers::database::ProviderHandle& on) -> Task<T> {
        auto access = co_await on->shared();
        auto work = call(access.provider());
        co_return co_await std::move(work);
      };
      auto reading = providers::database::read_on_live_provider<T>(db.pool(), connection_id, std::move(read), handle);
      value = co_await std::move(reading);
    } else {
      auto live = co_await providers::database::live_access(db.pool(), connection_id, handle);
      auto work = call(live.access.provider());
      value = co_await std::move(work);
    }
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::SYS_009, e.what());
  }
  auto event = database::classify_logged_statement(std::move(label.statement), connection_id, label.database);
  event.execution_time_ms = elapsed_ms(start);
  std::optional<std::string> error_text;
  if (failure) error_text = failure->what();
  db.emit_operation(std::move(event), std::move(error_text));
  if (failure) {
    if (!label.liveness) throw *failure;
    AppError reported = co_await db.probe_liveness_on_error(connection_id, *failure);
    throw reported;
  }
  co_return std::move(*value);
}

// The saved connection's read-only refusal, checked before anything is sent
// for operations that bypass the statement path.
using database::refuse_when_read_only;

}  // namespace korvanest::services::schema
