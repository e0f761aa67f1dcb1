// Statements: streaming in batches, cancellation by query id, transactions,
// and the administration paths that must leave sessions as they found them.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "sql/table_builders.hpp"

#include "my_test_support.hpp"

namespace korvanest::testing::my {
namespace {

using domain::ProviderConfig;
using domain::QueryResult;
using domain::DbValue;
namespace ports = domain::ports;

template <class T>
std::future<T> start_task(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future);
}

struct Batches {
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> column_counts;
};

Batches stream(MysqlProvider& p, const std::string& sql, std::size_t batch,
               std::optional<std::string> id = std::nullopt) {
  auto out = std::make_shared<Batches>();
  ports::BatchConsumer consumer = [out](QueryResult r) -> Task<void> {
    out->sizes.push_back(r.rows.size());
    out->column_counts.push_back(r.columns.size());
    co_return;
  };
  run(p.execute_read_streaming(sql, {}, batch, consumer, std::move(id)));
  return *out;
}

TEST(MyStream, BatchScheduleAndColumnsOfTheLastBatch) {
  auto p = connect(server().database);
  auto with = [](int n) {
    return "SELECT seq AS id, CONCAT('r', seq) AS label FROM seq_1_to_" + std::to_string(n);
  };
  auto a = stream(*p, with(1200), 1000);
  EXPECT_EQ(a.sizes, (std::vector<std::size_t>{25, 100, 1000, 75}));
  auto b = stream(*p, with(1125), 1000);
  EXPECT_EQ(b.sizes, (std::vector<std::size_t>{25, 100, 1000, 0}));
  // Every batch describes its columns, the empty last one too.
  EXPECT_EQ(b.column_counts, (std::vector<std::size_t>{2, 2, 2, 2}));
  auto empty = stream(*p, "SELECT 1 AS a, 'x' AS b FROM DUAL WHERE FALSE", 1000);
  EXPECT_EQ(empty.sizes, (std::vector<std::size_t>{0}));
  EXPECT_EQ(empty.column_counts, (std::vector<std::size_t>{2}));
  auto each = stream(*p, with(3), 0);
  EXPECT_EQ(each.sizes, (std::vector<std::size_t>{1, 1, 1, 0}));
  auto read_empty = run(p->execute_read("SELECT 1 AS a FROM DUAL WHERE FALSE", {}));
  ASSERT_EQ(read_empty.columns.size(), 1u);
  EXPECT_EQ(read_empty.columns[0].name, "a");
  run(p->disconnect());
}

TEST(MyStream, FailingConsumerGivesItsConnectionBack) {
  ProviderConfig one = domain::default_connection_config();
  one.pool.max_connections = 1;
  one.pool.acquire_timeout = std::chrono::seconds(2);
  auto p = connect(server().database, one);
  ports::BatchConsumer failing = [](QueryResult) -> Task<void> {
    throw AppError(ErrorCode::QUERY_002, "reader went away");
    co_return;
  };
  auto e = error_of([&]() -> Task<void> {
    co_await p->execute_read_streaming("SELECT seq FROM seq_1_to_100000", {}, 1000, failing, std::string("q1"));
  });
  EXPECT_EQ(e.message(), "reader went away");
  EXPECT_EQ(p->running_count(), 0u);
  // The only connection is usable again (the mid-result one was closed).
  EXPECT_EQ(run(p->execute_read("SELECT 2 AS two", {})).rows[0][0], 2);
  run(p->disconnect());
}

// A stream whose rows the server makes slowly, each written on its own and
// smaller than what the reader waits to gather, ends with every byte, on
// the text road and the prepared one; the one connection then answers a
// short statement, whose reply is smaller than that too.
TEST(MyStream, RowsThatTrickleInAreReadWholeAndLeaveTheConnectionReady) {
  ProviderConfig one = domain::default_connection_config();
  one.pool.max_connections = 1;
  auto p = connect(server().database, one);
  const std::string sql =
      "SELECT seq, REPEAT(CHAR(64 + seq USING ascii), 20000 + seq) AS v, SLEEP(0.003) AS s FROM seq_1_to_25";
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    std::vector<json> rows;
    ports::BatchConsumer consumer = [&rows](QueryResult r) -> Task<void> {
      for (auto& row : r.rows) rows.push_back(std::move(row));
      co_return;
    };
    // A parameter sends the statement by the prepared road.
    run(p->execute_read_streaming(prepared ? sql + " WHERE ? = 1" : sql,
                                  prepared ? std::vector<DbValue>{std::int64_t{1}} : std::vector<DbValue>{}, 7,
                                  consumer, std::nullopt));
    ASSERT_EQ(rows.size(), 25u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][1], std::string(20001 + i, static_cast<char>('A' + i))) << "row " << i + 1;
    }
    auto next = start_task(p->execute_read("SELECT 2 AS two", {}));
    ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(next.get().rows[0][0], 2);
  }
  run(p->disconnect());
}

std::string processlist_count(const std::string& like) {
  return mariadb(server().database,
                 "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '" + like + "'");
}

TEST(MyCancel, CancelByQueryIdStopsTheStatementAndSparesTheNext) {
  ProviderConfig two = domain::default_connection_config();
  two.pool.max_connections = 2;
  auto p = connect(server().database, two);
  for (bool streamed : {false, true}) {
    const std::string id = streamed ? "stream-1" : "tracked-1";
    // Other tests sleep on the same server at the same time: look for this one's own statement.
    const std::string sql = std::string("SELECT SLEEP(30) AS cancel_") + (streamed ? "stream" : "tracked");
    std::future<void> pending;
    if (streamed) {
      ports::BatchConsumer ignore = [](QueryResult) -> Task<void> { co_return; };
      pending = start_task([](std::shared_ptr<MysqlProvider> p, ports::BatchConsumer c, std::string id,
                         std::string sql) -> Task<void> {
        co_await p->execute_read_streaming(sql, {}, 100, c, id);
      }(p, ignore, id, sql));
    } else {
      pending = start_task([](std::shared_ptr<MysqlProvider> p, std::string id, std::string sql) -> Task<void> {
        co_await p->execute_read_tracked(id, sql, {});
      }(p, id, sql));
    }
    ASSERT_TRUE(wait_for([&] { return processlist_count(sql) == "1"; }, std::chrono::seconds(5)));
    const auto begin = std::chrono::steady_clock::now();
    run(p->cancel_query(id));
    // SLEEP answers 1 when killed: the statement ends, with or without an error.
    try {
      pending.get();
    } catch (const AppError&) {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(processlist_count(sql), "0");
    EXPECT_EQ(p->running_count(), 0u);
    // Statements on the reused connections are never killed.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(run(p->execute_read("SELECT SLEEP(0.2) AS s", {})).rows[0][0], 0) << i;
    }
  }
  // Nothing registered: nothing sent, no failure. A second cancel is a no-op.
  run(p->cancel_query("never-registered"));
  run(p->disconnect());
}

TEST(MyCancel, CancelBeforeStartIsHonouredOnceAndLeavesNoMark) {
  ProviderConfig one = domain::default_connection_config();
  one.pool.max_connections = 1;
  auto p = connect(server().database, one);
  auto blocker = start_task(p->execute_read("SELECT SLEEP(1)", {}));
  ASSERT_TRUE(wait_for([&] { return p->pool_stats()->idle == 0; }, std::chrono::seconds(5)));
  auto waiting = start_task(p->execute_read_tracked("early", "SELECT 1", {}));
  ASSERT_TRUE(wait_for([&] { return p->running_count() == 1; }, std::chrono::seconds(5)));
  run(p->cancel_query("early"));
  try {
    waiting.get();
    ADD_FAILURE() << "the cancelled statement ran";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
    EXPECT_EQ(e.message(), "Query cancelled before execution");
  }
  blocker.get();
  EXPECT_EQ(p->running_count(), 0u);
  // The mark was taken: the same id runs normally afterwards.
  EXPECT_EQ(run(p->execute_read_tracked("early", "SELECT 3 AS x", {})).rows[0][0], 3);
  run(p->disconnect());
}

std::int64_t autocommit(MysqlProvider& p) {
  return run(p.execute_read("SELECT @@autocommit AS a", {})).rows[0][0].get<std::int64_t>();
}

TEST(MyTransaction, BeginCommitRollbackAndTheirRefusals) {
  TempDatabase db("my_tx");
  ProviderConfig one = domain::default_connection_config();
  one.pool.max_connections = 1;
  auto p = std::make_shared<MysqlProvider>(one, true);
  run(p->connect_with_config(db.url(), one));
  run(p->execute_write("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))", {}));

  EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->commit_transaction(); }).code(), "TX_005");
  run(p->begin_transaction());
  auto twice = error_of([&]() -> Task<void> { co_await p->begin_transaction(); });
  EXPECT_EQ(twice.code(), "TX_002");
  EXPECT_EQ(twice.message(), "A transaction is already active");
  run(p->execute_write("INSERT INTO t VALUES (1, 'a')", {}));
  auto multi = error_of([&]() -> Task<void> { co_await p->execute_read("SELECT 1; SELECT 2", {}); });
  EXPECT_EQ(multi.message(), "Multi-statement queries are not allowed on the text protocol inside a transaction");
  // A failed statement leaves the transaction open.
  EXPECT_THROW(run(p->execute_write("INSERT INTO t VALUES (1, 'dup')", {})), AppError);
  EXPECT_TRUE(run(p->transaction_state()));
  run(p->rollback_transaction());
  EXPECT_FALSE(run(p->transaction_state()));
  EXPECT_EQ(mariadb(db.name(), "SELECT COUNT(*) FROM t"), "0");
  EXPECT_EQ(autocommit(*p), 1);

  run(p->begin_transaction());
  run(p->execute_write("INSERT INTO t VALUES (?, ?)", {DbValue(std::int32_t{2}), DbValue(std::string("b"))}));
  run(p->commit_transaction());
  EXPECT_EQ(mariadb(db.name(), "SELECT v FROM t"), "b");
  EXPECT_EQ(autocommit(*p), 1);
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->rollback_transaction(); }).code(), "TX_005");

  // A transaction whose connection dies: commit fails, the state ends, and
  // the pooled connections still have autocommit on.
  run(p->begin_transaction());
  const auto id = run(p->execute_read("SELECT CONNECTION_ID() AS c", {})).rows[0][0].get<std::uint64_t>();
  mariadb(server().database, "KILL CONNECTION " + std::to_string(id));
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->commit_transaction(); }).code(), "TX_003");
  EXPECT_FALSE(run(p->transaction_state()));
  EXPECT_EQ(autocommit(*p), 1);
  run(p->disconnect());
}

TEST(MyAdmin, TruncateWithForeignKeysRestoresEverySession) {
  TempDatabase db("my_trunc");
  ProviderConfig two = domain::default_connection_config();
  two.pool.max_connections = 2;
  auto p = std::make_shared<MysqlProvider>(two, true);
  run(p->connect_with_config(db.url(), two));
  run(p->execute_write("CREATE TABLE parent (id INT PRIMARY KEY)", {}));
  run(p->execute_write("CREATE TABLE child (id INT PRIMARY KEY, pid INT, FOREIGN KEY (pid) REFERENCES parent(id))", {}));
  run(p->execute_write("INSERT INTO parent VALUES (1)", {}));
  run(p->execute_write("INSERT INTO child VALUES (1, 1)", {}));
  domain::TruncateOptions options;
  options.disable_fk_checks = true;
  auto statements = run(p->truncate_table(db.name(), "parent", options));
  // Save the switch, clear it, truncate, restore what it was.
  ASSERT_EQ(statements.size(), 4u);
  auto plan = korvanest::sql::build_truncate_sql(korvanest::sql::SqlDialect::Mysql,
                                             korvanest::sql::ObjectName{db.name(), "", "parent"}, options);
  EXPECT_TRUE(run(p->truncate_on_one_session(db.name(), "parent", options)));
  EXPECT_EQ(mariadb(db.name(), "SELECT COUNT(*) FROM parent"), "0");
  options.disable_fk_checks = false;
  EXPECT_FALSE(run(p->truncate_on_one_session(db.name(), "child", options)));
  // A failing TRUNCATE still restores the switch.
  plan.statement = "TRUNCATE TABLE `missing`";
  EXPECT_THROW(run(p->run_truncate_plan(plan)), AppError);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(run(p->execute_read("SELECT @@foreign_key_checks AS f", {})).rows[0][0], 1);
  }
  run(p->disconnect());
}

TEST(MyAdmin, DatabaseCreationAndRenameRefusals) {
  auto p = connect(server().database);
  TempDatabase db("my_adm");
  for (const std::string bad : {"utf8mb4;x", "utf8 mb4", "", "a'b"}) {
    std::map<std::string, std::string> options;
    options["charset"] = bad;
    auto e = error_of([&]() -> Task<void> { co_await p->create_database(db.name() + "_new", options); });
    EXPECT_EQ(e.code(), "VALID_001") << bad;
  }
  EXPECT_EQ(mariadb(server().database, "SHOW DATABASES LIKE '" + db.name() + "_new'"), "");
  // Charset alone: its own default collation. A pair that does not belong
  // together is refused before anything is sent.
  const std::string latin = db.name() + "_latin";
  std::map<std::string, std::string> latin_options;
  latin_options["charset"] = "latin1";
  run(p->create_database(latin, latin_options));
  EXPECT_EQ(mariadb(server().database, "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE "
                                       "SCHEMA_NAME = '" + latin + "'"),
            "latin1_swedish_ci");
  std::map<std::string, std::string> mismatched = latin_options;
  mismatched["collation"] = "utf8mb4_bin";
  auto mismatch = error_of([&]() -> Task<void> { co_await p->create_database(db.name() + "_mm", mismatched); });
  EXPECT_EQ(mismatch.code(), "VALID_001");
  auto info = run(p->get_database_info(latin));
  EXPECT_EQ(info.charset, "latin1");
  EXPECT_EQ(info.table_count, 0);
  run(p->drop_database(latin));

  mariadb(db.name(), "CREATE TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (7); CREATE VIEW v AS SELECT id FROM t");
  auto refused = error_of([&]() -> Task<void> { co_await p->rename_database(db.name(), db.name() + "_r"); });
  EXPECT_EQ(refused.message(), "Cannot rename database '" + db.name() +
                                   "': contains 1 view(s). These objects cannot be moved with RENAME TABLE. "
                                   "Please migrate manually.");
  EXPECT_EQ(mariadb(db.name(), "SELECT id FROM v"), "7");
  EXPECT_EQ(mariadb(server().database, "SHOW DATABASES LIKE '" + db.name() + "_r'"), "");

  mariadb(db.name(), "DROP VIEW v");
  run(p->rename_database(db.name(), db.name() + "_r"));
  EXPECT_EQ(mariadb(db.name() + "_r", "SELECT id FROM t"), "7");
  EXPECT_EQ(mariadb(server().database, "SHOW DATABASES LIKE '" + db.name() + "'"), "");
  run(p->drop_database(db.name() + "_r"));
  run(p->disconnect());
}

// A stream of rows sent by array binding stores what the multi-row INSERT
// of the same values and descriptions stores, also where a column's values
// change kind from row to row; a refused row fails the stream; outside a
// transaction there is no stream.
TEST(MyQuery, RowStreamStoresWhatTheMultiRowInsertStores) {
  TempDatabase db("my_bulk");
  auto p = connect(db.name());
  mariadb(db.name(), "CREATE TABLE a (id INT PRIMARY KEY, txt VARCHAR(30), at DATETIME(6), amount DECIMAL(20,4), "
                     "n BIGINT UNSIGNED) ENGINE=InnoDB; CREATE TABLE b LIKE a");
  auto described = [](const char* type) {
    auto d = std::make_shared<domain::ColumnDescriptor>();
    d->native_type_name = type;
    return std::shared_ptr<const domain::ColumnDescriptor>(d);
  };
  const ports::ParamDescriptors descriptors = {nullptr, described("varchar(30)"), described("datetime(6)"),
                                               described("decimal(20,4)"), described("bigint unsigned")};
  const std::vector<std::vector<DbValue>> rows = {
      {DbValue(std::int32_t{1}), DbValue(std::string("x")), DbValue(std::string("2024-01-02 03:04:05.5")),
       DbValue(domain::DbDecimal{"1.5000"}), DbValue(std::uint64_t{18446744073709551615ULL})},
      {DbValue(std::int32_t{2}), DbValue(std::int64_t{42}), DbValue(), DbValue(std::int64_t{7}), DbValue()},
      {DbValue(std::int32_t{3}), DbValue(1.25), DbValue(std::string("2024-01-02T03:04")), DbValue(std::string("2.5")),
       DbValue(std::int64_t{9})},
      {DbValue(std::int32_t{4}), DbValue(), DbValue(std::string("1970-01-01 00:00:00")),
       DbValue(domain::DbDecimal{"-0.0001"}), DbValue(std::uint64_t{0})},
      {DbValue(std::int32_t{5}), DbValue(true), DbValue(std::string("2038-01-19 03:14:07.999999")), DbValue(),
       DbValue(std::int64_t{5})},
      {DbValue(std::int32_t{6}), DbValue(std::string("\xF0\x9F\x98\x80 \"q\"")), DbValue(), DbValue(3.5),
       DbValue(std::uint64_t{1})},
  };
  std::string insert = "INSERT INTO a (id, txt, at, amount, n) VALUES ";
  std::vector<DbValue> values;
  ports::ParamDescriptors repeated;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    insert += r ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
    values.insert(values.end(), rows[r].begin(), rows[r].end());
    repeated.insert(repeated.end(), descriptors.begin(), descriptors.end());
  }
  run(p->execute_write_with_params(insert, values, repeated));

  const std::string one_row = "INSERT INTO b (id, txt, at, amount, n) VALUES (?, ?, ?, ?, ?)";
  auto stream = [&](std::vector<std::vector<DbValue>> source_rows, std::size_t batch) {
    ports::RowInsertOptions options;
    options.descriptors = descriptors;
    options.batch_rows = batch;
    options.statement_rows = batch;
    std::size_t next = 0;
    ports::RowSource source = [&, source_rows](std::vector<DbValue>& out) {
      if (next == source_rows.size()) return ports::RowStep::End;
      out = source_rows[next++];
      return ports::RowStep::Row;
    };
    return run(p->insert_rows_stream("bulk-test", one_row, options, source));
  };
  EXPECT_FALSE(stream(rows, 4).has_value());
  EXPECT_EQ(mariadb(db.name(), "SELECT COUNT(*) FROM b"), "0");

  run(p->begin_transaction());
  const auto written = stream(rows, 4);
  run(p->commit_transaction());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->rows_affected, rows.size());
  const char* select = "SELECT id, HEX(txt), at, amount, n FROM ";
  EXPECT_EQ(mariadb(db.name(), std::string(select) + "b ORDER BY id"),
            mariadb(db.name(), std::string(select) + "a ORDER BY id"));
  EXPECT_EQ(mariadb(db.name(), "SELECT txt, at, amount, n FROM b WHERE id IN (1, 3) ORDER BY id"),
            "x\t2024-01-02 03:04:05.500000\t1.5000\t18446744073709551615\n"
            "1.25\t2024-01-02 03:04:00.000000\t2.5000\t9");

  // A duplicate key in the second request: the stream fails with the
  // server's message, and the caller's rollback leaves nothing.
  std::vector<std::vector<DbValue>> again = rows;
  for (auto& row : again) row[0] = DbValue(std::int32_t{*row[0].get_if<std::int32_t>() + 10});
  again.push_back(again.front());
  run(p->begin_transaction());
  const AppError refused = error_of([&]() -> Task<void> {
    ports::RowInsertOptions options;
    options.descriptors = descriptors;
    options.batch_rows = 3;
    options.statement_rows = 3;
    std::size_t next = 0;
    co_await p->insert_rows_stream("bulk-test", one_row, options, [&](std::vector<DbValue>& out) {
      if (next == again.size()) return ports::RowStep::End;
      out = again[next++];
      return ports::RowStep::Row;
    });
  });
  EXPECT_EQ(refused.code(), "QUERY_004");
  EXPECT_NE(refused.message().find("Duplicate entry '11'"), std::string::npos) << refused.message();
  run(p->rollback_transaction());
  EXPECT_EQ(mariadb(db.name(), "SELECT COUNT(*) FROM b WHERE id > 10"), "0");
  run(p->disconnect());
}

}  // namespace
}  // namespace korvanest::testing::my
