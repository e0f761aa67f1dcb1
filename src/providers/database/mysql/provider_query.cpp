// Statement execution: reads and writes, streaming in batches, tracked
// statements and their cancellation, explain, paging and the builders.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "providers/database/mysql/my_values.hpp"
#include "providers/database/driver/result_rows.hpp"
#include "support/base64.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "sql/auto_limit_wrap.hpp"
#include "sql/export_query.hpp"
#include "sql/import_rows.hpp"
#include "sql/schema_introspection.hpp"
#include "sql/script_splitter.hpp"
#include "sql/sql_classifier.hpp"
#include "sql/sql_lexer.hpp"
#include "sql/sql_quote.hpp"
#include "sql/statement_helpers.hpp"
#include "sql/table_builders.hpp"

#include <algorithm>

namespace korvanest::providers::database::mysql {

namespace sql = korvanest::sql;

namespace {

constexpr auto kDialect = sql::SqlDialect::Mysql;
constexpr auto kParser = sql::ParserDialect::Mysql;

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Statements of a text: top-level ";" separate them; segments of only
// white space and comments do not count. A stored program's definition
// (CREATE ... PROCEDURE, FUNCTION, TRIGGER or EVENT) is one statement
// whatever its body holds: the server reads the body's ";" itself.
std::size_t count_statements(std::string_view text) {
  const auto& rules = sql::sql_dialect_rules(kParser);
  auto tokens = sql::tokenize(text, rules, true);
  std::size_t count = 0;
  bool open = false;
  bool create = false;
  for (const auto& t : tokens) {
    if (t.is_trivia()) continue;
    if (count <= 1 && t.kind == sql::TokenKind::Word) {
      const std::string_view word = sql::token_text(text, t);
      if (!open) create = iequal(word, "CREATE");
      else if (create && (iequal(word, "PROCEDURE") || iequal(word, "FUNCTION") || iequal(word, "TRIGGER") ||
                          iequal(word, "EVENT"))) {
        return 1;
      }
    }
    if (t.kind == sql::TokenKind::Punct && sql::token_text(text, t) == ";") {
      open = false;
      create = false;
      continue;
    }
    if (!open) ++count;
    open = true;
  }
  return count;
}

void require_single_statement(std::string_view text) {
  if (count_statements(text) >= 2) {
    throw AppError(ErrorCode::QUERY_001, "Multi-statement queries are not allowed on the text protocol inside a transaction");
  }
}

// A text the server would run nothing of (a dump's sandbox line, a version
// gate it does not meet) is not sent: the server would answer it with
// "Query was empty". It succeeds with no rows.
bool sends_nothing(std::string_view text, const MyConnection& conn) {
  return sql::mysql_text_runs_nothing(text, conn.server_version());
}

// ROLLBACK in any of its forms (TO SAVEPOINT, WORK, AND CHAIN).
bool is_rollback(std::string_view text) {
  const auto& rules = sql::sql_dialect_rules(kParser);
  for (const auto& t : sql::tokenize(text, rules, true)) {
    if (t.is_trivia()) continue;
    return t.kind == sql::TokenKind::Word && iequal(sql::token_text(text, t), "ROLLBACK");
  }
  return false;
}

// Runs `text` on `conn` as the text protocol does; after a rollback, notes
// whether the server kept changes it could not undo.
Task<MyRows> run_text(MyConnection& conn, std::string_view text) {
  MyRows rows;
  if (sends_nothing(text, conn)) co_return rows;
  rows = co_await conn.query(text);
  // (warning_count is read locally; the lexer runs only when there are warnings.)
  if (conn.warning_count() > 0 && is_rollback(text)) rows.kept_changes = co_await kept_non_transactional_changes(conn);
  co_return rows;
}

// CALL or EXECUTE, the statements that may COMMIT or ROLLBACK inside
// themselves (a procedure's body; functions and triggers may not).
bool may_end_transaction(std::string_view text) {
  const auto& rules = sql::sql_dialect_rules(kParser);
  for (const auto& t : sql::tokenize(text, rules, true)) {
    if (t.is_trivia()) continue;
    const auto word = sql::token_text(text, t);
    return t.kind == sql::TokenKind::Word && (iequal(word, "CALL") || iequal(word, "EXECUTE"));
  }
  return false;
}

// The session's count of COMMIT statements, as the server keeps it (those
// inside procedures included); none when it cannot be read.
Task<std::optional<std::uint64_t>> commits_so_far(MyConnection& conn) {
  std::optional<std::uint64_t> out;
  try {
    auto rows = co_await conn.query("SHOW SESSION STATUS LIKE 'Com_commit'");
    if (!rows.rows.empty() && rows.rows[0].size() > 1 && rows.rows[0][1]) out = std::stoull(*rows.rows[0][1]);
  } catch (const std::exception&) {
  }
  co_return out;
}

// A statement on a transaction's own connection. A procedure that commits
// and goes on leaves the server inside a transaction, so its status does
// not show the commit: the server's statement counter does.
Task<MyRows> run_in_transaction(MyConnection& conn, std::string_view text, const MyParams& params, bool bound) {
  std::optional<std::uint64_t> before;
  if (conn.in_transaction() && may_end_transaction(text)) before = co_await commits_so_far(conn);
  MyRows rows;
  std::optional<MyError> failure;
  try {
    if (bound) rows = co_await conn.execute(text, params);
    else rows = co_await run_text(conn, text);
  } catch (const MyError& e) {
    failure = e;
  }
  if (before && !conn.lost() && !conn.broken()) {
    const auto after = co_await commits_so_far(conn);
    if (after && *after > *before) conn.note_commit_inside();
  }
  if (failure) throw *failure;
  co_return rows;
}

QueryResult result_of(const MyRows& rows) {
  QueryResult result = rows_to_result(rows);
  if (rows.kept_changes) {
    result.kept = std::string(domain::kKeptChangesWarning);
    result.warnings.emplace_back(domain::kKeptChangesWarning);
  }
  return result;
}

// The first two batches are small so that the first rows arrive early.
std::size_t batch_limit(std::size_t index, std::size_t rows_per_batch) {
  if (rows_per_batch == 0) return 1;
  if (index == 0) return std::min<std::size_t>(rows_per_batch, 25);
  if (index == 1) return rows_per_batch >= 100 ? 100 : rows_per_batch;
  return rows_per_batch;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A value to bind, as the JSON of a named parameter.
domain::json value_json(const DbValue& v) {
  using domain::DbValueTag;
  switch (v.tag()) {
    case DbValueTag::Null: return nullptr;
    case DbValueTag::Bool: return *v.get_if<bool>();
    case DbValueTag::Int32: return *v.get_if<std::int32_t>();
    case DbValueTag::Int64: return *v.get_if<std::int64_t>();
    case DbValueTag::UInt64: return *v.get_if<std::uint64_t>();
    case DbValueTag::Float32: return static_cast<double>(*v.get_if<float>());
    case DbValueTag::Float64: return *v.get_if<double>();
    case DbValueTag::String: return *v.get_if<std::string>();
    case DbValueTag::Decimal: return v.get_if<domain::DbDecimal>()->text;
    case DbValueTag::Json: return *v.get_if<domain::json>();
    case DbValueTag::Bytes: {
      const auto& b = *v.get_if<domain::DbBytes>();
      return base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    default: return nullptr;
  }
}

AppError read_error(const MyError& e, bool lost) {
  auto built = driver_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  return lost ? map_driver_error(std::move(built), e) : built;
}

// The paged form of a page on `conn`: the page ends where the session's own
// sql_select_limit would end the statement's rows, since the LIMIT written
// here takes the place of that cap.
Task<sql::PagedQuery> page_on(MyConnection& conn, const MysqlProvider::Page& page) {
  const std::uint64_t cap = co_await conn.select_limit();
  std::uint64_t limit = page.limit;
  if (cap <= page.offset) limit = 0;
  else limit = std::min(limit, cap - page.offset);
  co_return sql::build_paged_query(page.statement, limit, page.offset, kParser);
}

// A failure of the paged form, told about the user's statement.
MyError in_user_text(const MyError& e, const std::optional<sql::PagedQuery>& paged) {
  if (!paged || e.kind() != MyError::Kind::Server) return e;
  return MyError(e.kind(), sql::mysql_message_in_user_text(e.text(), *paged), e.number(), e.sqlstate());
}

}  // namespace

// Without parameters a statement goes out on the text protocol (the server
// then accepts exactly one statement: multi-statements are off), with them
// as a prepared statement.
Task<MyRows> MysqlProvider::run_rows(std::string text, MyParams params, bool bound, Mapping mapping, bool write,
                                     const Page* page) const {
  std::optional<sql::PagedQuery> paged;
  auto fail = [&](const MyError& e) {
    if (write) return driver_error(ErrorCode::QUERY_004, sql::write_failure_prefix(text, kDialect), e);
    return read_error(in_user_text(e, paged), mapping == Mapping::Lost);
  };
  auto slot = transaction_;
  auto guard = co_await slot->lock.lock();
  std::optional<MyError> failure;
  if (slot->conn) {
    try {
      if (page) {
        paged = co_await page_on(*slot->conn, *page);
        text = paged->text;
      }
      if (!bound) require_single_statement(text);
      // (No co_await inside ?: — GCC 12 miscompiles it.)
      MyRows rows = co_await run_in_transaction(*slot->conn, text, params, bound);
      co_return rows;
    } catch (const MyError& e) {
      failure = e;
    }
    throw fail(*failure);
  }
  guard.unlock();
  auto pool = pool_or_not_connected();
  try {
    auto lease = co_await pool->acquire();
    if (page) {
      paged = co_await page_on(*lease, *page);
      text = paged->text;
    }
    MyRows rows;
    if (bound) rows = co_await lease->execute(text, params);
    else rows = co_await run_text(*lease, text);
    co_return rows;
  } catch (const MyError& e) {
    failure = e;
  }
  throw fail(*failure);
}

Task<QueryResult> MysqlProvider::execute_read(std::string text, std::vector<DbValue> params) const {
  const bool bound = !params.empty();
  auto rows = co_await run_rows(std::move(text), bind_db_values(params), bound, Mapping::Lost, false);
  co_return result_of(rows);
}

Task<WriteResult> MysqlProvider::execute_write(std::string text, std::vector<DbValue> params) const {
  const bool bound = !params.empty();
  auto rows = co_await run_rows(std::move(text), bind_db_values(params), bound, Mapping::None, true);
  co_return WriteResult{rows.affected, rows.info};
}

Task<QueryResult> MysqlProvider::execute_read_with_params(std::string text, std::vector<DbValue> params,
                                                          ports::ParamDescriptors descriptors) const {
  const bool bound = !params.empty() || !descriptors.empty();
  auto rows = co_await run_rows(std::move(text), bind_all(params, descriptors), bound, Mapping::None, false);
  co_return result_of(rows);
}

Task<WriteResult> MysqlProvider::execute_write_with_params(std::string text, std::vector<DbValue> params,
                                                           ports::ParamDescriptors descriptors) const {
  const bool bound = !params.empty() || !descriptors.empty();
  auto rows = co_await run_rows(std::move(text), bind_all(params, descriptors), bound, Mapping::None, true);
  co_return WriteResult{rows.affected, rows.info};
}

Task<QueryResult> MysqlProvider::execute_read_with_pagination(std::string text, std::vector<DbValue> params,
                                                              std::uint64_t limit, std::uint64_t offset) const {
  const bool bound = !params.empty();
  const Page page{text, limit, offset};
  auto rows = co_await run_rows({}, bind_db_values(params), bound, Mapping::Lost, false, &page);
  co_return result_of(rows);
}

ports::StatementClassification MysqlProvider::classify_statement(std::string_view text) const {
  auto c = sql::classify_sql_statement(text, kParser);
  return ports::StatementClassification{c.read_only, static_cast<domain::StatementKind>(c.kind)};
}

bool MysqlProvider::has_limit_clause(std::string_view text) const { return sql::has_query_limit(text, kParser); }

ports::AutoLimitDecision MysqlProvider::classify_for_auto_limit(std::string_view text) const {
  return static_cast<ports::AutoLimitDecision>(sql::classify_sql_for_auto_limit(text, kParser));
}

bool MysqlProvider::should_auto_limit(std::string_view text) const { return mysql_should_auto_limit(text); }

bool mysql_should_auto_limit(std::string_view text) {
  if (sql::classify_sql_for_auto_limit(text, kParser) != ports::AutoLimitDecision::MayLimit) return false;
  const auto& rules = sql::sql_dialect_rules(kParser);
  std::vector<sql::Token> tokens;
  for (const auto& t : sql::tokenize(text, rules, false)) {
    if (!t.is_trivia()) tokens.push_back(t);
  }
  const auto word = [&](std::size_t i, std::string_view w) {
    return i < tokens.size() && tokens[i].kind == sql::TokenKind::Word &&
           sql::equals_ignore_case(sql::token_text(text, tokens[i]), w);
  };
  const auto punct = [&](std::size_t i, char c) {
    return i < tokens.size() && tokens[i].kind == sql::TokenKind::Punct && text[tokens[i].begin] == c;
  };
  if (!word(0, "SELECT")) return false;  // WITH, VALUES, TABLE and ( SELECT … ) stay as written

  // Server variables and connection functions: one row about the session.
  if (tokens.size() > 1 && tokens[1].kind == sql::TokenKind::Parameter &&
      sql::token_text(text, tokens[1]).starts_with("@@")) {
    return false;
  }
  for (std::string_view f : {"DATABASE", "SCHEMA", "VERSION", "USER", "CONNECTION_ID", "LAST_INSERT_ID"}) {
    if (word(1, f) && punct(2, '(')) return false;
  }
  for (std::string_view w : {"CURRENT_USER", "CURRENT_ROLE", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP"}) {
    if (word(1, w)) return false;
  }

  // Aggregates and GROUP BY of the outer query only: depth 0 of the
  // parentheses. A call followed by OVER is a window function, one value per row.
  bool aggregate = false;
  bool grouped = false;
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (punct(i, '(')) {
      ++depth;
      continue;
    }
    if (punct(i, ')')) {
      --depth;
      continue;
    }
    if (depth != 0) continue;
    if (word(i, "GROUP") && word(i + 1, "BY")) grouped = true;
    bool is_aggregate_name = false;
    for (std::string_view f : {"COUNT", "SUM", "AVG", "MAX", "MIN"}) is_aggregate_name = is_aggregate_name || word(i, f);
    if (!is_aggregate_name || !punct(i + 1, '(') || (i > 0 && punct(i - 1, '.'))) continue;
    std::size_t j = i + 1;
    int inner = 0;
    for (; j < tokens.size(); ++j) {
      if (punct(j, '(')) ++inner;
      if (punct(j, ')') && --inner == 0) break;
    }
    if (!word(j + 1, "OVER")) aggregate = true;
  }
  return !aggregate || grouped;
}

Task<std::optional<std::uint64_t>> MysqlProvider::estimate_result_count(std::string text) const {
  auto ref = sql::extract_single_table_ref(text, kParser);
  if (!ref) co_return std::nullopt;
  std::optional<std::string> database;
  if (!ref->first.empty()) database = ref->first;
  auto count = co_await get_estimated_count(std::move(database), ref->second);
  if (!count || *count < 0) co_return std::nullopt;
  co_return static_cast<std::uint64_t>(*count);
}

// ------------------------------------------------------------- streaming

Task<ports::StreamSummary> MysqlProvider::execute_read_streaming(std::string text, std::vector<DbValue> params,
                                                                 std::size_t rows_per_batch,
                                                                 ports::BatchConsumer consumer,
                                                                 std::optional<std::string> query_id) const {
  co_return co_await stream_values(std::move(text), std::move(params), rows_per_batch, std::move(consumer),
                                   std::move(query_id), nullptr);
}

Task<std::optional<ports::StreamSummary>> MysqlProvider::execute_read_page_streaming(
    std::string text, std::vector<DbValue> params, std::uint64_t limit, std::uint64_t offset,
    std::size_t rows_per_batch, ports::BatchConsumer consumer, std::optional<std::string> query_id) const {
  const Page page{text, limit, offset};
  auto summary =
      co_await stream_values({}, std::move(params), rows_per_batch, std::move(consumer), std::move(query_id), &page);
  co_return summary;
}

Task<ports::StreamSummary> MysqlProvider::stream_values(std::string text, std::vector<DbValue> params,
                                                        std::size_t rows_per_batch, ports::BatchConsumer consumer,
                                                        std::optional<std::string> query_id, const Page* page) const {
  const auto start = std::chrono::steady_clock::now();
  {
    auto slot = transaction_;
    auto guard = co_await slot->lock.lock();
    const bool in_transaction = slot->conn != nullptr;
    guard.unlock();
    if (in_transaction) {
      // Inside a transaction the whole result is one batch.
      QueryResult result;
      if (page) {
        const bool bound = !params.empty();
        auto rows = co_await run_rows({}, bind_db_values(params), bound, Mapping::Lost, false, page);
        result = result_of(rows);
      } else {
        result = co_await execute_read(std::move(text), std::move(params));
      }
      ports::StreamSummary summary{result.rows.size(), 1, std::nullopt};
      co_await consumer(std::move(result));
      summary.execution_time_ms = elapsed_ms(start);
      co_return summary;
    }
  }
  struct ValuePages final : RowPages {
    ports::BatchConsumer& consumer;
    std::size_t rows_per_batch;
    std::optional<std::vector<domain::ResultColumn>> columns;
    const std::vector<MyField>* fields = nullptr;
    std::vector<domain::ResultRow> batch;
    std::size_t index = 0;
    ValuePages(ports::BatchConsumer& c, std::size_t per_batch) : consumer(c), rows_per_batch(per_batch) {}
    void begin(const std::vector<MyField>& f) override {
      fields = &f;
      columns = describe_columns(f);
      batch.reserve(batch_limit(0, rows_per_batch));
    }
    void take(const MyRow& row) override {
      auto& cells = batch.emplace_back();
      cells.reserve(fields->size());
      for (std::size_t i = 0; i < fields->size(); ++i) cells.push_back(convert_cell((*fields)[i], row[i]));
    }
    std::size_t rows() const override { return batch.size(); }
    Task<void> hand_over(bool last) override {
      // The last batch describes its columns too, also when it is empty.
      auto result = driver::make_query_result(columns.value_or(std::vector<domain::ResultColumn>{}), std::move(batch));
      batch = {};
      if (!last) batch.reserve(batch_limit(++index, rows_per_batch));
      co_await consumer(std::move(result));
    }
  } pages(consumer, rows_per_batch);
  auto summary =
      co_await stream_pages(std::move(text), bind_db_values(params), rows_per_batch, std::move(query_id), pages, page);
  summary.execution_time_ms = elapsed_ms(start);
  co_return summary;
}

Task<std::optional<ports::StreamSummary>> MysqlProvider::execute_read_streaming_text(
    std::string text, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
    std::optional<std::string> query_id) const {
  co_return co_await stream_texts(std::move(text), false, rows_per_batch, std::move(consumer), std::move(query_id));
}

Task<std::optional<ports::StreamSummary>> MysqlProvider::execute_read_streaming_grid_text(
    std::string text, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
    std::optional<std::string> query_id) const {
  co_return co_await stream_texts(std::move(text), true, rows_per_batch, std::move(consumer), std::move(query_id));
}

Task<std::optional<ports::StreamSummary>> MysqlProvider::stream_texts(std::string text, bool grid,
                                                                      std::size_t rows_per_batch,
                                                                      ports::TextPageConsumer consumer,
                                                                      std::optional<std::string> query_id) const {
  const auto start = std::chrono::steady_clock::now();
  {
    auto slot = transaction_;
    auto guard = co_await slot->lock.lock();
    if (slot->conn != nullptr) co_return std::nullopt;
  }
  struct TextPages final : RowPages {
    ports::TextPageConsumer& consumer;
    const bool grid;
    const std::vector<MyField>* fields = nullptr;
    ports::TextPage page;
    TextPages(ports::TextPageConsumer& c, bool for_grid) : consumer(c), grid(for_grid) {}
    void begin(const std::vector<MyField>& f) override {
      fields = &f;
      page.columns = describe_columns(f);
    }
    void take(const MyRow& row) override {
      const std::size_t width = fields->size();
      if (grid) {
        for (std::size_t i = 0; i < width; ++i) append_grid_cell((*fields)[i], row[i], page);
      } else {
        for (std::size_t i = 0; i < width; ++i) append_text_cell((*fields)[i], row[i], page);
      }
      ++page.rows;
    }
    std::size_t rows() const override { return page.rows; }
    Task<void> hand_over(bool) override {
      co_await consumer(page);
      page.data.clear();
      page.cells.clear();
      page.rows = 0;
    }
  } pages(consumer, grid);
  auto summary = co_await stream_pages(std::move(text), {}, rows_per_batch, std::move(query_id), pages);
  summary.execution_time_ms = elapsed_ms(start);
  co_return summary;
}

Task<ports::StreamSummary> MysqlProvider::stream_pages(std::string text, MyParams bound, std::size_t rows_per_batch,
                                                       std::optional<std::string> query_id, RowPages& pages,
                                                       const Page* page) const {
  std::optional<sql::PagedQuery> paged;
  auto pool = pool_or_not_connected();
  std::shared_ptr<RunningQuery> entry;
  if (query_id) entry = running_->enter(*query_id);
  // Leaves the registry on every path; the connection is given back only
  // once a kill loop aimed at it has stopped.
  struct Leave {
    const MysqlProvider* self;
    const std::optional<std::string>& id;
    std::shared_ptr<RunningQuery> entry;
    bool done = false;
    bool kill_pending() {
      done = true;
      return entry && self->running_->leave(*id, entry);
    }
    ~Leave() {
      if (!done && entry) self->running_->leave(*id, entry);
    }
  } leave{this, query_id, entry};

  MyLease lease;
  std::optional<MyError> failure;
  try {
    lease = co_await pool->acquire();
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) {
    leave.kill_pending();
    throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection for streaming: ", *failure);
  }
  if (entry && running_->start(*query_id, entry, lease->thread_id())) {
    throw AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
  }

  ports::StreamSummary summary;
  std::size_t index = 0;
  std::optional<AppError> stream_failure;
  try {
    if (page) {
      paged = co_await page_on(*lease, *page);
      text = paged->text;
    }
    co_await lease->start_stream(text, bound, !bound.empty());
    pages.begin(lease->stream_fields());
    const std::function<void(const MyRow&)> take = [&pages](const MyRow& row) { pages.take(row); };
    for (bool more = true; more;) {
      // A batch's rows are read in one go, waiting only when the client
      // needs the network.
      more = co_await lease->read_rows(batch_limit(index, rows_per_batch) - pages.rows(), take);
      if (pages.rows() >= batch_limit(index, rows_per_batch)) {
        summary.rows += pages.rows();
        ++summary.batches;
        ++index;
        // A consumer that throws ends the stream; the connection, still
        // mid-result, is then closed instead of reused.
        co_await pages.hand_over(false);
      }
    }
  } catch (const MyError& e) {
    stream_failure =
        map_driver_error(driver_error(ErrorCode::QUERY_001, "Query streaming failed: ", in_user_text(e, paged)), e);
  }
  if (leave.kill_pending()) co_await entry->kill_stopped.wait();
  if (stream_failure) throw *stream_failure;
  lease.release();
  summary.rows += pages.rows();
  ++summary.batches;
  co_await pages.hand_over(true);
  co_return summary;
}

// ----------------------------------------------------------- tracked, cancel

Task<MyRows> MysqlProvider::run_tracked(std::string query_id, std::string text, MyParams bound, bool has_params,
                                        bool write, const Page* page) const {
  std::optional<sql::PagedQuery> paged;
  auto fail = [&](const MyError& e) {
    return write ? driver_error(ErrorCode::QUERY_004, sql::write_failure_prefix(text, kDialect), e)
                 : driver_error(ErrorCode::QUERY_001, "Query execution failed: ", in_user_text(e, paged));
  };
  auto entry = running_->enter(query_id);
  RunningQueryScope leave{*running_, query_id, entry};

  auto slot = transaction_;
  auto guard = co_await slot->lock.lock();
  std::optional<MyError> failure;
  if (slot->conn) {
    MyConnection& conn = *slot->conn;
    if (running_->start(query_id, entry, conn.thread_id())) {
      leave.now();
      throw AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
    }
    MyRows rows;
    try {
      if (page) {
        paged = co_await page_on(conn, *page);
        text = paged->text;
      }
      if (!has_params) require_single_statement(text);
      rows = co_await run_in_transaction(conn, text, bound, has_params);
    } catch (const MyError& e) {
      failure = e;
    }
    if (leave.now()) co_await entry->kill_stopped.wait();
    if (failure) throw fail(*failure);
    co_return rows;
  }
  guard.unlock();
  auto pool = current_pool();
  if (!pool) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  MyLease lease;
  try {
    lease = co_await pool->acquire();
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) {
    throw driver_error(ErrorCode::CONN_001, write ? "Failed to acquire connection for tracked update: "
                                                  : "Failed to acquire connection for tracked query: ",
                       *failure);
  }
  if (running_->start(query_id, entry, lease->thread_id())) {
    leave.now();
    throw AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
  }
  MyRows rows;
  try {
    if (page) {
      paged = co_await page_on(*lease, *page);
      text = paged->text;
    }
    if (has_params) rows = co_await lease->execute(text, bound);
    else rows = co_await run_text(*lease, text);
  } catch (const MyError& e) {
    failure = e;
  }
  if (leave.now()) co_await entry->kill_stopped.wait();
  if (failure) throw fail(*failure);
  co_return rows;
}

Task<std::optional<QueryResult>> MysqlProvider::execute_read_page(std::optional<std::string> query_id,
                                                                 std::string text, std::vector<DbValue> params,
                                                                 ports::ParamDescriptors descriptors,
                                                                 std::uint64_t limit, std::uint64_t offset) const {
  const bool has_params = !params.empty() || !descriptors.empty();
  const Page page{text, limit, offset};
  MyRows rows;
  if (query_id) {
    rows = co_await run_tracked(std::move(*query_id), {}, bind_all(params, descriptors), has_params, false, &page);
  } else {
    rows = co_await run_rows({}, bind_all(params, descriptors), has_params, Mapping::Lost, false, &page);
  }
  co_return result_of(rows);
}

Task<QueryResult> MysqlProvider::execute_read_tracked(std::string query_id, std::string text,
                                                      std::vector<DbValue> params) const {
  const bool has_params = !params.empty();
  auto rows = co_await run_tracked(std::move(query_id), std::move(text), bind_db_values(params), has_params, false);
  co_return result_of(rows);
}

Task<WriteResult> MysqlProvider::execute_write_tracked(std::string query_id, std::string text,
                                                       std::vector<DbValue> params) const {
  const bool has_params = !params.empty();
  auto rows = co_await run_tracked(std::move(query_id), std::move(text), bind_db_values(params), has_params, true);
  co_return WriteResult{rows.affected, rows.info};
}

Task<QueryResult> MysqlProvider::execute_read_tracked_with_params(std::string query_id, std::string text,
                                                                  std::vector<DbValue> params,
                                                                  ports::ParamDescriptors descriptors) const {
  const bool has_params = !params.empty() || !descriptors.empty();
  auto rows =
      co_await run_tracked(std::move(query_id), std::move(text), bind_all(params, descriptors), has_params, false);
  co_return result_of(rows);
}

Task<WriteResult> MysqlProvider::execute_write_tracked_with_params(std::string query_id, std::string text,
                                                                   std::vector<DbValue> params,
                                                                   ports::ParamDescriptors descriptors) const {
  const bool has_params = !params.empty() || !descriptors.empty();
  auto rows =
      co_await run_tracked(std::move(query_id), std::move(text), bind_all(params, descriptors), has_params, true);
  co_return WriteResult{rows.affected, rows.info};
}

Task<void> MysqlProvider::cancel_query(std::string query_id) const {
  auto entry = running_->cancel(query_id);
  if (!entry) co_return;
  co_await kill_backend_query(std::move(entry));
}

// KILL QUERY from another pooled connection, then a look at the process
// list, every 150 ms for at most 5 s, and only while the statement has not
// ended (after that the connection id may run the next statement).
Task<void> MysqlProvider::kill_backend_query(std::shared_ptr<RunningQuery> entry) const {
  struct Done {
    RunningQueries& registry;
    RunningQuery& entry;
    ~Done() { registry.kill_done(entry); }
  } done{*running_, *entry};
  auto pool = current_pool();
  if (!pool) co_return;
  const std::string kill = "KILL QUERY " + std::to_string(entry->connection_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto executor = co_await asio::this_coro::executor;
  MyParams id{bind_db_value(DbValue(entry->connection_id))};
  while (!running_->ended(*entry)) {
    bool running = false;
    try {
      auto lease = co_await pool->acquire();
      if (running_->ended(*entry)) break;
      co_await lease->query(kill);
      auto rows = co_await lease->read_catalogue(
          "SELECT 1 FROM information_schema.processlist WHERE id = ? AND command <> 'Sleep' AND info IS NOT NULL "
          "LIMIT 1",
          id);
      running = !rows.rows.empty();
    } catch (const MyError&) {
      break;
    }
    if (!running || std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer timer(executor, std::chrono::milliseconds(150));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// --------------------------------------------------------------- explain

namespace {

std::optional<double> number_of(const domain::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && end == s.data() + s.size()) return d;
  }
  return std::nullopt;
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string whole(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
  return buf;
}

domain::PlanNode table_node(const domain::json& t) {
  domain::PlanNode node;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (t.is_object() && t.contains(key) && t[key].is_string()) return t[key].get<std::string>();
    return std::nullopt;
  };
  node.label = text("access_type").value_or("table") + " scan";
  std::vector<std::string> parts;
  if (auto name = text("table_name")) parts.push_back(*name);
  if (auto key = text("key")) parts.push_back("key: " + *key);
  if (!parts.empty()) {
    std::string detail = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) detail += " \xC2\xB7 " + parts[i];
    node.detail = detail;
  }
  if (!t.is_object()) return node;
  // MySQL's metric names, then MariaDB's.
  if (t.contains("rows_examined_per_scan")) {
    if (auto n = number_of(t["rows_examined_per_scan"])) node.metrics.push_back({"rows", whole(*n)});
  } else if (t.contains("rows")) {
    if (auto n = number_of(t["rows"])) node.metrics.push_back({"rows", whole(*n)});
  }
  if (t.contains("r_rows")) {
    if (auto n = number_of(t["r_rows"])) node.metrics.push_back({"actual rows", two_decimals(*n)});
  }
  if (t.contains("filtered")) {
    if (auto n = number_of(t["filtered"])) node.metrics.push_back({"filtered", two_decimals(*n)});
  }
  if (t.contains("cost_info") && t["cost_info"].is_object() && t["cost_info"].contains("read_cost")) {
    if (auto n = number_of(t["cost_info"]["read_cost"])) node.metrics.push_back({"cost", two_decimals(*n)});
  }
  return node;
}

void walk_into(domain::PlanNode& node, const domain::json& value);

domain::PlanNode walk(std::string label, const domain::json& value) {
  domain::PlanNode node;
  node.label = std::move(label);
  walk_into(node, value);
  return node;
}

// Any object that holds a "table" member is a table; other members are
// followed when they are plan operations, so tables wrapped in join or
// ordering elements (MySQL's nested_loop, MariaDB's block-nl-join, ...)
// are found too.
void walk_into(domain::PlanNode& node, const domain::json& value) {
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& key = it.key();
    const auto& v = it.value();
    if (key == "table") {
      node.children.push_back(table_node(v));
    } else if (v.is_array()) {
      for (const auto& element : v) {
        if (element.is_object() && element.contains("table")) node.children.push_back(table_node(element["table"]));
        else if (element.is_object()) walk_into(node, element);
      }
    } else if (v.is_object()) {
      if (key == "query_block" || key == "ordering_operation" || key == "grouping_operation" ||
          key == "duplicates_removal" || key == "materialized_from_subquery" || key == "filesort" ||
          key == "temporary_table" || key == "read_sorted_file") {
        node.children.push_back(walk(key, v));
      } else {
        walk_into(node, v);
      }
    }
  }
}

}  // namespace

domain::ExplainResult mysql_explain_result(std::string query, const std::string& raw) {
  domain::ExplainResult out;
  out.query = std::move(query);
  out.format = domain::ExplainFormat::Json;
  out.raw = raw;
  auto parsed = domain::json::parse(raw, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("query_block")) {
    out.tree = walk("query_block", parsed["query_block"]);
  }
  return out;
}

Task<domain::ExplainResult> MysqlProvider::run_explain(std::string text, bool analyze) const {
  const std::string statement = sql::strip_explain_keyword(text);
  std::string explain;
  if (!analyze) explain = "EXPLAIN FORMAT=JSON " + statement;
  // MariaDB has no EXPLAIN ANALYZE: its form runs the statement and answers
  // the plan with measured rows as JSON.
  else if (is_mariadb_) explain = "ANALYZE FORMAT=JSON " + statement;
  else explain = "EXPLAIN ANALYZE " + statement;
  auto result = co_await execute_read(std::move(explain), {});
  if (analyze && !is_mariadb_) {
    domain::ExplainResult out;
    out.query = std::move(text);
    out.format = domain::ExplainFormat::Text;
    bool first = true;
    for (const auto& row : result.rows) {
      if (row.empty()) continue;
      if (!first) out.raw += '\n';
      out.raw += sql::json_value_to_text(row.front());
      first = false;
    }
    co_return out;
  }
  std::string raw;
  if (!result.rows.empty() && !result.rows.front().empty()) raw = sql::json_value_to_text(result.rows.front().front());
  co_return mysql_explain_result(std::move(text), raw);
}

// The assistant's read-only mode: a pool connection held for this statement
// alone, the server's statement time limit on its session, START
// TRANSACTION READ ONLY ... ROLLBACK, and the connection closed afterwards
// so that its session (variables, temporary tables, locks) ends with it.
Task<QueryResult> MysqlProvider::execute_read_isolated(std::string text, std::vector<DbValue> params,
                                                       std::chrono::milliseconds time_limit) const {
  require_single_statement(text);
  const bool bound = !params.empty();
  MyParams binds = bind_db_values(params);
  auto pool = pool_or_not_connected();
  std::optional<MyError> failure;
  MyRows rows;
  try {
    auto lease = co_await pool->acquire();
    struct CloseAfterUse {
      decltype(lease)& held;
      ~CloseAfterUse() { held.discard(); }
    } close{lease};
    // MariaDB counts seconds (with a fraction), MySQL milliseconds (SELECT only).
    if (is_mariadb_) {
      co_await lease->query("SET SESSION max_statement_time = " + std::to_string(time_limit.count() / 1000.0));
    } else {
      co_await lease->query("SET SESSION max_execution_time = " + std::to_string(time_limit.count()));
    }
    co_await lease->query("START TRANSACTION READ ONLY");
    try {
      if (bound) rows = co_await lease->execute(text, binds);
      else if (!sends_nothing(text, *lease)) rows = co_await lease->query(text);
    } catch (const MyError& e) {
      failure = e;
    }
    try {
      co_await lease->query("ROLLBACK");
    } catch (const MyError&) {
      // The connection is closed either way.
    }
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw read_error(*failure, true);
  QueryResult result = rows_to_result(rows);
  // The assistant masks secrets by the column the values come from.
  for (std::size_t i = 0; i < result.columns.size() && i < rows.fields.size(); ++i) {
    result.columns[i].source_column = rows.fields[i].source_column;
  }
  co_return result;
}

Task<domain::ExplainResult> MysqlProvider::explain_isolated(std::string text,
                                                            std::chrono::milliseconds time_limit) const {
  const std::string statement = sql::strip_explain_keyword(text);
  auto result = co_await execute_read_isolated("EXPLAIN FORMAT=JSON " + statement, {}, time_limit);
  std::string raw;
  if (!result.rows.empty() && !result.rows.front().empty()) raw = sql::json_value_to_text(result.rows.front().front());
  co_return mysql_explain_result(std::move(text), raw);
}

Task<domain::ExplainResult> MysqlProvider::explain(std::string text) const {
  co_return co_await run_explain(std::move(text), false);
}

Task<domain::ExplainResult> MysqlProvider::explain_analyze(std::string text) const {
  co_return co_await run_explain(std::move(text), true);
}

// ------------------------------------------------------------- builders

Task<std::string> MysqlProvider::export_rows(std::string database, std::string table,
                                             std::vector<domain::FilterCondition> filters,
                                             std::optional<std::vector<std::string>> columns,
                                             std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_export_query(kDialect, sql::ObjectName{database, std::string(), table}, filters, columns,
                                       column_types ? &*column_types : nullptr);
  co_return built.sql;
}

Task<ports::DatabaseProvider::BoundExport> MysqlProvider::export_rows_bound(
    std::string database, std::string table, std::vector<domain::FilterCondition> filters,
    std::optional<std::vector<std::string>> columns, std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_export_query(kDialect, sql::ObjectName{database, std::string(), table}, filters, columns, column_types ? &*column_types : nullptr);
  co_return BoundExport{std::move(built.sql), std::move(built.params)};
}

Task<std::vector<std::string>> MysqlProvider::truncate_table(std::string database, std::string table,
                                                             domain::TruncateOptions options) const {
  auto plan = sql::build_truncate_sql(kDialect, sql::ObjectName{database, std::string(), table}, options);
  co_return plan.statements();
}

Task<bool> MysqlProvider::truncate_on_one_session(std::string database, std::string table,
                                                  domain::TruncateOptions options) const {
  auto plan = sql::build_truncate_sql(kDialect, sql::ObjectName{database, std::string(), table}, options);
  if (!plan.needs_pinned_session()) co_return false;
  co_await run_truncate_plan(std::move(plan));
  co_return true;
}

Task<ports::BuiltStatement> MysqlProvider::import_rows(std::string database, std::string table,
                                                       std::vector<ports::ImportRow> rows,
                                                       std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_insert_rows_sql(kDialect, sql::ObjectName{database, std::string(), table}, rows,
                                          column_types ? &*column_types : nullptr);
  ports::BuiltStatement out;
  out.sql = std::move(built.sql);
  for (std::size_t i = 0; i < built.values.size(); ++i) {
    out.params.push_back(domain::QueryParamInput{i < built.names.size() ? built.names[i] : std::string(),
                                                 value_json(built.values[i])});
  }
  co_return out;
}

Task<std::vector<std::string>> MysqlProvider::drop_object(std::string database, std::string name,
                                                          ports::DropObjectKind kind,
                                                          std::optional<std::string>) const {
  if (kind == ports::DropObjectKind::MaterializedView || kind == ports::DropObjectKind::Collection) {
    throw AppError(ErrorCode::VALID_001, "MySQL cannot drop object of type '" +
                                             std::string(ports::drop_object_kind_name(kind)) + "'");
  }
  co_return sql::build_drop_sql(kDialect, sql::ObjectName{database, std::string(), name}, kind);
}

std::string MysqlProvider::build_rename_table_sql(std::string_view database, std::string_view old_name,
                                                  std::string_view new_name) const {
  return sql::rename_table_sql(kDialect, sql::ObjectName{std::string(database), std::string(), std::string(old_name)},
                               new_name);
}

ports::BuiltStatement MysqlProvider::build_update_cell_sql(std::string_view table, const domain::json& row_id,
                                                           std::string_view column, const domain::json& value) const {
  auto built = sql::build_update_cell_query(kDialect, sql::ObjectName{std::string(), std::string(), std::string(table)},
                                            column, value, {sql::KeyColumn{"id", row_id}});
  ports::BuiltStatement out;
  out.sql = std::move(built.sql);
  for (auto& p : built.params) out.params.push_back(domain::QueryParamInput{p.name, p.value});
  return out;
}

domain::DatabaseInfoQueries MysqlProvider::database_info_queries() const { return sql::database_info_sql(kDialect); }

std::vector<ColumnInfo> MysqlProvider::detect_auto_increment(const QueryResult& result) const {
  domain::json rows = domain::json::array();
  for (const auto& r : result.rows) rows.push_back(domain::json(r));
  std::vector<ColumnInfo> out;
  for (auto& c : sql::detect_auto_increment_columns(kDialect, rows)) {
    ColumnInfo info;
    info.name = c.name;
    info.type = c.data_type;
    info.nullable = c.nullable;
    info.primary_key = c.primary_key;
    info.unique = c.unique;
    info.auto_increment = c.auto_increment;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace korvanest::providers::database::mysql
