// The RESP2 reader fed in pieces, and the URL reader.
#include <gtest/gtest.h>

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
  for (const char* bad : {"%1\r\n", ":x\r\n", "$-2\r\n", "$1\r\nab\r\n"}) {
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
