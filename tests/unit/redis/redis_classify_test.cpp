// Classification of typed Redis lines, checked against the command lists
// word by word, and the automatic-limit answer.
#include <gtest/gtest.h>

#include "providers/database/redis/redis_text.hpp"

namespace korvanest::providers::database::redis {
namespace {

using domain::StatementKind;
using domain::ports::AutoLimitDecision;
using domain::ports::StatementClassification;

std::vector<std::string> words(const char* list) {
  std::vector<std::string> out;
  std::string cur;
  // The loop treats the closing zero like a space, so the last word is pushed before the break.
  // Empty pieces are skipped, so several spaces in a row do no harm.
  for (const char* p = list;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return out;
}

// Each name is tried twice, as GET k and as "get" k, so the lookup must ignore letter case and
// take off quotes around the command word. A command that moves to another class must move to that
// group here too.
TEST(RedisClassify, EveryListedCommandGetsItsClass) {
  // A class has two parts that vary separately: WAIT and AUTH are both Utility, yet the flag is
  // true for the first and false for the second. Comparing the kind alone would miss that.
  struct Group {
    const char* names;
    StatementClassification expected;
  } groups[] = {
      {"GET TTL MGET HGET HLEN LLEN LPOS TYPE KEYS SCAN PTTL DUMP INFO PING ECHO TIME XLEN HMGET HKEYS HVALS HSCAN "
       "SCARD SSCAN SDIFF ZCARD ZRANK ZSCAN XINFO XREAD STRLEN LRANGE LINDEX SINTER SUNION ZRANGE ZSCORE ZCOUNT "
       "EXISTS DBSIZE OBJECT XRANGE PUBSUB HGETALL HEXISTS COMMAND GETRANGE SMEMBERS ZREVRANK LASTSAVE XPENDING "
       "SISMEMBER ZREVRANGE RANDOMKEY XREVRANGE EXPIRETIME SRANDMEMBER ZRANGEBYLEX PEXPIRETIME ZRANGEBYSCORE "
       "ZREVRANGEBYSCORE SORT GETBIT BITCOUNT BITPOS HSTRLEN HRANDFIELD SMISMEMBER ZMSCORE ZRANDMEMBER ZLEXCOUNT "
       "ZDIFF ZINTER ZUNION LCS GEODIST GEOPOS GEOHASH GEOSEARCH GEORADIUS_RO GEORADIUSBYMEMBER_RO SORT_RO "
       "BITFIELD_RO SUBSTR SINTERCARD ZINTERCARD ZREVRANGEBYLEX",
       {true, StatementKind::Read}},
      {"SET DEL MSET INCR DECR HSET HDEL LPOP RPOP LSET LREM SADD SREM SPOP ZADD ZREM COPY MOVE XADD XDEL XACK GETEX "
       "SETNX SETEX HMSET LPUSH RPUSH BLPOP BRPOP LTRIM LMOVE SMOVE ZMPOP TOUCH XTRIM PSETEX MSETNX APPEND INCRBY "
       "DECRBY GETSET GETDEL HSETNX LPUSHX RPUSHX BLMOVE BZMPOP UNLINK EXPIRE RENAME XGROUP XCLAIM XSETID HINCRBY "
       "LINSERT ZINCRBY ZPOPMIN ZPOPMAX PEXPIRE PERSIST RESTORE PUBLISH SETRANGE BZPOPMIN BZPOPMAX EXPIREAT RENAMENX "
       "RPOPLPUSH PEXPIREAT BRPOPLPUSH SDIFFSTORE ZDIFFSTORE XAUTOCLAIM INCRBYFLOAT SINTERSTORE SUNIONSTORE "
       "ZRANGESTORE ZUNIONSTORE ZINTERSTORE HINCRBYFLOAT",
       {false, StatementKind::Write}},
      {"SWAPDB FLUSHDB MIGRATE FLUSHALL", {false, StatementKind::Ddl}},
      {"EXEC MULTI WATCH DISCARD UNWATCH", {false, StatementKind::Tcl}},
      {"WAIT WAITAOF", {true, StatementKind::Utility}},
      {"AUTH QUIT EVAL RESET FCALL SELECT SCRIPT EVALSHA EVAL_RO FCALL_RO FUNCTION SUBSCRIBE PSUBSCRIBE SSUBSCRIBE "
       "EVALSHA_RO UNSUBSCRIBE PUNSUBSCRIBE SUNSUBSCRIBE",
       {false, StatementKind::Utility}},
      {"DEBUG", {false, StatementKind::Read}},
      {"SETBIT GEOADD GEORADIUS PFADD BITFIELD",
       {false, StatementKind::Unknown}},
  };
  for (const auto& g : groups) {
    for (const auto& name : words(g.names)) {
      EXPECT_EQ(classify_redis_command(name + " k"), g.expected) << name;
      std::string lower = name;
      // std::tolower is defined for unsigned char values and EOF; a negative char passed directly
      // would be undefined behaviour, hence the inner cast.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(classify_redis_command("\"" + lower + "\" k"), g.expected) << lower;
    }
  }
}

TEST(RedisClassify, SubcommandsSortAndEdgeLines) {
  // Some commands get their class from a later word. CONFIG alone is Unknown, config get is a read
  // and config set a write; for acl log even the third word counts, reset against 10. SORT is a
  // read until a store word follows, whatever its letter case. The line keys_with_metadata shows
  // that the whole first word must match, not just its start, KEYS.
  struct Case {
    const char* line;
    StatementClassification expected;
  } cases[] = {
      {"", {false, StatementKind::Unknown}},
      {"ACL", {false, StatementKind::Unknown}},
      {"CONFIG", {false, StatementKind::Unknown}},
      {"cluster", {false, StatementKind::Unknown}},
      {"config get maxmemory", {true, StatementKind::Read}},
      {"config set maxmemory 1mb", {false, StatementKind::Write}},
      {"client kill id 7", {false, StatementKind::Write}},
      {"client list", {true, StatementKind::Read}},
      {"acl log reset", {false, StatementKind::Write}},
      {"acl log 10", {true, StatementKind::Read}},
      {"memory usage k", {true, StatementKind::Read}},
      {"slowlog reset", {false, StatementKind::Write}},
      {"sort mylist limit 0 10 store dest", {false, StatementKind::Write}},
      {"sort mylist by nosort", {true, StatementKind::Read}},
      {"sort mylist", {true, StatementKind::Read}},
      {"sort mylist Store dest", {false, StatementKind::Write}},
      {"DEBUG sleep 0", {false, StatementKind::Read}},
      {"WAIT 1 0", {true, StatementKind::Utility}},
      {"FUNCTION LIST", {false, StatementKind::Utility}},
      {"keys_with_metadata", {false, StatementKind::Unknown}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_redis_command(c.line), c.expected) << c.line;
}

TEST(RedisClassify, TheServersFlagsComeBeforeTheTable) {
  RedisCommandFlags flags;
  // Names are lower case, with a subcommand joined by a bar, so the line OBJECT freq k finds
  // object|freq. The first flag marks a read and the second a write, and either one, SORT aside,
  // replaces the table's class. With neither set, as for config|get and publish, or with no entry,
  // as for config set, the table decides.
  flags.commands = {{"newread", {true, false}},    {"getbit", {true, false}},   {"set", {false, true}},
                    {"sort", {false, true}},        {"config|get", {false, false}}, {"memory|usage", {true, false}},
                    {"object|freq", {true, false}}, {"get", {false, true}},       {"publish", {false, false}}};
  struct Case {
    const char* line;
    StatementClassification expected;
  } cases[] = {
      {"NEWREAD k", {true, StatementKind::Read}},      // a read the table does not know
      {"getbit k 1", {true, StatementKind::Read}},
      {"SET k v", {false, StatementKind::Write}},
      {"GET k", {false, StatementKind::Write}},        // the server's word over the table's
      {"sort k", {true, StatementKind::Read}},         // SORT: the table tells STORE apart
      {"sort k store d", {false, StatementKind::Write}},
      {"config get x", {true, StatementKind::Read}},   // no flag either way: the table
      {"config set x 1", {false, StatementKind::Write}},
      {"memory usage k", {true, StatementKind::Read}},
      {"OBJECT freq k", {true, StatementKind::Read}},
      {"PUBLISH c m", {false, StatementKind::Write}},
      {"UNKNOWNCMD", {false, StatementKind::Unknown}},
  };
  // UNKNOWNCMD is in neither the flags nor the table, and ends as Unknown with false rather than
  // passing for a read.
  for (const auto& c : cases) EXPECT_EQ(classify_redis_command(c.line, &flags), c.expected) << c.line;
}

TEST(RedisClassify, AutoLimitMarksOnlyWholeRanges) {
  // LRANGE 0 -1 spans the whole list, since -1 is the last element, and may take a limit. The
  // range 0 99 already bounds the reply to 100 elements. A line without its range, or an empty
  // line, counts as AlreadyLimited. NotAQuery is the answer for listings without such an index
  // range, HGETALL and ZRANGEBYSCORE among them.
  struct Case {
    const char* line;
    AutoLimitDecision expected;
  } cases[] = {
      {"LRANGE list 0 -1", AutoLimitDecision::MayLimit},  {"zrevrange z 0 -1 WITHSCORES", AutoLimitDecision::MayLimit},
      {"LRANGE list 0 99", AutoLimitDecision::AlreadyLimited}, {"LRANGE list", AutoLimitDecision::AlreadyLimited},
      {"HGETALL h", AutoLimitDecision::NotAQuery},        {"GET k", AutoLimitDecision::AlreadyLimited},
      {"", AutoLimitDecision::AlreadyLimited},
      // Replies as long as the server makes them are listings too.
      {"SRANDMEMBER s -5000000", AutoLimitDecision::NotAQuery}, {"hrandfield h -3 withvalues", AutoLimitDecision::NotAQuery},
      {"SUNION a b", AutoLimitDecision::NotAQuery},           {"SORT l ALPHA", AutoLimitDecision::NotAQuery},
      {"ZRANGEBYSCORE z -inf +inf", AutoLimitDecision::NotAQuery},
  };
  // The answer rests on the line alone: no server flags and no reply size go in, so a range counts
  // as whole by its two numbers, not by how long the list is.
  for (const auto& c : cases) EXPECT_EQ(classify_redis_for_auto_limit(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace korvanest::providers::database::redis
