// The RESP2 reader fed in pieces, and the URL reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "providers/database/redis/resp_client.hpp"

namespace korvanest::providers::database::redis {
namespace {

TEST(RespParser, RepliesSplitAtAnyByteComeOutWhole) {
  const std::string wire = "*3\r\n$5\r\nhe\r\nl\r\n:-12\r\n*2\r\n$-1\r\n+OK\r\n-ERR x\r\n";
  for (std::size_t step = 1; step <= wire.size(); ++step) {
    RespParser p;
    std::vector<RespReply> out;
    for (std::size_t i = 0; i < wire.size(); i += step) {
      p.feed(wire.data() + i, std::min(step, wire.size() - i));
      while (auto r = p.next()) out.push_back(std::move(*r));
    }
    ASSERT_EQ(out.size(), 2u) << step;
    ASSERT_EQ(out[0].elements.size(), 3u);
    EXPECT_EQ(out[0].elements[0].text, "he\r\nl");  // CR/LF inside a bulk string are data
    EXPECT_EQ(out[0].elements[1].integer, -12);
    EXPECT_EQ(out[0].elements[2].elements[0].type, RespReply::Type::Nil);
    EXPECT_EQ(out[0].elements[2].elements[1].text, "OK");
    EXPECT_TRUE(out[1].is_error());
    EXPECT_TRUE(p.idle());
  }
}

TEST(RespParser, RefusesWhatIsNotResp2) {
  for (const char* bad : {"%1\r\n", ":x\r\n", "$-2\r\n", "$1\r\nab\r\n", "\r\n", "*-2\r\n", "$+1\r\n"}) {
    RespParser p;
    p.feed(bad, std::strlen(bad));
    EXPECT_THROW(p.next(), RespError) << bad;
  }
}

TEST(RespParser, NestingIsCappedAtItsLimit) {
  auto nested = [](std::size_t depth) {
    std::string wire;
    for (std::size_t i = 0; i < depth; ++i) wire += "*1\r\n";
    return wire + ":7\r\n";
  };
  {
    RespParser p;
    const std::string wire = nested(kRespMaxNesting);
    p.feed(wire.data(), wire.size());
    auto r = p.next();
    ASSERT_TRUE(r);
    const RespReply* at = &*r;
    for (std::size_t i = 0; i < kRespMaxNesting; ++i) at = &at->elements.at(0);
    EXPECT_EQ(at->integer, 7);
  }
  for (std::size_t depth : {kRespMaxNesting + 1, std::size_t{50000}}) {
    RespParser p;
    const std::string wire = nested(depth);
    p.feed(wire.data(), wire.size());
    try {
      p.next();
      ADD_FAILURE() << depth;
    } catch (const RespError& e) {
      EXPECT_EQ(e.kind(), RespError::Kind::Protocol);
      EXPECT_NE(std::string(e.what()).find("nested deeper than 512"), std::string::npos) << e.what();
    }
  }
}

// What a server announces is checked against the server's own limits as
// soon as the header is read, before any of what follows is buffered.
TEST(RespParser, AnnouncedLengthsBeyondAServersLimitsAreRefusedAtOnce) {
  struct Case {
    std::string header;
    const char* says;  // null: accepted, waits for its data
  } cases[] = {
      {"$9223372036854775807\r\n", "a bulk string of 9223372036854775807 bytes announced, above the 512 MB"},
      {"$536870913\r\n", "a bulk string of 536870913 bytes announced"},
      {"$536870912\r\n", nullptr},
      {"*8589934593\r\n", "an array of 8589934593 elements announced, more than a Redis server holds"},
      {"*8589934592\r\n", nullptr},
      {"*1\r\n*1\r\n$9999999999\r\n", "a bulk string of 9999999999 bytes"},
      {"$" + std::string(40, '1'), "a length or integer line without end"},
      {":12345678901234567890123456789012345\r\n", "a length or integer line without end"},
  };
  for (const auto& c : cases) {
    RespParser p;
    p.feed(c.header.data(), c.header.size());
    if (!c.says) {
      EXPECT_FALSE(p.next()) << c.header;
      continue;
    }
    try {
      p.next();
      ADD_FAILURE() << c.header << " was accepted";
    } catch (const RespError& e) {
      EXPECT_EQ(e.kind(), RespError::Kind::Protocol);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// Wire of an array of `n` bulk strings "v<i>".
std::string bulk_array(int n) {
  std::string wire = "*" + std::to_string(n) + "\r\n";
  for (int i = 0; i < n; ++i) {
    const std::string v = "v" + std::to_string(i);
    wire += "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
  }
  return wire;
}

TEST(RespParser, WhatIsNotKeptIsReadCountedAndDropped) {
  {
    // Per array: the first five of twenty, nested arrays beyond them dropped whole.
    RespParser p;
    p.set_keep(RespKeep{5, SIZE_MAX});
    const std::string wire = "*3\r\n" + bulk_array(20) + "*2\r\n" + bulk_array(7) + ":1\r\n+tail\r\n";
    p.feed(wire.data(), wire.size());
    auto r = p.next();
    ASSERT_TRUE(r);
    EXPECT_TRUE(p.idle());
    ASSERT_EQ(r->elements.size(), 3u);
    EXPECT_EQ(r->omitted, 0u);
    EXPECT_EQ(r->elements[0].elements.size(), 5u);
    EXPECT_EQ(r->elements[0].elements[4].text, "v4");
    EXPECT_EQ(r->elements[0].omitted, 15u);
    EXPECT_EQ(r->elements[1].elements[0].elements.size(), 5u);
    EXPECT_EQ(r->elements[2].text, "tail");
  }
  {
    // In the whole reply: eight elements at any depth (the first array is
    // its six and itself), then nothing more.
    RespParser p;
    p.set_keep(RespKeep{SIZE_MAX, 8});
    const std::string wire = "*2\r\n" + bulk_array(6) + bulk_array(6);
    p.feed(wire.data(), wire.size());
    auto r = p.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->elements.size(), 2u);
    EXPECT_EQ(r->elements[0].elements.size(), 6u);
    EXPECT_EQ(r->elements[1].elements.size(), 1u);
    EXPECT_EQ(r->elements[1].omitted, 5u);
  }
  {
    // A dropped bulk string is skipped as it comes: never held whole.
    RespParser p;
    p.set_keep(RespKeep{1, SIZE_MAX});
    const std::string head = "*2\r\n$1\r\na\r\n$4000000\r\n";
    p.feed(head.data(), head.size());
    EXPECT_FALSE(p.next());
    const std::string piece(64 * 1024, 'x');
    std::size_t most = 0;
    for (std::size_t sent = 0; sent < 4000000; sent += piece.size()) {
      p.feed(piece.data(), std::min(piece.size(), 4000000 - sent));
      EXPECT_FALSE(p.next());
      most = std::max(most, p.buffered());
    }
    EXPECT_LE(most, 2 * piece.size());
    p.feed("\r\n", 2);
    auto r = p.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->elements.size(), 1u);
    EXPECT_EQ(r->omitted, 1u);
  }
}

// A sink that stops wanting elements: the rest of the array is read and
// counted, never built.
TEST(RespParser, ASinkThatIsFullLeavesTheRestUnbuilt) {
  struct Three final : RespElementSink {
    std::vector<std::string> got;
    std::size_t announced = 0;
    void begin(std::size_t n) override { announced = n; }
    void element(RespReply&& e) override { got.push_back(e.text); }
    bool wants_more() const override { return got.size() < 3; }
  } sink;
  RespParser p;
  p.set_sink(&sink);
  const std::string wire = bulk_array(1000) + "+next\r\n";
  std::vector<RespReply> replies;
  for (std::size_t i = 0; i < wire.size(); i += 7) {
    p.feed(wire.data() + i, std::min<std::size_t>(7, wire.size() - i));
    while (auto r = p.next()) replies.push_back(std::move(*r));
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].omitted, 997u);
  EXPECT_TRUE(replies[0].elements.empty());
  EXPECT_EQ(replies[1].text, "next");
  EXPECT_EQ(sink.announced, 1000u);
  EXPECT_EQ(sink.got, (std::vector<std::string>{"v0", "v1", "v2"}));
}

TEST(RedisUrl, PartsAndSecrets) {
  auto u = parse_redis_url("rediss://app:p%40ss@cache.local:6380/5#insecure");
  EXPECT_TRUE(u.tls);
  EXPECT_TRUE(u.insecure);
  EXPECT_EQ(u.endpoint.user, "app");
  EXPECT_EQ(u.endpoint.password, "p@ss");
  EXPECT_EQ(u.endpoint.host, "cache.local");
  EXPECT_EQ(u.endpoint.port, 6380);
  EXPECT_EQ(u.endpoint.database, 5u);
  auto lone = parse_redis_url("redis://:pw@[::1]");
  EXPECT_FALSE(lone.endpoint.user);
  EXPECT_EQ(lone.endpoint.password, "pw");
  EXPECT_EQ(lone.endpoint.host, "::1");
  EXPECT_EQ(lone.endpoint.port, 6379);
  try {
    parse_redis_url("redis://:secret@h/x");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
  EXPECT_THROW(parse_redis_url("http://h"), std::invalid_argument);
}

}  // namespace
}  // namespace korvanest::providers::database::redis
