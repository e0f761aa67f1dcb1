/*
 * Checks the JSON messages of a result stream and the sink that sends them. The serialize
 * functions are compared mostly by exact text; the sink tests run against a recording channel and
 * follow the order meta, rows, then one closing message, done or an error. Once a closing message
 * is out, the sink sends no more.
 */
#include <gtest/gtest.h>

#include "services/database/query_stream_sink.hpp"

namespace korvanest::services::database {
namespace {

using domain::json;

// Keeps what was sent, in order. A test sets closed itself; from then on send_text answers false
// and records nothing.
struct RecordingChannel : domain::StreamChannel {
  std::vector<std::string> messages;
  bool closed = false;
  bool send_text(std::string message) override {
    if (closed) return false;
    messages.push_back(std::move(message));
    return true;
  }
  bool is_closed() const override { return closed; }
};

TEST(StreamMessages, AreWrittenCompactlyInTheirOrder) {
  domain::ResultColumn id;
  id.name = "id";
  id.type = "int4";
  id.kind = domain::ColumnValueKind::Int32;
  id.primary_key = true;
  EXPECT_EQ(serialize_stream_meta({id}, 0, 0, std::nullopt, 500),
            R"({"type":"meta","data":{"columns":[{"name":"id","type":"int4","kind":{"group":"primitive",)"
            R"("kind":"int32"},"editability":"native","nullable":true,"primaryKey":true,"unique":false,)"
            R"("autoIncrement":false}],"page":0,"pageSize":0,"estimatedCount":null,"autoLimitApplied":500}})");
  EXPECT_EQ(serialize_stream_meta({}, 0, 0, std::nullopt, std::nullopt),
            R"({"type":"meta","data":{"columns":[],"page":0,"pageSize":0,"estimatedCount":null,)"
            R"("autoLimitApplied":null}})");
  // 18446744073709551615 is the largest unsigned 64-bit value and must come out digit for digit;
  // as a double it would be rounded.
  EXPECT_EQ(serialize_stream_rows({{json(18446744073709551615ull), json("a\"b")}, {json(nullptr), json(-1)}},
                                  {"0", "1"}),
            R"({"type":"rows","data":{"rows":[[18446744073709551615,"a\"b"],[null,-1]],"rowKeys":["0","1"]}})");
  EXPECT_EQ(serialize_stream_done(5000, 12), R"({"type":"done","data":{"totalStreamed":5000,"elapsedMs":12}})");
  EXPECT_EQ(serialize_stream_error(AppError::from_code(ErrorCode::QUERY_002)),
            R"({"type":"error","data":{"code":"QUERY_002","message":"[QUERY_002] Query was cancelled"}})");
  auto with_context = AppError(ErrorCode::QUERY_001, "bad").with_context("k", "v");
  EXPECT_EQ(json::parse(serialize_stream_error(with_context))["data"]["message"], with_context.what());
}

TEST(StreamSink, OnceDoneNoErrorFollows) {
  auto channel = std::make_shared<RecordingChannel>();
  QueryStreamSink sink(channel);
  sink.send_meta({}, 0, 0, std::nullopt, std::nullopt);
  sink.send_done(0, 1);
  EXPECT_TRUE(sink.done());
  // A late error is turned down with false, while late rows throw; in both cases nothing reaches
  // the channel, which holds just meta and done.
  EXPECT_FALSE(sink.finish_with_error(AppError::from_code(ErrorCode::QUERY_002)));
  EXPECT_THROW(sink.send_rows({}, {}), AppError);
  ASSERT_EQ(channel->messages.size(), 2u);
  EXPECT_EQ(json::parse(channel->messages.back())["type"], "done");
}

TEST(StreamSink, AfterStopOnlyTheErrorIsSentAndOnlyOnce) {
  auto channel = std::make_shared<RecordingChannel>();
  QueryStreamSink sink(channel);
  sink.send_meta({}, 0, 0, std::nullopt, std::nullopt);
  sink.stop();
  try {
    sink.send_rows({{json(1)}}, {"0"});
    ADD_FAILURE() << "sent after stop";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
  }
  // stop() bars further rows but still leaves room for the closing error. The first call sends it
  // and answers true; the second answers false and sends nothing, so QUERY_002 stays the last
  // message.
  EXPECT_TRUE(sink.finish_with_error(AppError::from_code(ErrorCode::QUERY_002)));
  EXPECT_FALSE(sink.finish_with_error(AppError::from_code(ErrorCode::QUERY_001)));
  ASSERT_EQ(channel->messages.size(), 2u);
  EXPECT_EQ(json::parse(channel->messages.back())["data"]["code"], "QUERY_002");
}

TEST(StreamSink, AClosedChannelFailsTheSendWithItsOwnError) {
  auto channel = std::make_shared<RecordingChannel>();
  QueryStreamSink sink(channel);
  channel->closed = true;
  try {
    sink.send_meta({}, 0, 0, std::nullopt, std::nullopt);
    ADD_FAILURE() << "sent on a closed channel";
  } catch (const AppError& e) {
    // A closed channel has its own code, SYS_009, so a caller can tell it from the QUERY_002 of a
    // stopped sink.
    EXPECT_EQ(e.code(), "SYS_009");
    EXPECT_EQ(e.message(), "stream channel send: the channel is closed");
  }
}

}  // namespace
}  // namespace korvanest::services::database
