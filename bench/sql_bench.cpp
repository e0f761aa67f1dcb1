// Classifying and paging a corpus of 10,000 statements: the work query
// execution does before every statement it may limit, and the session-state
// check it does before every statement on a pooled connection.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "sql/auto_limit_wrap.hpp"
#include "sql/session_state.hpp"
#include "sql/sql_classifier.hpp"

namespace {

using namespace korvanest::sql;

// Each dialect's list holds 12 shapes (10 shared, 2 of its own), so 10,000 statements repeat the
// cycle 833 times and the first four shapes come up once more.
constexpr std::size_t kCorpusSize = 10000;

// Statement shapes seen in a query editor, with the dialect's own quoting.
std::vector<std::string> make_corpus(ParserDialect dialect) {
  // Only MySQL gets backticks here; the other three dialects share the double quote.
  const std::string q = dialect == ParserDialect::Mysql ? "`" : "\"";
  const std::vector<std::string> shapes = {
      "SELECT id, name, created_at FROM customers WHERE id = {n} ORDER BY id;",
      "SELECT c.id, o.id, o.total FROM customers c JOIN orders o ON o.customer_id = c.id "
      "WHERE o.total > {n} ORDER BY o.id -- recent ; orders",
      "WITH recent AS (SELECT customer_id, sum(total) AS s FROM orders WHERE created_at > '2024-01-{n}' "
      "GROUP BY customer_id) SELECT * FROM recent r JOIN customers c ON c.id = r.customer_id ORDER BY s DESC",
      "/* report {n}; */ SELECT " + q + "order id" + q + ", " + q + "note" + q +
          " FROM " + q + "line items" + q + " WHERE note <> 'a;b' AND qty IN (1, 2, {n})",
      "SELECT * FROM products WHERE price BETWEEN {n} AND 100 LIMIT 50",
      "SELECT region, count(*) FROM (SELECT region FROM stores WHERE open = 1 LIMIT {n}) s GROUP BY region",
      "SELECT id FROM a UNION SELECT id FROM b UNION ALL SELECT {n} ORDER BY 1",
      "INSERT INTO audit (actor, action) VALUES ('user{n}', 'login')",
      "UPDATE customers SET last_seen = now() WHERE id = {n}",
      "SELECT name, (SELECT count(*) FROM orders o WHERE o.customer_id = c.id) AS n FROM customers c "
      "WHERE EXISTS (SELECT 1 FROM orders WHERE customer_id = c.id AND total > {n})",
  };
  std::vector<std::string> extra;
  switch (dialect) {
    case ParserDialect::Postgresql:
      extra = {"SELECT id, $$body;{n}$$ AS b FROM t /* a /* nested */ ; */ ORDER BY id;",
               "WITH d AS (DELETE FROM queue WHERE id = {n} RETURNING *) SELECT * FROM d"};
      break;
    case ParserDialect::Mysql:
      // The backslash keeps the string open past the quote, so its semicolon is text, and # starts
      // a comment that hides the last one. FOR UPDATE makes the second a locking read.
      extra = {"SELECT id, 'it\\'s {n};' AS s FROM t # note ;", "SELECT * FROM t WHERE id = {n} FOR UPDATE"};
      break;
    case ParserDialect::Sqlite:
      extra = {"SELECT [id], `name` FROM t WHERE id > {n}", "PRAGMA table_info(t{n})"};
      break;
    // SQL Server lands here. Its second entry is two statements with no semicolon between them,
    // which T-SQL accepts.
    default:
      extra = {"SELECT TOP {n} * FROM t WITH (NOLOCK) ORDER BY id", "SELECT * FROM t SELECT {n}"};
      break;
  }
  std::vector<std::string> all = shapes;
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<std::string> corpus;
  corpus.reserve(kCorpusSize);
  for (std::size_t i = 0; i < kCorpusSize; ++i) {
    std::string sql = all[i % all.size()];
    const auto at = sql.find("{n}");
    // Every shape must contain {n}: without it find returns npos and replace throws
    // std::out_of_range. For i = 12 the index wraps to shape 0, which becomes "WHERE id = 12".
    sql.replace(at, 3, std::to_string(i));
    corpus.push_back(std::move(sql));
  }
  return corpus;
}

// The benchmark argument indexes this array, so its order must match the registrations below; SQL
// Server stays last so that a range of 0 to 2 leaves it out.
constexpr std::array<ParserDialect, 4> kDialects = {ParserDialect::Postgresql, ParserDialect::Mysql,
                                                    ParserDialect::Sqlite, ParserDialect::Mssql};

// Call this after the timing loop, when the iteration count is final. Three iterations report
// 30,000 items, so the rates read as statements and SQL bytes per second.
void set_counters(benchmark::State& state, const std::vector<std::string>& corpus) {
  std::size_t bytes = 0;
  for (const std::string& sql : corpus) bytes += sql.size();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Classify(benchmark::State& state) {
  // The index is not range-checked, so registered arguments must stay within 0 to 3.
  const ParserDialect dialect = kDialects[static_cast<std::size_t>(state.range(0))];
  const auto corpus = make_corpus(dialect);
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a call whose result is otherwise unused.
    for (const std::string& sql : corpus) benchmark::DoNotOptimize(classify_sql_statement(sql, dialect));
  }
  set_counters(state, corpus);
}

// The whole path of a limited read: decide, then wrap what may be limited.
void BM_DecideAndWrap(benchmark::State& state) {
  const ParserDialect dialect = kDialects[static_cast<std::size_t>(state.range(0))];
  const auto corpus = make_corpus(dialect);
  for (auto _ : state) {
    for (const std::string& sql : corpus) {
      // Statements with another decision cost only the classification, yet the counters still
      // include them.
      if (classify_sql_for_auto_limit(sql, dialect) == AutoLimitDecision::MayLimit) {
        benchmark::DoNotOptimize(build_paged_query_sql(sql, 1000, 0, dialect));
      }
    }
  }
  set_counters(state, corpus);
}

void BM_WrapOnly(benchmark::State& state) {
  const ParserDialect dialect = kDialects[static_cast<std::size_t>(state.range(0))];
  const auto corpus = make_corpus(dialect);
  for (auto _ : state) {
    // Wraps the whole corpus without asking for a decision first, INSERT and UPDATE included, so
    // this time is not simply the wrapping share of BM_DecideAndWrap.
    for (const std::string& sql : corpus) benchmark::DoNotOptimize(build_paged_query_sql(sql, 1000, 0, dialect));
  }
  set_counters(state, corpus);
}

// The check every statement run on a pooled connection pays: does it leave
// state behind that the next user of the connection must not inherit.
void BM_SessionStateCheck(benchmark::State& state) {
  const ParserDialect dialect = kDialects[static_cast<std::size_t>(state.range(0))];
  const auto corpus = make_corpus(dialect);
  for (auto _ : state) {
    for (const std::string& sql : corpus) benchmark::DoNotOptimize(changes_session_state(sql, dialect));
  }
  set_counters(state, corpus);
}

// Argument: 0 PostgreSQL, 1 MySQL, 2 SQLite, 3 SQL Server.
BENCHMARK(BM_Classify)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecideAndWrap)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
// Stops at 2, so SQL Server is not measured here.
BENCHMARK(BM_WrapOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionStateCheck)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
