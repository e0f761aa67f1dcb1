// Which typed Redis commands only read: by the server's own command flags
// when it gave them, else by a fixed table of command words.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "providers/database/redis/redis_text.hpp"

namespace korvanest::providers::database::redis {

namespace {

using domain::StatementKind;
using domain::ports::AutoLimitDecision;
using domain::ports::StatementClassification;

// The bool tells whether the command only reads. An unknown command carries false, so code that
// looks at the bool alone treats it like a write.
constexpr StatementClassification kRead{true, StatementKind::Read};
constexpr StatementClassification kWrite{false, StatementKind::Write};
constexpr StatementClassification kUnknown{false, StatementKind::Unknown};

const std::unordered_map<std::string_view, StatementClassification>& command_table() {
  // Built once, on first use, and never deleted, so it stays valid even for code that runs during
  // program shutdown. The keys are views of string literals, which live as long as the program.
  // Keys are upper case, so a word must go through upper_command_word before the lookup.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, StatementClassification>;
    const char* reads[] = {
        "GET",      "TTL",       "MGET",      "HGET",        "HLEN",        "LLEN",          "LPOS",
        "TYPE",     "KEYS",      "SCAN",      "PTTL",        "DUMP",        "INFO",          "PING",
        "ECHO",     "TIME",      "XLEN",      "HMGET",       "HKEYS",       "HVALS",         "HSCAN",
        "SCARD",    "SSCAN",     "SDIFF",     "ZCARD",       "ZRANK",       "ZSCAN",         "XINFO",
        "XREAD",    "STRLEN",    "LRANGE",    "LINDEX",      "SINTER",      "SUNION",        "ZRANGE",
        "ZSCORE",   "ZCOUNT",    "EXISTS",    "DBSIZE",      "OBJECT",      "XRANGE",        "PUBSUB",
        "HGETALL",  "HEXISTS",   "COMMAND",   "GETRANGE",    "SMEMBERS",    "ZREVRANK",      "LASTSAVE",
        "XPENDING", "SISMEMBER", "ZREVRANGE", "RANDOMKEY",   "XREVRANGE",   "EXPIRETIME",    "SRANDMEMBER",
        "ZRANGEBYLEX", "PEXPIRETIME", "ZRANGEBYSCORE", "ZREVRANGEBYSCORE",
        // Pure reads the server flags readonly; here for servers that do
        // not tell their flags.
        "GETBIT", "BITCOUNT", "BITPOS", "HSTRLEN", "HRANDFIELD", "SMISMEMBER", "ZMSCORE", "ZRANDMEMBER",
        "ZLEXCOUNT", "ZDIFF", "ZINTER", "ZUNION", "LCS", "GEODIST", "GEOPOS", "GEOHASH", "GEOSEARCH",
        "GEORADIUS_RO", "GEORADIUSBYMEMBER_RO", "SORT_RO", "BITFIELD_RO", "SUBSTR", "SINTERCARD", "ZINTERCARD",
        "ZREVRANGEBYLEX"};
    const char* writes[] = {
        "SET",        "DEL",         "MSET",        "INCR",        "DECR",        "HSET",         "HDEL",
        "LPOP",       "RPOP",        "LSET",        "LREM",        "SADD",        "SREM",         "SPOP",
        "ZADD",       "ZREM",        "COPY",        "MOVE",        "XADD",        "XDEL",         "XACK",
        "GETEX",      "SETNX",       "SETEX",       "HMSET",       "LPUSH",       "RPUSH",        "BLPOP",
        "BRPOP",      "LTRIM",       "LMOVE",       "SMOVE",       "ZMPOP",       "TOUCH",        "XTRIM",
        "PSETEX",     "MSETNX",      "APPEND",      "INCRBY",      "DECRBY",      "GETSET",       "GETDEL",
        "HSETNX",     "LPUSHX",      "RPUSHX",      "BLMOVE",      "BZMPOP",      "UNLINK",       "EXPIRE",
        "RENAME",     "XGROUP",      "XCLAIM",      "XSETID",      "HINCRBY",     "LINSERT",      "ZINCRBY",
        "ZPOPMIN",    "ZPOPMAX",     "PEXPIRE",     "PERSIST",     "RESTORE",     "PUBLISH",      "SETRANGE",
        "BZPOPMIN",   "BZPOPMAX",    "EXPIREAT",    "RENAMENX",    "RPOPLPUSH",   "PEXPIREAT",    "BRPOPLPUSH",
        "SDIFFSTORE", "ZDIFFSTORE",  "XAUTOCLAIM",  "INCRBYFLOAT", "SINTERSTORE", "SUNIONSTORE",  "ZRANGESTORE",
        "ZUNIONSTORE", "ZINTERSTORE", "HINCRBYFLOAT"};
    const char* ddl[] = {"SWAPDB", "FLUSHDB", "MIGRATE", "FLUSHALL"};
    const char* tcl[] = {"EXEC", "MULTI", "WATCH", "DISCARD", "UNWATCH"};
    // These wait for replication or persistence and change no data, so they pass as read-only
    // although their kind is Utility.
    const char* utility_read[] = {"WAIT", "WAITAOF"};
    // Scripts and functions land here as not read-only, since the command word alone does not show
    // what the script does. The commands that change the state of the session, such as SELECT or
    // AUTH, are held back in the same way.
    const char* utility[] = {"AUTH",     "QUIT",      "EVAL",       "RESET",      "FCALL",       "SELECT",
                             "SCRIPT",   "EVALSHA",   "EVAL_RO",    "FCALL_RO",   "FUNCTION",    "SUBSCRIBE",
                             "PSUBSCRIBE", "SSUBSCRIBE", "EVALSHA_RO", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE"};
    // emplace keeps the first entry for a key, so a name put into two lists by mistake would
    // silently keep the group that is loaded first.
    for (const char* n : reads) t->emplace(n, kRead);
    for (const char* n : writes) t->emplace(n, kWrite);
    for (const char* n : ddl) t->emplace(n, StatementClassification{false, StatementKind::Ddl});
    for (const char* n : tcl) t->emplace(n, StatementClassification{false, StatementKind::Tcl});
    for (const char* n : utility_read) t->emplace(n, StatementClassification{true, StatementKind::Utility});
    for (const char* n : utility) t->emplace(n, StatementClassification{false, StatementKind::Utility});
    t->emplace("DEBUG", StatementClassification{false, StatementKind::Read});
    return t;
  }();
  return *table;
}

// Commands whose answer depends on the subcommand: the read-only subcommands.
const std::unordered_map<std::string_view, std::unordered_set<std::string_view>>& subcommand_table() {
  // A command that is a key here must not be judged by its first word: CONFIG GET reads while
  // CONFIG SET does not. A subcommand absent from the set counts as a write, so a new one is held
  // back until it is added.
  static const auto* table = new std::unordered_map<std::string_view, std::unordered_set<std::string_view>>{
      {"ACL", {"CAT", "LOG", "LIST", "USERS", "WHOAMI", "DRYRUN", "GETUSER"}},
      {"CONFIG", {"GET"}},
      {"CLIENT", {"ID", "INFO", "LIST", "GETNAME", "GETREDIR", "TRACKINGINFO"}},
      {"MEMORY", {"STATS", "USAGE", "MALLOC-STATS", "DOCTOR"}},
      {"CLUSTER", {"INFO", "MYID", "NODES", "SLOTS", "LINKS", "SHARDS", "KEYSLOT", "GETKEYSINSLOT", "COUNTKEYSINSLOT"}},
      {"SLOWLOG", {"GET", "LEN"}},
  };
  return *table;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Equal length is checked first, which also keeps the index into b within bounds.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Upper-cases a command word. Beyond ASCII only the two letters whose upper
// case is an ASCII letter matter for the lookup (dotless i and long s).
std::string upper_command_word(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    // The dotless i is the UTF-8 pair C4 B1 and the long s is C5 BF, so the bytes C5 BF 65 74
    // become "SET". The check on i + 1 keeps a word that ends in a lone lead byte from being read
    // past its end.
    if (c == 0xC4 && i + 1 < word.size() && static_cast<unsigned char>(word[i + 1]) == 0xB1) {
      out += 'I';
      // Steps over the second byte of the pair, which would otherwise be copied as a stray byte
      // after the letter.
      ++i;
    } else if (c == 0xC5 && i + 1 < word.size() && static_cast<unsigned char>(word[i + 1]) == 0xBF) {
      out += 'S';
      ++i;
    } else {
      // Other bytes above ASCII pass through unchanged, so such a word matches no table entry and
      // is classified as unknown.
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c);
    }
  }
  return out;
}

// Null means that the server gave no usable list, for example because the login may not run
// COMMAND, and the classifier then relies on its tables. A failure of the connection itself is not
// caught here and reaches the caller as RespError.
std::shared_ptr<const RedisCommandFlags> read_command_flags(RespConnection& conn, Clock::time_point deadline) {
  RespReply r = conn.call({"COMMAND"}, deadline);
  if (r.type != RespReply::Type::Array || r.elements.empty()) return nullptr;
  auto out = std::make_shared<RedisCommandFlags>();
  // Stored names are lower case, so classify_redis_command has to lower its key before it looks
  // one up.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  // A lambda cannot name itself, so it receives itself as an argument in order to descend into
  // nested subcommands.
  auto add = [&](const RespReply& entry, auto& self) -> void {
    // An entry without a name and a flag list is skipped, and the rest of the reply is still used.
    if (entry.type != RespReply::Type::Array || entry.elements.size() < 3 || !entry.elements[0].is_text()) return;
    RedisCommandFlags::Flags f;
    for (const auto& flag : entry.elements[2].elements) {
      if (!flag.is_text()) continue;
      f.readonly = f.readonly || flag.text == "readonly";
      f.write = f.write || flag.text == "write";
    }
    out->commands[lower(entry.elements[0].text)] = f;
    // Servers that describe subcommands put them in the tenth element, each shaped like a command
    // and named with its parent, as in "config|get". Older servers send shorter entries, and this
    // step is then skipped.
    if (entry.elements.size() >= 10) {
      for (const auto& sub : entry.elements[9].elements) self(sub, self);
    }
  };
  for (const auto& entry : r.elements) add(entry, add);
  return out;
}

// Sources are tried from the most to the least exact: the server's flags, the subcommand table,
// the scan of SORT's options, then the table of command words. Flags may be null. A line without
// words is unknown, and so is a word that no source has.
StatementClassification classify_redis_command(std::string_view line, const RedisCommandFlags* flags) {
  const auto words = tokenize_redis_command(line);
  if (words.empty()) return kUnknown;
  const std::string name = upper_command_word(words[0]);
  // SORT is flagged write for its STORE form; the table tells the two apart.
  if (flags && name != "SORT") {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      return s;
    };
    std::string key = lower(name);
    // Commands with subcommands are looked up by both words, so "CONFIG GET maxmemory" becomes
    // "config|get". Without a second word the key ends in a bare "|", which keeps the flags of the
    // container command from answering for a subcommand that was not given.
    if (subcommand_table().count(name) || key == "xinfo" || key == "object" || key == "command" ||
        key == "pubsub" || key == "function" || key == "script") {
      key += words.size() >= 2 ? "|" + lower(upper_command_word(words[1])) : std::string("|");
    }
    if (auto it = flags->commands.find(key); it != flags->commands.end()) {
      // Write is tested before readonly, so an entry with both flags counts as a write. An entry
      // with neither, or no entry, falls through to the tables.
      if (it->second.write) return kWrite;
      if (it->second.readonly) return kRead;
    }
  }
  if (auto sub = subcommand_table().find(name); sub != subcommand_table().end()) {
    // A container command alone, such as a bare CONFIG, does not say what it would do.
    if (words.size() < 2) return kUnknown;
    const std::string second = upper_command_word(words[1]);
    // ACL LOG is in the read set, yet its RESET form clears the log, so the third word decides
    // before the set is asked.
    if (name == "ACL" && second == "LOG") {
      return words.size() >= 3 && upper_command_word(words[2]) == "RESET" ? kWrite : kRead;
    }
    return sub->second.count(second) ? kRead : kWrite;
  }
  if (name == "SORT") {
    // The scan starts after the key, so a key that is itself called "store" does not turn the
    // command into a write: "SORT store" reads, "SORT k STORE d" writes.
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (iequals_ascii(words[i], "STORE")) return kWrite;
    }
    return kRead;
  }
  auto it = command_table().find(name);
  return it == command_table().end() ? kUnknown : it->second;
}

AutoLimitDecision classify_redis_for_auto_limit(std::string_view line) {
  const auto words = tokenize_redis_command(line);
  // An empty line has nothing to cut, so it is reported as already limited.
  if (words.empty()) return AutoLimitDecision::AlreadyLimited;
  const std::string name = upper_command_word(words[0]);
  if (name == "LRANGE" || name == "ZRANGE" || name == "ZREVRANGE") {
    // Only a range command that covers the whole collection may be given a limit. One with bounds
    // of its own keeps what the user typed.
    return is_full_range_command(line) ? AutoLimitDecision::MayLimit : AutoLimitDecision::AlreadyLimited;
  }
  // Listings: their rows are cut at the limit as they are read. Random
  // members (a negative count repeats without end), set algebra and sorts
  // are as long as the server makes them.
  static const std::unordered_set<std::string_view> listing{
      "KEYS",        "MGET",        "SCAN",        "HKEYS",         "HVALS",            "HSCAN",
      "SSCAN",       "ZSCAN",       "XRANGE",      "HGETALL",       "SMEMBERS",         "XREVRANGE",
      "SRANDMEMBER", "HRANDFIELD",  "ZRANDMEMBER", "SUNION",        "SINTER",           "SDIFF",
      "ZUNION",      "ZINTER",      "ZDIFF",       "SORT",          "SORT_RO",          "ZRANGEBYSCORE",
      "ZREVRANGEBYSCORE", "ZRANGEBYLEX", "ZREVRANGEBYLEX"};
  // Works from the command word alone and does not ask the server's flags, so the answer is the
  // same with or without a connection. Words outside the set, writes and unknown ones included,
  // are left as they are.
  return listing.count(name) ? AutoLimitDecision::NotAQuery : AutoLimitDecision::AlreadyLimited;
}

}  // namespace korvanest::providers::database::redis
