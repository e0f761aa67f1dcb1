// A script's writes queued on the open transaction's connection (libpq's
// pipeline mode), each answered in order without a round trip per statement.
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_steps.hpp"
#include "sql/sql_lexer.hpp"
#include "sql/statement_helpers.hpp"

#include <deque>

namespace korvanest::providers::database::postgres {

namespace sql = korvanest::sql;

bool PostgresProvider::can_pipeline(std::string_view statement) const {
  if (is_cockroach_) return false;
  // COPY needs an exchange of its own and cannot be queued.
  const auto& rules = sql::sql_dialect_rules(sql::SqlDialect::Postgresql);
  const std::size_t at = sql::skip_sql_trivia(statement, 0, rules);
  std::size_t end = at;
  while (end < statement.size() && sql::is_identifier_byte(statement[end])) ++end;
  return !sql::equals_ignore_case(statement.substr(at, end - at), "copy");
}

Task<bool> PostgresProvider::execute_writes_pipelined(std::string query_id, ports::PipelineFeed feed,
                                                      ports::PipelineSink sink) const {
  if (is_cockroach_) co_return false;
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  if (!slot->conn) co_return false;
  PgConnection& conn = *slot->conn;
  // One registration for the whole run, reached by every cancel until the
  // run has ended.
  std::optional<Registration> registration;
  registration.emplace(tracked_, query_id, conn, false, true);
  // The answers come in the order the statements went: each failure is
  // named by its own statement's kind.
  std::deque<std::string> prefixes;
  PipelineNext next = [&feed, &prefixes]() {
    auto statement = feed();
    if (statement) prefixes.push_back(sql::write_failure_prefix(*statement, sql::SqlDialect::Postgresql));
    return statement;
  };
  PipelineAnswer answer = [&sink, &prefixes](PipelineOutcome&& outcome) {
    std::string prefix = "Statement execution failed: ";
    if (!prefixes.empty()) {
      prefix = std::move(prefixes.front());
      prefixes.pop_front();
    }
    if (outcome.skipped) return;
    ports::PipelinedAnswer out;
    out.rows_affected = outcome.affected;
    out.elapsed = outcome.elapsed;
    if (outcome.failure) out.failure = driver_error(ErrorCode::QUERY_004, prefix, *outcome.failure);
    sink(std::move(out));
  };
  std::optional<PgError> failure;
  try {
    co_await conn.execute_pipelined(next, answer);
  } catch (const PgError& e) {
    failure = e;
  }
  registration.reset();
  if (slot->catalog) slot->catalog->forget_keys();
  // Only a connection that was unusable before anything was queued.
  if (failure) throw driver_error(ErrorCode::QUERY_004, "Statement execution failed: ", *failure);
  co_return true;
}

}  // namespace korvanest::providers::database::postgres
