/*
 * Carries out the query-history commands. Each one reads its arguments from the call first, then
 * hands run_blocking a lambda that owns a shared pointer to the service and copies of those
 * arguments, and awaits the JSON it returns. The lambdas therefore never touch the CommandCall.
 * Adding an entry takes a longer path: the "entry" argument is parsed through kCreateSpec into a
 * request, turned into a stored record, and answered with a rebuilt object that mixes stored and
 * requested values.
 */
#include "api/history.hpp"

#include <array>

#include "api/connection_args.hpp"
#include "domain/connection/record_reader.hpp"
#include "services/history/history_json.hpp"
#include "services/history/history_service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

using services::history::HistoryRecord;
using services::history::HistoryService;
using services::history::HistoryStatus;
namespace dc = domain::connection;

// Returned by value, so the copy captured by the work keeps the service alive until that work is
// done.
std::shared_ptr<HistoryService> history_service(const CommandCall& call) { return call.services()->history_service; }

// The "entry" argument of history_add_entry.
struct HistoryCreateRequest {
  std::string connection_id;
  std::string database;
  std::string query;
  std::optional<std::int64_t> execution_time;
  std::optional<std::int64_t> row_count;
  // Stays Success when the entry has no "status" field.
  HistoryStatus status = HistoryStatus::Success;
  std::optional<std::string> error;
};

// A JSON null and a field that was left out end the same way, as an empty optional; zero stays a
// real value.
void read_optional_i64(dc::JsonReader& r, std::optional<std::int64_t>& out) {
  if (r.take_null()) out.reset();
  else out = r.read_signed(INT64_MIN, INT64_MAX, "i64");
}

HistoryStatus read_status(dc::JsonReader& r) {
  // The position in this list is cast straight to HistoryStatus, so the order must match the
  // enumerators. Adding or moving a status means changing both together.
  static constexpr std::array<std::string_view, 4> names = {"success", "error", "cancelled", "timeout"};
  return static_cast<HistoryStatus>(r.read_enum(names));
}

using Q = HistoryCreateRequest;
using R = dc::JsonReader;
// A new field has to be added in several places at once: the array size 7, the "with 7 elements"
// text and the list itself. The count 3 agrees with the three fields flagged true, which are the
// ones the request holds as plain strings without a default.
const dc::RecordSpec<Q, 7> kCreateSpec{
    "struct HistoryCreateRequest",
    "struct HistoryCreateRequest with 7 elements",
    3,
    {{
        {"connectionId", [](R& r, Q& q) { q.connection_id = r.read_string(); }, true},
        {"database", [](R& r, Q& q) { q.database = r.read_string(); }, true},
        {"query", [](R& r, Q& q) { q.query = r.read_string(); }, true},
        {"executionTime", [](R& r, Q& q) { read_optional_i64(r, q.execution_time); }},
        {"rowCount", [](R& r, Q& q) { read_optional_i64(r, q.row_count); }},
        {"status", [](R& r, Q& q) { q.status = read_status(r); }},
        {"error", [](R& r, Q& q) { dc::read_optional_text(r, q.error); }},
    }},
};

// An optional integer argument within the signed 32-bit range.
std::int64_t int_arg(const CommandCall& call, std::string_view key, std::int32_t fallback) {
  // Just the 32-bit range is enforced here; zero and negative numbers go on to the service as
  // given.
  return call.optional_arg<std::int32_t>(key).value_or(fallback);
}

}  // namespace

Task<json> history_list_recent(CommandCall& call) {
  auto service = history_service(call);
  const auto limit = int_arg(call, "limit", 10);
  auto work = 
      [service, limit] { return services::history::history_entries_json(service->list_recent(limit)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> history_list(CommandCall& call) {
  auto service = history_service(call);
  std::string connection_id = call.string_arg("connectionId");
  const auto limit = int_arg(call, "limit", 100);
  const auto offset = int_arg(call, "offset", 0);
  auto work = [service, connection_id, limit, offset] {
    return services::history::history_entries_json(service->list_by_connection(connection_id, limit, offset));
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> history_search(CommandCall& call) {
  auto service = history_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string term = call.string_arg("searchTerm");
  const auto limit = int_arg(call, "limit", 100);
  auto work = [service, connection_id, term, limit] {
    return services::history::history_entries_json(service->search(connection_id, term, limit));
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> history_get_statistics(CommandCall& call) {
  auto service = history_service(call);
  std::string connection_id = call.string_arg("connectionId");
  auto work = [service, connection_id] {
    return services::history::history_statistics_json(service->statistics(connection_id));
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> history_delete(CommandCall& call) {
  auto service = history_service(call);
  std::string id_text = call.string_arg("id");
  // The id travels as text and is parsed inside the work, so a malformed id shows up while the
  // task is awaited and before delete_entry is reached.
  auto work = [service, id_text] {
    service->delete_entry(services::history::parse_history_id(id_text));
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> history_clear(CommandCall& call) {
  auto service = history_service(call);
  std::string connection_id = call.string_arg("connectionId");
  auto work = [service, connection_id] {
    service->clear_by_connection(connection_id);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> history_add_entry(CommandCall& call) {
  auto service = history_service(call);
  // Parsing happens before the work is built, so a bad entry fails without anything being stored.
  HistoryCreateRequest request = read_record_arg(call, "entry", [](const json& v) {
    return dc::read_json_value(v, [](R& r) { return dc::read_record(r, kCreateSpec); });
  });
  auto work = [service, request] {
    HistoryRecord record = services::database::start_history_record(request.connection_id, request.query);
    record.status = request.status;
    // A missing duration is stored as 0, whereas a missing row count stays empty in the record.
    record.duration_ms = request.execution_time.value_or(0);
    record.error_message = request.error;
    record.rows_affected = request.row_count;
    const HistoryRecord stored = service->add_entry(std::move(record));
    // The answer echoes what was asked (the stored row keeps 0 for a
    // missing duration); the error text is the masked one that was stored.
    json entry = services::history::history_entry_from_record(stored);
    // The record was never given the database name, so the answer takes it from the request.
    entry["database"] = request.database;
    json out = json::object();
    // Copies the entry key by key, dropping the three optional fields and putting them back right
    // after "executedAt" or "status" when there is a value. With no execution time asked, the
    // record holds 0 but the answer has no "executionTime"; with 0 asked, it has "executionTime":
    // 0.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (it.key() == "rowCount" || it.key() == "executionTime" || it.key() == "error") continue;
      out[it.key()] = it.value();
      if (it.key() == "executedAt" && request.row_count) out["rowCount"] = *request.row_count;
      if (it.key() == "executedAt" && request.execution_time) out["executionTime"] = *request.execution_time;
      if (it.key() == "status" && stored.error_message) out["error"] = *stored.error_message;
    }
    return out;
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

}  // namespace korvanest::api
