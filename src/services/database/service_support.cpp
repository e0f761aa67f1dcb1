/*
 * Supports single database operations: it describes their connection, builds and sends their log
 * records, and streams rows for exports. A log record starts in classify_logged_statement, which
 * gives it an id, a type and a time, and leaves through record_operation_outcome, which adds a
 * redacted error when there is one. The export path turns a setting into a batch size, takes
 * shared access to the connection and runs the stream against the cancellation signal. No state is
 * shared between calls except the per-thread random generator behind the ids.
 */
#include "services/database/service_support.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <optional>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <random>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "providers/database/query_tracker/query_tracker.hpp"
#include "support/app_error.hpp"
#include "support/redact.hpp"
#include "support/time.hpp"

namespace korvanest::services::database {
namespace {

std::string random_uuid_v4() {
  // One generator per thread, seeded on that thread's first call, so concurrent callers need no
  // lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const auto v = rng();
    // Each 64-bit draw fills eight bytes, lowest byte first; two draws fill the array.
    for (std::size_t k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  // The UUID format fixes these bits: the high half of byte 6 is the version, so 0xAB becomes
  // 0x4B, and the top two bits of byte 8 are the variant, so 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // Room for 32 hex digits, 4 hyphens and the closing NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace

DbOpSpan open_db_op_span(const providers::database::ConnectionPoolManager& pool, std::string_view connection_id) {
  DbOpSpan span;
  span.connection_id = std::string(connection_id);
  // When the pool has no stored connection for this id, the span is still returned, with an empty
  // target.
  if (auto stored = pool.stored_connection(span.connection_id)) {
    span.target = providers::database::describe_connection_target(stored->target);
  }
  return span;
}

domain::StatementType classify_statement_type(std::string_view statement) {
  std::size_t i = 0;
  while (i < statement.size() && std::isspace(static_cast<unsigned char>(statement[i]))) ++i;
  std::string word;
  while (i < statement.size() && !std::isspace(static_cast<unsigned char>(statement[i]))) {
    // The cast matters here and for isspace: passing a negative char to these functions is
    // undefined, and bytes of non-ASCII text can be negative.
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(statement[i])));
    ++i;
  }
  using T = domain::StatementType;
  static const std::array<std::pair<std::string_view, T>, 23> table = {{
      {"SELECT", T::Query},        {"WITH", T::Query},        {"SHOW", T::Query},
      {"DESC", T::Query},          {"DESCRIBE", T::Query},    {"EXPLAIN", T::Query},
      {"PRAGMA", T::Query},        {"INSERT", T::Update},     {"UPDATE", T::Update},
      {"DELETE", T::Update},       {"MERGE", T::Update},      {"REPLACE", T::Update},
      {"CREATE", T::Ddl},          {"ALTER", T::Ddl},         {"DROP", T::Ddl},
      {"TRUNCATE", T::Ddl},        {"RENAME", T::Ddl},        {"BEGIN", T::Transaction},
      {"START", T::Transaction},   {"COMMIT", T::Transaction}, {"ROLLBACK", T::Transaction},
      {"SAVEPOINT", T::Transaction}, {"RELEASE", T::Transaction},
  }};
  // The whole word must match. An empty or blank statement gives an empty word, which matches no
  // entry and ends as Other.
  for (const auto& [name, type] : table) {
    if (word == name) return type;
  }
  return T::Other;
}

domain::ExecutionLogEvent classify_logged_statement(std::string statement, std::string connection_id,
                                                   std::optional<std::string> database) {
  domain::ExecutionLogEvent e;
  e.id = random_uuid_v4();
  // Has to run before the next line moves the statement away.
  e.statement_type = classify_statement_type(statement);
  e.statement = std::move(statement);
  e.connection_id = std::move(connection_id);
  e.database = std::move(database);
  e.timestamp = now_utc();
  return e;
}

void record_operation_outcome(domain::EventEmitter* emitter, domain::ExecutionLogEvent record,
                              std::optional<std::string> error_text) {
  if (error_text) {
    record.is_error = true;
    record.error_message = redact_secrets(*error_text);
  }
  // Without an emitter the record is simply dropped.
  if (emitter) emitter->emit_app_event(std::move(record));
}

std::size_t export_chunk_size(const std::optional<std::string>& setting) {
  std::size_t value = 1000;
  if (setting) {
    std::string_view text = *setting;
    // At most one plus is removed; a lone "+" leaves no digits and so keeps the default.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t parsed = 0;
    bool ok = !text.empty();
    for (char c : text) {
      // The limit leaves room for one more digit: at or below it, parsed * 10 + 9 still fits in 64
      // bits. Anything above it counts as unreadable, not as a very large value.
      if (c < '0' || c > '9' || parsed > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Capped before the cast, so that a 32-bit size_t can't wrap a huge number to a small one.
    // "4294967296" therefore ends as 50000 after the clamp, and "0" ends as 100.
    if (ok) value = static_cast<std::size_t>(std::min<std::uint64_t>(parsed, 1u << 30));
  }
  return std::clamp<std::size_t>(value, 100, 50000);
}

Task<domain::ports::StreamSummary> stream_rows_for_export(
    std::shared_ptr<providers::database::ConnectionPoolManager> pool, SettingReader settings,
    std::string connection_id, std::string statement, domain::ports::BatchConsumer consumer,
    CancellationSignal cancelled, std::optional<std::string> query_id) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::string> setting;
  // A settings reader that throws a standard exception doesn't stop the export; the default chunk
  // size is used.
  try {
    if (settings) setting = settings("export.chunk_size");
  } catch (const std::exception&) {
    setting.reset();
  }
  const auto chunk = export_chunk_size(setting);
  auto handle = co_await pool->get_connection_provider(std::move(connection_id));
  // Both handle and access are locals of this coroutine, so they outlive the stream that is
  // awaited below.
  auto access = co_await handle->shared();
  // A cancel that arrived while waiting for the connection stops the export before the statement
  // is started.
  if (cancelled.fired()) throw AppError::from_code(ErrorCode::QUERY_002);
  // The race ends at the first branch that succeeds; a stream that fails
  // must count as ended too, or the race would wait for a cancel that never
  // comes. So its error travels as a value and is rethrown here.
  struct Ended {
    std::optional<domain::ports::StreamSummary> summary;
    std::exception_ptr error;
  };
  auto settled = [](Task<domain::ports::StreamSummary> inner) -> Task<Ended> {
    Ended ended;
    try {
      ended.summary = co_await std::move(inner);
    } catch (...) {
      ended.error = std::current_exception();
    }
    co_return ended;
  };
  auto stream = settled(access->execute_read_streaming(std::move(statement), {}, chunk, std::move(consumer),
                                                       std::move(query_id)));
  auto cancel = cancelled.wait();
  // The order of the operands sets the variant index read below: 0 is the stream, 1 is the cancel.
  // The operator also cancels the losing branch and waits for it to finish before the race
  // returns.
  auto race = std::move(stream) || std::move(cancel);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) throw AppError::from_code(ErrorCode::QUERY_002);
  auto ended = std::get<0>(std::move(outcome));
  if (ended.error) std::rethrow_exception(ended.error);
  // Once the error check has passed, the summary is set, because settled fills exactly one of the
  // two.
  co_return std::move(*ended.summary);
}

domain::QueryResult empty_query_result() {
  domain::QueryResult r;
  r.contract_version = 1;
  r.page = 1;
  r.kind = domain::StatementKind::Unknown;
  r.is_read_only = false;
  return r;
}

}  // namespace korvanest::services::database
