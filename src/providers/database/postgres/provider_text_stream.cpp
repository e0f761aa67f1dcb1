// Rows of a query as texts for the CSV export: the statement runs inside
// COPY (...) TO STDOUT, which hands over every row as the server's text in
// one message without a result object per row, and the cells go to the page
// as the value road would write them (see append_export_cell).
//
// Only a statement that begins like a query (SELECT, WITH, VALUES, TABLE or
// a parenthesis) and describes as returning columns takes this road; it is
// described first, which runs nothing. A COPY the server refuses before any
// row for a reason of syntax or feature (SQLSTATE classes 42 and 0A) also
// hands the statement back to the value road, since nothing has run then.
#include <libpq-fe.h>

#include <cctype>
#include <chrono>

#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_steps.hpp"
#include "providers/database/postgres/value_conversion.hpp"

namespace korvanest::providers::database::postgres {

namespace {

// The first two pages are small so that the first rows arrive early.
std::size_t page_limit(std::size_t index, std::size_t rows_per_batch) {
  if (index == 0) return std::min<std::size_t>(rows_per_batch, 25);
  if (index == 1) return std::min<std::size_t>(rows_per_batch, 100);
  return rows_per_batch;
}

// The statement's first word (upper case), or "(", after blanks and comments.
std::string first_word(std::string_view sql) {
  std::size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.substr(i, 2) == "--") {
      const auto end = sql.find('\n', i);
      if (end == std::string_view::npos) return {};
      i = end + 1;
      continue;
    }
    if (sql.substr(i, 2) == "/*") {
      // Nested comments, as the server reads them.
      int depth = 0;
      while (i < sql.size()) {
        if (sql.substr(i, 2) == "/*") {
          ++depth;
          i += 2;
        } else if (sql.substr(i, 2) == "*/") {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
      if (depth != 0) return {};
      continue;
    }
    break;
  }
  if (i < sql.size() && sql[i] == '(') return "(";
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return word;
}

bool reads_like_query(std::string_view sql) {
  const std::string word = first_word(sql);
  return word == "SELECT" || word == "WITH" || word == "VALUES" || word == "TABLE" || word == "(";
}

// The statement without the semicolons and blanks after it, so that it can
// stand inside COPY (...).
std::string_view without_terminator(std::string_view sql) {
  while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())))) {
    sql.remove_suffix(1);
  }
  return sql;
}

bool refused_before_running(const PgError& e) {
  const auto& state = e.sqlstate();
  return e.is_server() && (state.rfind("42", 0) == 0 || state.rfind("0A", 0) == 0);
}

std::int64_t stream_elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Task<std::optional<ports::StreamSummary>> PostgresProvider::execute_read_streaming_text(
    std::string sql, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
    std::optional<std::string> query_id) const {
  const auto start = std::chrono::steady_clock::now();
  if (is_cockroach_ || !reads_like_query(sql)) co_return std::nullopt;
  {
    auto slot = transaction_;
    auto guard = co_await slot->acquire();
    // Inside a transaction the value road reads the result on its connection.
    if (slot->conn != nullptr) co_return std::nullopt;
  }
  auto ctx = pool_or_not_connected();
  PooledConnection lease;
  std::optional<PgError> failure;
  try {
    lease = co_await ctx.pool->acquire();
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection for streaming: ", *failure);

  PgResultPtr description;
  try {
    description = co_await lease->describe(sql);
  } catch (const PgError& e) {
    failure = e;
  }
  // Refused or not one statement: the value road reports it as it does.
  if (failure && !failure->is_server()) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);
  if (failure || !description || PQnfields(description.get()) == 0) co_return std::nullopt;
  co_await learn_catalog(*lease, description.get(), *ctx.catalog);
  const ResultShape shape = describe_result(description.get(), ctx.catalog->types(), {});
  const std::size_t width = shape.columns.size();

  std::optional<Registration> registration;
  if (query_id) registration.emplace(tracked_, *query_id, *lease, true);
  const std::string copy = "COPY (\n" + std::string(without_terminator(sql)) + "\n) TO STDOUT";
  try {
    co_await lease->start_copy_out(copy);
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) {
    if (refused_before_running(*failure)) co_return std::nullopt;
    throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);
  }

  ports::StreamSummary summary;
  const std::size_t per_page = std::clamp<std::size_t>(rows_per_batch, 1, 65536);
  std::string raw;
  std::string scratch;
  bool more = true;
  std::size_t index = 0;
  ports::TextPage page;
  page.columns = shape.columns;
  while (more) {
    const std::size_t limit = page_limit(index, per_page);
    raw.clear();
    try {
      more = co_await lease->read_copy_rows(raw, limit - page.rows);
    } catch (const PgError& e) {
      failure = e;
    }
    if (failure) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);
    std::string_view rest(raw);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      std::size_t column = 0;
      auto cell = [&](std::string_view text, bool null) {
        if (null) page.cells.push_back({page.data.size(), 0, ports::TextCell::Kind::Null});
        else append_export_cell(text, shape.plans[column], page);
        ++column;
      };
      if (!split_copy_row(line, width, scratch, cell)) {
        throw AppError(ErrorCode::QUERY_001, "Query streaming failed: a row did not have " + std::to_string(width) +
                                                 " fields");
      }
      ++page.rows;
    }
    if (page.rows >= limit || (!more && page.rows > 0)) {
      summary.rows += page.rows;
      ++summary.batches;
      ++index;
      // A consumer that throws ends the stream; the connection, still busy,
      // is then closed (and its statement cancelled) instead of reused.
      co_await consumer(page);
      page.data.clear();
      page.cells.clear();
      page.rows = 0;
    }
  }
  if (registration) registration->finish();
  lease.release();
  // As the value road ends: a last page, without columns after no rows.
  ++summary.batches;
  ports::TextPage last;
  if (summary.rows > 0) last.columns = shape.columns;
  co_await consumer(last);
  summary.execution_time_ms = stream_elapsed_ms(start);
  co_return summary;
}

}  // namespace korvanest::providers::database::postgres
