// Replies that lie: each is refused as a protocol error naming the fault,
// for statements and for the pool's monitors; a streamed hello is no fault.
#include <algorithm>
#include <optional>
#include <thread>

#include "provider_test_fixture.hpp"

namespace korvanest::tests::mongodb_provider {
namespace {

std::vector<std::uint8_t> bytes_of(const peerns::Doc& d) {
  const std::uint8_t* data = bson_get_data(d.get());
  return {data, data + d.get()->len};
}

// The first run of `from` in `bytes` replaced by `to` (of the same size).
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> bytes, const std::vector<std::uint8_t>& from,
                                  const std::vector<std::uint8_t>& to) {
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end());
  if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
  return bytes;
}

std::vector<std::uint8_t> op_msg(std::int32_t id, const std::vector<std::uint8_t>& body, std::uint32_t flags = 0) {
  std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(flags), 0, 0, 0, 0};
  payload.insert(payload.end(), body.begin(), body.end());
  return peerns::frame_message(id, peerns::kOpMsg, payload);
}

// Each reply is refused before libmongoc reads it, with what was wrong; the
// connection is dropped and the next statement runs on a fresh one. Before,
// the legacy reply killed the program inside libmongoc, the document whose
// length lies read as "ok, 0 rows" and the string whose length lies dropped
// its field.
TEST_F(MongoProviderTest, RepliesThatLieAreProtocolErrorsNamingTheFault) {
  peerns::Doc stored;
  BSON_APPEND_INT32(stored.get(), "_id", 1);
  BSON_APPEND_UTF8(stored.get(), "s", "abc");
  peer_.insert("shop", "orders", {stored});
  // The stored document inside the find's answer: its length, then _id.
  const std::vector<std::uint8_t> document_start = {25, 0, 0, 0, 0x10, '_', 'i', 'd', 0};
  const std::vector<std::uint8_t> string_field = {0x02, 's', 0, 4, 0, 0, 0, 'a', 'b', 'c', 0};
  using Answer = peerns::MongoPeer::RawAnswer;
  struct Case {
    const char* name;
    peerns::MongoPeer::RawReply reply;
    std::string message;  // the whole message, or its start when it ends in "…"
  } cases[] = {
      {"legacy OP_REPLY",
       [](std::int32_t id, const peerns::Doc& a) {
         return Answer{peerns::frame_message(id, peerns::kOpReply, peerns::op_reply_payload(a))};
       },
       "Protocol error: the MongoDB server answered an OP_MSG request with a legacy OP_REPLY"},
      {"length 3",
       [](std::int32_t id, const peerns::Doc& a) {
         return Answer{peerns::frame_message(id, peerns::kOpMsg, peerns::op_msg_payload(a), 3)};
       },
       "Protocol error: the MongoDB server sent a reply of 3 bytes, shorter than any reply can be"},
      {"length beyond any reply",
       [](std::int32_t id, const peerns::Doc& a) {
         return Answer{peerns::frame_message(id, peerns::kOpMsg, peerns::op_msg_payload(a), 0x7fffffff)};
       },
       "Protocol error: the MongoDB server announced a reply of 2147483647 bytes, more than the 48000000 a server "
       "sends"},
      {"a document's length lies",
       [&](std::int32_t id, const peerns::Doc& a) {
         return Answer{op_msg(id, patched(bytes_of(a), document_start, {60, 0, 0, 0}))};
       },
       "Protocol error: the MongoDB server's reply is malformed: a document's length (60) runs past its parent…"},
      {"a string's length lies",
       [&](std::int32_t id, const peerns::Doc& a) {
         return Answer{op_msg(id, patched(bytes_of(a), string_field, {0x02, 's', 0, 40}))};
       },
       "Protocol error: the MongoDB server's reply is malformed: a string's length (40) runs past its document…"},
      {"an unknown element type",
       [&](std::int32_t id, const peerns::Doc& a) {
         return Answer{op_msg(id, patched(bytes_of(a), string_field, {0x42}))};
       },
       "Protocol error: the MongoDB server's reply is malformed: an element of unknown type 66…"},
      {"a reply to another request",
       [](std::int32_t id, const peerns::Doc& a) {
         return Answer{peerns::frame_message(id + 1000, peerns::kOpMsg, peerns::op_msg_payload(a))};
       },
       "Protocol error: the MongoDB server sent a reply to request …"},
      {"flags nobody knows",
       [](std::int32_t id, const peerns::Doc& a) { return Answer{op_msg(id, bytes_of(a), 4)}; },
       "Protocol error: the MongoDB server's reply is malformed: an OP_MSG with flags this client does not know (4)"},
      {"closed in the middle",
       [](std::int32_t id, const peerns::Doc& a) {
         auto bytes = peerns::frame_message(id, peerns::kOpMsg, peerns::op_msg_payload(a));
         bytes.resize(bytes.size() / 2);
         return Answer{bytes, true};
       },
       "Connection lost: the MongoDB server closed the connection in the middle of its reply"},
      {"closed instead of answering", [](std::int32_t, const peerns::Doc&) { return Answer{{}, true}; },
       "Connection lost: the MongoDB server closed the connection"},
      {"no answer", [](std::int32_t, const peerns::Doc&) { return Answer{}; },
       "Connection lost: the MongoDB server sent no reply within …"},
  };
  auto p = connect("/shop?socketTimeoutMS=300");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.answer_raw("find", c.reply, true);
    const AppError e = error_of([&] { run(p->execute_read("db.orders.find()", {})); });
    peer_.clear_raw_answers();
    EXPECT_EQ(e.code(), "CONN_011");
    if (c.message.ends_with("…")) {
      const std::string start = c.message.substr(0, c.message.size() - std::string_view("…").size());
      EXPECT_EQ(e.message().substr(0, start.size()), start) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.message);
    }
    const auto r = run(p->execute_read("db.orders.find()", {}));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][1], "abc");
  }
}

// A server from 4.4 on streams its hello replies to a monitor that allows
// it (each flagged moreToCome, answering the reply before): the checks take
// such a stream for what it is, and statements keep running beside it.
TEST(MongoStreamingMonitor, AStreamOfHelloRepliesIsNoProtocolError) {
  peerns::PeerOptions options;
  options.streaming_hello = true;
  peerns::MongoPeer peer(options);
  peer.start();
  peer.insert("shop", "orders", numbered(3));
  korvanest::domain::ProviderConfig config;
  config.pool.connect_timeout = std::chrono::seconds(1);
  auto p = std::make_shared<mongo::MongodbProvider>(config);
  run(p->connect_with_config(peer.uri() + "/shop?heartbeatFrequencyMS=500", config));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Replies of one stream, read by the same connection one after another.
  while (peer.longest_hello_stream() < 5 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(run(p->execute_read("db.orders.find()", {})).rows.size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(peer.longest_hello_stream(), 5u);
  EXPECT_EQ(run(p->execute_read("db.orders.find()", {})).rows.size(), 3u);
  run(p->disconnect());
  p.reset();
  peer.stop();
}

// The pool's monitors read their hello replies through the same checks: a
// reply whose document length lies (before, it killed the program inside
// libmongoc's monitor thread) makes the server unknown, so statements fail
// as a lost connection, until the server answers honestly again.
TEST_F(MongoProviderTest, AMonitorsHelloThatLiesIsRefusedToo) {
  peer_.insert("shop", "orders", numbered(3));
  korvanest::domain::ProviderConfig config;
  config.pool.connect_timeout = std::chrono::seconds(1);
  auto p = connect("/shop?heartbeatFrequencyMS=500", config);
  for (const char* name : {"hello", "isMaster", "ismaster"}) {
    peer_.answer_raw(
        name,
        [](std::int32_t id, const peerns::Doc& a) {
          auto bytes = bytes_of(a);
          bytes[0] += 50;
          return peerns::MongoPeer::RawAnswer{op_msg(id, bytes)};
        },
        true);
  }
  std::optional<AppError> failed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    try {
      run(p->execute_read("db.orders.find()", {}));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const AppError& e) {
      failed = e;
    }
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code(), "CONN_011");
  EXPECT_EQ(failed->message().rfind("Connection lost: no MongoDB server could be reached (", 0), 0u)
      << failed->message();
  peer_.clear_raw_answers();
  std::optional<std::size_t> rows;
  while (!rows && std::chrono::steady_clock::now() < deadline) {
    try {
      rows = run(p->execute_read("db.orders.find()", {})).rows.size();
    } catch (const AppError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(rows, 3u);
}

}  // namespace
}  // namespace korvanest::tests::mongodb_provider
