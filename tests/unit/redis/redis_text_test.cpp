// The text side of typed Redis lines: tokens, refusals, the page rewrite,
// parameters, reply grids and shortened texts.
#include <gtest/gtest.h>

#include "providers/database/redis/redis_text.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::redis {
namespace {

using Tokens = std::vector<std::string>;

TEST(RedisTokenize, QuotesJoinAndEmptyQuotedRunsAreArguments) {
  struct Case {
    const char* line;
    Tokens tokens;
  } cases[] = {
      {"set 'my key' \"it's\"", {"set", "my key", "it's"}},
      {"SET k \"a b\"", {"SET", "k", "a b"}},
      {"SET k \"\"", {"SET", "k", ""}},  // the empty value is sent, not dropped
      {"ab\"c d\"e", {"abc de"}},
      {"GET C:\\path\\x", {"GET", "C:\\path\\x"}},
      {"GET \"unclosed run", {"GET", "unclosed run"}},
      {"  \t\n ", {}},
      {"GET\xC2\xA0k", {"GET", "k"}},  // no-break space separates too
      {"HSET h f \"line1\nline2\"", {"HSET", "h", "f", "line1\nline2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_redis_command(c.line), c.tokens) << c.line;
}

TEST(RedisEditor, RefusesWhatWouldFreezeOrChangeTheConnection) {
  const char* refused[] = {"SUBSCRIBE x",      "psubscribe a*",   "MONITOR",        "SELECT 3",
                           "AUTH u p",         "RESET",           "QUIT",           "HELLO 3",
                           "MULTI",            "BLPOP k 0",       "brpop a b 0.0",  "BLMOVE a b LEFT RIGHT 0",
                           "BZMPOP 0 1 z MIN", "XREAD BLOCK 0 STREAMS s $", "WAIT 1 0", "CLIENT REPLY OFF"};
  for (const char* line : refused) EXPECT_TRUE(editor_refusal(tokenize_redis_command(line))) << line;
  const char* allowed[] = {"GET k", "BLPOP k 1", "XREAD COUNT 1 STREAMS s 0", "WAIT 0 10", "CLIENT LIST",
                           "SELECT_DB_AND_KEYS"};
  for (const char* line : allowed) EXPECT_FALSE(editor_refusal(tokenize_redis_command(line))) << line;
  EXPECT_NE(editor_refusal({"SELECT", "1"})->find("database picker"), std::string::npos);
  EXPECT_EQ(blocking_bound(tokenize_redis_command("BLPOP k 2.5")), std::chrono::milliseconds(2500));
  EXPECT_EQ(blocking_bound(tokenize_redis_command("XREAD BLOCK 300 STREAMS s $")), std::chrono::milliseconds(300));
  EXPECT_FALSE(blocking_bound(tokenize_redis_command("GET k")));
}

// Timeouts as the server reads them (checked against redis-server 7.0:
// what it blocks on for ever, what it refuses at once).
TEST(RedisEditor, TimeoutsReadAsTheServerReadsThem) {
  using Kind = RedisTimeout::Kind;
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    bool seconds;
    Kind kind;
    milliseconds value{0};
  } cases[] = {
      {"0", true, Kind::Forever},
      {"+0", true, Kind::Forever},
      {"0x0", true, Kind::Forever},
      {"-0", true, Kind::Forever},
      {"0e5", true, Kind::Forever},
      {"-0.0001", true, Kind::Forever},  // rounded up to -0 ms
      {"2.5", true, Kind::Finite, milliseconds(2500)},
      {".5", true, Kind::Finite, milliseconds(500)},
      {"5.", true, Kind::Finite, milliseconds(5000)},
      {"0.0001", true, Kind::Finite, milliseconds(1)},
      {"1e-400", true, Kind::Finite, milliseconds(1)},
      {"0x1p-20", true, Kind::Finite, milliseconds(1)},
      {"1e10", true, Kind::Finite, milliseconds(10'000'000'000'000)},
      {"9.2e15", true, Kind::Finite, milliseconds(9'200'000'000'000'000'000)},
      {"9.3e15", true, Kind::Refused},  // beyond 64 bits of milliseconds
      {"inf", true, Kind::Refused},
      {"-inf", true, Kind::Refused},
      {"1e400", true, Kind::Refused},
      {"nan", true, Kind::Refused},
      {" 1", true, Kind::Refused},
      {"1 ", true, Kind::Refused},
      {"-1", true, Kind::Refused},
      {"abc", true, Kind::Refused},
      {"", true, Kind::Refused},
      {"0", false, Kind::Forever},
      {"300", false, Kind::Finite, milliseconds(300)},
      {"9223372036854775807", false, Kind::Finite, milliseconds(9223372036854775807)},
      {"9223372036854775808", false, Kind::Refused},
      {"+5", false, Kind::Refused},
      {"05", false, Kind::Refused},
      {"-0", false, Kind::Refused},
      {"00", false, Kind::Refused},
      {"-5", false, Kind::Refused},
      {"5.0", false, Kind::Refused},
      {"1e3", false, Kind::Refused},
      {" 5", false, Kind::Refused},
  };
  for (const auto& c : cases) {
    const auto t = parse_redis_timeout(c.text, c.seconds);
    EXPECT_EQ(t.kind, c.kind) << "[" << c.text << "] in " << (c.seconds ? "seconds" : "ms");
    if (c.kind == Kind::Finite) EXPECT_EQ(t.value, c.value) << c.text;
  }
}

TEST(RedisEditor, BlockingCommandsAreKnownWhateverTheirTimeoutSpelling) {
  // Refused: the server would wait for ever.
  for (const char* line : {"BLPOP k +0", "BLPOP k 0x0", "brpop a b -0.0001", "BZPOPMIN z 0e3", "WAIT 1 0",
                           "XREADGROUP GROUP g c COUNT 1 BLOCK 0 STREAMS s >", "BLMPOP 0x0 1 l LEFT"}) {
    const auto why = editor_refusal(tokenize_redis_command(line));
    ASSERT_TRUE(why) << line;
    EXPECT_NE(why->find("would block without end"), std::string::npos) << *why;
  }
  EXPECT_NE(editor_refusal(tokenize_redis_command("BLPOP k +0"))->find("+0 (which the server reads as 0)"),
            std::string::npos);
  struct Case {
    const char* line;
    std::optional<std::chrono::milliseconds> bound;  // none: not a blocking command
  } cases[] = {
      {"BLPOP k 1e10", std::chrono::milliseconds(10'000'000'000'000)},
      {"BLPOP k abc", std::chrono::milliseconds(0)},  // refused by the server, still run apart
      {"BLPOP k inf", std::chrono::milliseconds(0)},
      {"XREAD BLOCK +5 STREAMS s $", std::chrono::milliseconds(0)},
      {"XREAD COUNT 2 BLOCK 250 STREAMS s $", std::chrono::milliseconds(250)},
      {"XREAD STREAMS BLOCK 0", std::nullopt},  // BLOCK is a key here
      {"XREADGROUP GROUP BLOCK c STREAMS s >", std::nullopt},  // ... and a group's name here
      {"XREADGROUP GROUP g BLOCK BLOCK 10 STREAMS s >", std::chrono::milliseconds(10)},
      {"XREAD COUNT 1 STREAMS s 0", std::nullopt},
      {"GET k", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto tokens = tokenize_redis_command(c.line);
    EXPECT_EQ(blocking_bound(tokens), c.bound) << c.line;
    EXPECT_FALSE(editor_refusal(tokens)) << c.line;
  }
}

TEST(RedisPageWindow, RewritesOnlyWholeRanges) {
  EXPECT_EQ(rewrite_range_for_page("lrange q 0 -1", 50, 100), "LRANGE q 100 149");
  EXPECT_EQ(rewrite_range_for_page("LRANGE q 0 -1", 0, 100), "LRANGE q 100 100");
  EXPECT_EQ(rewrite_range_for_page("ZRANGE z 0 -1 WITHSCORES", 10, 0), "ZRANGE z 0 9 WITHSCORES");
  EXPECT_FALSE(rewrite_range_for_page("LRANGE q 0 10", 50, 100));
  EXPECT_FALSE(rewrite_range_for_page("SMEMBERS s 0 -1", 50, 100));
  // The key is the quoted run, blanks and all; the window is the real one.
  EXPECT_EQ(rewrite_range_for_page("LRANGE \"a 0 -1 b\" 0 -1", 10, 0), "LRANGE \"a 0 -1 b\" 0 9");
  EXPECT_FALSE(rewrite_range_for_page("LRANGE \"a 0 -1 b\" 5 6", 10, 0));
  EXPECT_EQ(rewrite_range_for_page("LRANGE 'say \"hi\"' 0 -1", 2, 4), "LRANGE 'say \"hi\"' 4 5");
  EXPECT_EQ(rewrite_range_for_page("LRANGE \"\" 0 -1", 1, 0), "LRANGE \"\" 0 0");
  EXPECT_FALSE(rewrite_range_for_page("LRANGE \"it's \"'\"x\"' 0 -1", 1, 0));
}

TEST(RedisEditor, BlockingTimeoutsAreCappedInTheirOwnUnit) {
  struct Case {
    const char* line;
    const char* capped;  // null: left as it is
  } cases[] = {
      {"BLPOP nolist 3600", "BLPOP nolist 60.000"},
      {"BRPOP a b 60", nullptr},
      {"BZMPOP 100 1 z MIN", "BZMPOP 60.000 1 z MIN"},
      {"XREAD BLOCK 3600000 STREAMS s $", "XREAD BLOCK 60000 STREAMS s $"},
      {"XREAD COUNT 5 BLOCK 100 STREAMS s $", nullptr},
      {"WAIT 1 3600000", "WAIT 1 60000"},
      {"WAITAOF 1 0 3600000", "WAITAOF 1 0 60000"},
      {"BLPOP k 1e10", "BLPOP k 60.000"},
      {"BLPOP k 0x1p30", "BLPOP k 60.000"},
      {"BLPOP k abc", nullptr},  // the server's own refusal comes back
      {"XREAD BLOCK 3600000 STREAMS BLOCK $", "XREAD BLOCK 60000 STREAMS BLOCK $"},
      {"GET k", nullptr},
  };
  for (const auto& c : cases) {
    auto tokens = tokenize_redis_command(c.line);
    const bool lowered = cap_blocking_timeout(tokens, std::chrono::seconds(60));
    EXPECT_EQ(lowered, c.capped != nullptr) << c.line;
    std::string joined;
    for (const auto& t : tokens) joined += (joined.empty() ? "" : " ") + t;
    EXPECT_EQ(joined, c.capped ? c.capped : c.line) << c.line;
  }
}

TEST(RedisParams, EachValueIsOneArgument) {
  using namespace std::chrono;
  Tokens argv{"SET"};
  const auto at = sys_days(year{2024} / 5 / 1) + hours(10) + milliseconds(500);
  domain::DbUuid uuid{};
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 17);
  bind_redis_params(argv, {domain::DbValue(domain::DbNull{}), domain::DbValue(true), domain::DbValue(std::int64_t{-7}),
                           domain::DbValue(1.5), domain::DbValue(3.0), domain::DbValue(std::string("a b")),
                           domain::DbValue(domain::DbBytes{0, 255}),
                           domain::DbValue(domain::DbDatetime{time_point_cast<nanoseconds>(at), 0}),
                           domain::DbValue(uuid)});
  const Tokens expected{"SET", "", "1", "-7", "1.5", "3", "a b", std::string("\0\xFF", 2),
                        "2024-05-01T10:00:00.500+00:00", "00112233-4455-6677-8899-aabbccddeeff"};
  EXPECT_EQ(argv, expected);
  Tokens untouched{"SET", "k"};
  try {
    bind_redis_params(untouched, {domain::DbValue(std::string("v")), domain::DbValue(domain::DbArray{})});
    FAIL() << "an array parameter was accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_002");
    EXPECT_EQ(e.message(), "Redis does not support param kind Array");
  }
  EXPECT_EQ(untouched, (Tokens{"SET", "k"}));
}

RespReply bulk(std::string s) { return RespReply::bulk(std::move(s)); }

TEST(RedisReplies, JsonCellsForEveryReplyKind) {
  EXPECT_EQ(redis_value_to_json(RespReply{}), nullptr);
  EXPECT_EQ(redis_value_to_json(RespReply::number(-3)), -3);
  EXPECT_EQ(redis_value_to_json(RespReply::simple("OK")), "OK");
  EXPECT_EQ(redis_value_to_json(bulk("caf\xC3\xA9")), "caf\xC3\xA9");
  EXPECT_EQ(redis_value_to_json(bulk(std::string("\xFF\x00\x01", 3))), "binary:/wAB");
  const auto nested = redis_value_to_json(RespReply::array({RespReply::number(1), RespReply::error("WRONGTYPE bad")}));
  EXPECT_EQ(nested, domain::json::parse(R"([1,"Error: WRONGTYPE bad"])"));
  // Integers the page's numbers cannot hold exactly come as their digits.
  EXPECT_EQ(redis_value_to_json(RespReply::number(9007199254740991)), 9007199254740991);
  EXPECT_EQ(redis_value_to_json(RespReply::number(9007199254740993)), "9007199254740993");
  EXPECT_EQ(redis_value_to_json(RespReply::number(-9223372036854775807 - 1)), "-9223372036854775808");
  // An array the reader did not keep whole says how much it held.
  RespReply cut = RespReply::array({RespReply::number(1), RespReply::number(2)});
  cut.omitted = 9999998;
  const auto marked = domain::json::parse(R"([1,2,"\u2026[truncated, 2 of 10000000 elements]"])");
  EXPECT_EQ(redis_value_to_json(cut), marked);
  EXPECT_EQ(redis_value_to_json(std::move(cut)), marked);
}

// Random members, set algebra and sorts are listings: a row per element,
// as many rows as the limit, the rest read and dropped with a word said.
TEST(RedisReplies, ListingsAreRowsCutAtTheirLimitWhileRead) {
  for (const char* line : {"SRANDMEMBER s -5", "ZRANDMEMBER z -5", "HRANDFIELD h -5 WITHVALUES", "SUNION a b",
                           "SINTER a b", "SDIFF a b", "ZUNION 2 a b", "SORT l ALPHA", "SORT_RO l",
                           "ZRANGEBYSCORE z -inf +inf", "ZREVRANGE z 0 -1"}) {
    SCOPED_TRACE(line);
    const std::string wire = "*5\r\n$1\r\na\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\na\r\n$1\r\nc\r\n";
    ReplyGrid grid(line, 3);
    ASSERT_TRUE(grid.sink());
    RespParser p;
    p.set_sink(grid.sink());
    p.set_keep(grid.keep());
    p.feed(wire.data(), wire.size());
    auto reply = p.next();
    ASSERT_TRUE(reply);
    const auto r = grid.finish(std::move(*reply));
    EXPECT_EQ(r.rows, (std::vector<domain::ResultRow>{{"a"}, {"a"}, {"b"}}));
    EXPECT_EQ(r.auto_limit_applied, 3u);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("answered 5 elements: the first 3 rows are shown"), std::string::npos)
        << r.warnings[0];
  }
  // Within the limit nothing is said; a count alone is one row.
  auto whole = redis_reply_to_query_result("SRANDMEMBER s -2", RespReply::array({bulk("a"), bulk("a")}));
  EXPECT_EQ(whole.rows.size(), 2u);
  EXPECT_TRUE(whole.warnings.empty());
  EXPECT_FALSE(whole.auto_limit_applied);
  auto stored = redis_reply_to_query_result("SORT l STORE d", RespReply::number(4));
  EXPECT_EQ(stored.rows, (std::vector<domain::ResultRow>{{4}}));
  // Pairs keep whole pairs; a scan's items are cut the same way.
  ReplyGrid pairs("HGETALL h", 2);
  for (const char* e : {"f1", "1", "f2", "2", "f3", "3"}) pairs.element(bulk(e));
  const auto hash = pairs.finish(RespReply::array({}));
  EXPECT_EQ(hash.rows, (std::vector<domain::ResultRow>{{"f1", "1"}, {"f2", "2"}}));
  EXPECT_NE(hash.warnings.at(0).find("answered 6 elements: the first 2 rows"), std::string::npos);
  RespReply items = RespReply::array({bulk("a"), bulk("b")});
  items.omitted = 998;
  const auto scan = ReplyGrid("SSCAN s 0", 2).finish(RespReply::array({bulk("0"), std::move(items)}));
  EXPECT_EQ(scan.rows.size(), 2u);
  EXPECT_NE(scan.warnings.at(0).find("answered 1000 elements"), std::string::npos) << scan.warnings.at(0);
}

TEST(RedisReplies, GridShapesByCommand) {
  auto hash = redis_reply_to_query_result("hgetall h", RespReply::array({bulk("a"), bulk("1"), bulk("b"), bulk("2")}));
  ASSERT_EQ(hash.columns.size(), 2u);
  EXPECT_TRUE(hash.columns[0].primary_key);
  EXPECT_EQ(hash.rows, (std::vector<domain::ResultRow>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(hash.row_keys, (std::vector<std::string>{"a", "b"}));

  auto info = redis_reply_to_query_result("INFO", bulk("# Server\r\nredis_version:7.0\r\n\r\nurl:a:b\r\nnocolon\r\n"));
  EXPECT_EQ(info.rows, (std::vector<domain::ResultRow>{{"redis_version", "7.0"}, {"url", "a:b"}}));

  auto scan = redis_reply_to_query_result("SCAN 0", RespReply::array({bulk("17"), RespReply::array({bulk("k1")})}));
  EXPECT_EQ(scan.rows, (std::vector<domain::ResultRow>{{"17"}, {domain::json::array({"k1"})}}));
  EXPECT_EQ(scan.row_keys, (std::vector<std::string>{"0", "1"}));

  // Listing commands: one row per element, so the row limit applies.
  auto keys = redis_reply_to_query_result("HKEYS h", RespReply::array({bulk("a"), bulk("b")}));
  EXPECT_EQ(keys.columns[0].name, "field");
  EXPECT_EQ(keys.rows, (std::vector<domain::ResultRow>{{"a"}, {"b"}}));
  auto mget = redis_reply_to_query_result("mget a b", RespReply::array({bulk("1"), RespReply{}}));
  EXPECT_EQ(mget.rows, (std::vector<domain::ResultRow>{{"1"}, {nullptr}}));
  auto entries = redis_reply_to_query_result(
      "XRANGE s - +", RespReply::array({RespReply::array({bulk("1-0"), RespReply::array({bulk("f"), bulk("v")})})}));
  EXPECT_EQ(entries.rows, (std::vector<domain::ResultRow>{{domain::json::parse(R"(["1-0",["f","v"]])")}}));

  auto members = redis_reply_to_query_result(
      "SSCAN s 0", RespReply::array({bulk("17"), RespReply::array({bulk("a"), bulk("b")})}));
  EXPECT_EQ(members.columns[1].name, "member");
  EXPECT_EQ(members.rows, (std::vector<domain::ResultRow>{{"17", "a"}, {"17", "b"}}));
  auto fields = redis_reply_to_query_result(
      "HSCAN h 0", RespReply::array({bulk("0"), RespReply::array({bulk("f"), bulk("1"), bulk("odd")})}));
  EXPECT_EQ(fields.rows, (std::vector<domain::ResultRow>{{"0", "f", "1"}}));

  auto get = redis_reply_to_query_result("GET missing", RespReply{});
  ASSERT_EQ(get.rows.size(), 1u);
  EXPECT_TRUE(get.rows[0][0].is_null());
  EXPECT_EQ(get.total_rows, 1u);

  auto other = redis_reply_to_query_result("SMISMEMBER s a b", RespReply::array({RespReply::number(1), RespReply::number(0)}));
  EXPECT_EQ(other.columns[0].name, "result");
  EXPECT_EQ(other.rows, (std::vector<domain::ResultRow>{{domain::json::array({1, 0})}}));
}

// A grid built while the reply is read (elements handed over one by one,
// the bytes arriving in pieces of any size) is the grid of the whole reply.
TEST(RedisReplies, GridsBuiltWhileReadingMatchTheWholeReply) {
  struct Case {
    const char* line;
    std::string wire;
  } cases[] = {
      {"HGETALL h", "*5\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n:2\r\n$1\r\nc\r\n"},  // odd: c has no value
      {"LRANGE l 0 -1", std::string("*4\r\n$3\r\none\r\n$-1\r\n$2\r\n\xFF\x00\r\n$5\r\na\r\nb \r\n", 37)},
      {"SCAN 0", "*2\r\n$2\r\n17\r\n*2\r\n$2\r\nk1\r\n*1\r\n:3\r\n"},  // nested arrays stay one cell
      {"SMEMBERS s", "*0\r\n"},
      {"SSCAN s 0", "*2\r\n$2\r\n17\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
      {"HSCAN h 0", "*2\r\n$1\r\n0\r\n*4\r\n$1\r\nf\r\n$1\r\n1\r\n$1\r\ng\r\n$1\r\n2\r\n"},
      {"ZSCAN z 0", "*2\r\n$1\r\n0\r\n*0\r\n"},
      {"HKEYS h", "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
      {"HVALS h", "*2\r\n$1\r\n1\r\n:2\r\n"},
      {"MGET a b", "*2\r\n$1\r\n1\r\n$-1\r\n"},
      {"XRANGE s - +", "*2\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n*2\r\n$3\r\n2-0\r\n*0\r\n"},
      {"LRANGE missing 0 -1", "*-1\r\n"},
      {"ZRANGE z 0 -1", "-WRONGTYPE Operation\r\n"},
      {"GET k", "$3\r\nval\r\n"},
  };
  for (const auto& c : cases) {
    RespParser whole;
    whole.feed(c.wire.data(), c.wire.size());
    auto reply = whole.next();
    ASSERT_TRUE(reply) << c.line;
    const auto expected = redis_reply_to_query_result(c.line, *reply);
    for (std::size_t step = 1; step <= c.wire.size(); ++step) {
      SCOPED_TRACE(std::string(c.line) + " step " + std::to_string(step));
      ReplyGrid grid(c.line);
      RespParser p;
      if (auto* sink = grid.sink()) p.set_sink(sink);
      std::optional<RespReply> got;
      for (std::size_t i = 0; i < c.wire.size() && !got; i += step) {
        p.feed(c.wire.data() + i, std::min(step, c.wire.size() - i));
        got = p.next();
      }
      ASSERT_TRUE(got);
      if (grid.sink()) {
        EXPECT_TRUE(got->elements.empty());  // nothing kept beside the rows
      }
      const auto built = grid.finish(std::move(*got));
      EXPECT_EQ(built.rows, expected.rows);
      EXPECT_EQ(built.row_keys, expected.row_keys);
      ASSERT_EQ(built.columns.size(), expected.columns.size());
      for (std::size_t k = 0; k < built.columns.size(); ++k) EXPECT_EQ(built.columns[k].name, expected.columns[k].name);
      EXPECT_EQ(built.total_rows, expected.total_rows);
    }
  }
  // The whole-reply grids themselves.
  auto odd = redis_reply_to_query_result("HGETALL h", RespReply::array({bulk("a"), bulk("1"), bulk("c")}));
  EXPECT_EQ(odd.rows, (std::vector<domain::ResultRow>{{"a", "1"}}));
  auto list = redis_reply_to_query_result(
      "LRANGE l 0 -1", RespReply::array({bulk("one"), RespReply{}, bulk(std::string("\xFF\x00", 2))}));
  EXPECT_EQ(list.rows, (std::vector<domain::ResultRow>{{"one"}, {nullptr}, {"binary:/wA="}}));
  EXPECT_EQ(list.row_keys, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(RedisText, TruncationAndLossyMarks) {
  const std::string ascii(10000, 'x');
  const auto cut = truncate_value_text(ascii, 8192);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, std::string(8192, 'x') + "\xE2\x80\xA6[truncated, 8192 of 10000 bytes]");
  // A character that straddles the limit is kept whole.
  const auto straddle = truncate_value_text("ab\xC3\xA9z", 3);
  EXPECT_EQ(straddle.text, "ab\xC3\xA9\xE2\x80\xA6[truncated, 4 of 5 bytes]");
  EXPECT_FALSE(truncate_value_text("short", 8192).truncated);
  bool lossy = false;
  EXPECT_EQ(lossy_utf8("a\xFFz", &lossy), "a\xEF\xBF\xBDz");
  EXPECT_TRUE(lossy);
}

}  // namespace
}  // namespace korvanest::providers::database::redis
