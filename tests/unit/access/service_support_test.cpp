/*
 * Covers the small helpers around running a statement: classifying it for the log, sizing export
 * chunks, the empty result, and reporting an outcome to an event sink. The export tests run a row
 * stream against the scripted provider and check its three endings: a failing consumer, a cancel
 * and a success. They depend on the script's hang, which keeps the read open until the test
 * releases it or the stream is cancelled.
 */
#include <gtest/gtest.h>

#include "pool_fixture.hpp"
#include "services/database/service_support.hpp"

namespace korvanest::services::database {
namespace {

TEST(StatementTypeOfLog, ByTheFirstWordOnly) {
  using T = domain::StatementType;
  // Leading blanks are skipped, case is ignored and the whole first word must match, so "SELECTED"
  // is Other. A WITH statement counts as Query even when it deletes rows, so the type can't be
  // used to decide whether a statement writes.
  const std::vector<std::pair<std::string, T>> cases = {
      {"   explain select 1", T::Query},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", T::Query},
      {"pragma table_info(x)", T::Query},
      {"insert into t values (1)", T::Update},
      {"Merge INTO t", T::Update},
      {"\ttruncate t", T::Ddl},
      {"savepoint a", T::Transaction},
      {"", T::Other},
      {"   ", T::Other},
      {"VACUUM", T::Other},
      {"SELECTED", T::Other},
  };
  for (const auto& [statement, type] : cases) EXPECT_EQ(classify_statement_type(statement), type) << statement;
}

TEST(ExportChunkSize, ParsesAndClamps) {
  // Numbers are clamped to 100 through 50000: "20" becomes 100 and "999999" becomes 50000. Text
  // that does not parse in full falls back to 1000, and so do a negative number and one too large
  // to hold; neither of these is clamped.
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
      {std::nullopt, 1000}, {"20", 100},    {"999999", 50000}, {"-5", 1000}, {"abc", 1000},
      {"+2500", 2500},      {"+", 1000},    {"", 1000},        {"12a", 1000}, {"99999999999999999999999", 1000},
  };
  for (const auto& [setting, expected] : cases) {
    EXPECT_EQ(export_chunk_size(setting), expected) << setting.value_or("<none>");
  }
}

TEST(EmptyQueryResult, IsWrittenInItsEmptyState) {
  EXPECT_EQ(domain::serialize_query_result_to_json(empty_query_result()),
            R"({"contractVersion":1,"columns":[],"rows":[],"rowKeys":[],"totalRows":0,"rowsInPage":0,"page":1,)"
            R"("pageSize":0,"warnings":[],"kind":"unknown","isReadOnly":false})");
}

TEST(LoggedStatement, StartsUnmeasuredAndRecordsFailuresRedacted) {
  auto record = classify_logged_statement("  select 1", "c1", std::string("app"));
  EXPECT_EQ(record.statement, "  select 1");
  EXPECT_EQ(record.statement_type, domain::StatementType::Query);
  // A version 4 UUID in text form has 36 characters, with its version digit at index 14.
  EXPECT_EQ(record.id.size(), 36u);
  EXPECT_EQ(record.id[14], '4');
  EXPECT_FALSE(record.is_error);
  EXPECT_FALSE(record.execution_time_ms.has_value());
  EXPECT_NE(classify_logged_statement("x", "c1", std::nullopt).id, record.id);

  struct Sink : domain::EventEmitter {
    std::vector<domain::ExecutionLogEvent> got;
    bool emit_app_event(domain::AppEvent e) override {
      got.push_back(std::get<domain::ExecutionLogEvent>(e));
      return true;
    }
    bool emit_json_event(std::string_view, const domain::json&) override { return true; }
  } sink;
  record_operation_outcome(&sink, record, std::string("[CONN_001] failed for postgres://u:pw123@h/db"));
  // A null sink is accepted and sends nothing, so the count below stays at the one event from the
  // call before.
  record_operation_outcome(nullptr, record, std::nullopt);
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_TRUE(sink.got[0].is_error);
  // The password must be gone from the logged text; the rest of the message is left open by this
  // check.
  EXPECT_EQ(sink.got[0].error_message->find("pw123"), std::string::npos);
}

class ExportStream : public korvanest::testing::PoolFixture {
 protected:
  Task<domain::ports::StreamSummary> stream(domain::ports::BatchConsumer consumer, CancellationSignal cancelled) {
    return stream_rows_for_export(pool, {}, "c1", "SELECT 1", std::move(consumer), std::move(cancelled));
  }
};

// A stream that fails ends the export with its own error at once; it does not
// wait for a cancel that never comes.
TEST_F(ExportStream, AFailingStreamAnswersItsErrorWithoutACancel) {
  connect("c1");
  // Released before the stream starts, so the read runs through and the only thing that can end
  // the export is the consumer.
  script->release_hangs.set();
  // The co_return is never reached, but it makes the lambda a coroutine. The error is then thrown
  // when the consumer is awaited, not when it is called.
  domain::ports::BatchConsumer failing = [](domain::QueryResult) -> Task<void> {
    throw AppError(ErrorCode::QUERY_001, "the sink broke");
    co_return;
  };
  try {
    korvanest::testing::run_task(stream(failing, CancellationSignal{}), std::chrono::seconds(5));
    FAIL() << "the export succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_EQ(e.message(), "the sink broke");
  }
}

TEST_F(ExportStream, ACancelStopsALongStreamAndASuccessCountsItsRows) {
  connect("c1");
  CancellationSignal cancelled;
  auto consumer = [](domain::QueryResult) -> Task<void> { co_return; };
  // Started without run_task, which would block until the end; the test has to fire the cancel
  // while the read is hanging.
  auto future = asio::co_spawn(korvanest::testing::test_strand(), stream(consumer, cancelled), asio::use_future);
  ASSERT_TRUE(korvanest::testing::wait_until([&] { return script->read_started.is_set(); }));
  cancelled.fire();
  // The hang has not been released yet, so the stream can become ready only if it gives up the
  // read on cancel.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  try {
    future.get();
    FAIL() << "the cancelled export succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
  }

  // The second stream gets a fresh signal, because the first one has already fired. Its read
  // answers with one batch that holds no rows, and that batch is still counted.
  script->release_hangs.set();
  auto summary = korvanest::testing::run_task(stream(consumer, CancellationSignal{}), std::chrono::seconds(5));
  EXPECT_EQ(summary.batches, 1u);
  EXPECT_EQ(summary.rows, 0u);
}

}  // namespace
}  // namespace korvanest::services::database
