// Key, member and list edits, key creation and the read-only refusal,
// each checked from the outside with redis-cli.
#include <gtest/gtest.h>

#include "browser_test_support.hpp"

namespace korvanest::testing::redis {
namespace {

// Builds the arguments most key commands share. Entries of `more` are written last, so they would
// replace a common one of the same name; a null `more` has no items and adds nothing.
json on(const std::string& key, json more = json::object(), const std::string& connection = "r") {
  json a = {{"connectionId", connection}, {"database", "0"}, {"key", key}};
  for (auto& [k, v] : more.items()) a[k] = v;
  return a;
}

// A malformed argument is rejected with a plain string, whereas failures of the operation itself
// are checked through `code_of` and `message_of`. The string test comes first because `get` throws
// on another type.
bool is_argument_error(const json& rejection, const std::string& argument) {
  return rejection.is_string() && rejection.get<std::string>().rfind("invalid args `" + argument + "`", 0) == 0;
}

TEST(RedisBrowserKeys, DeleteRenameAndExpiry) {
  BrowserApp b;
  const std::string a = unique("a"), other = unique("other"), fresh = unique("fresh"), gone = unique("gone");
  cli(0, {"SET", a, "A"});
  cli(0, {"SET", other, "O"});

  // Deleting a key that does not exist is a success with a null result, not an error.
  EXPECT_TRUE(b.ok("redis_delete_key", on(gone)).is_null());

  // Plain RENAME would overwrite the target. Here an existing target is refused, and the two reads
  // below show that both keys kept their values.
  json taken = b.rejected("redis_rename_key", {{"connectionId", "r"}, {"database", "0"}, {"oldKey", a}, {"newKey", other}});
  EXPECT_EQ(code_of(taken), "CONN_013");
  EXPECT_EQ(message_of(taken), "Redis key '" + other + "' already exists");
  EXPECT_EQ(cli(0, {"GET", a}), "A");
  EXPECT_EQ(cli(0, {"GET", other}), "O");

  // A missing source is reported by the server itself, so the code is the general one and the
  // message carries the server's text after a fixed prefix.
  json missing = b.rejected("redis_rename_key", {{"connectionId", "r"}, {"database", "0"}, {"oldKey", gone}, {"newKey", fresh}});
  EXPECT_EQ(code_of(missing), "QUERY_001");
  EXPECT_EQ(message_of(missing).rfind("Redis command failed: ", 0), 0u);

  b.ok("redis_rename_key", {{"connectionId", "r"}, {"database", "0"}, {"oldKey", a}, {"newKey", fresh}});
  EXPECT_EQ(cli(0, {"EXISTS", a}), "0");
  EXPECT_EQ(cli(0, {"GET", fresh}), "A");

  b.ok("redis_set_ttl", on(fresh, {{"ttlSeconds", 90}}));
  const int ttl = std::stoi(cli(0, {"TTL", fresh}));
  // A range, since time passes between setting the expiry and reading it: up to ten seconds may go
  // by before this fails.
  EXPECT_GT(ttl, 80);
  EXPECT_LE(ttl, 90);
  // A null `ttlSeconds` and a missing one both remove the expiry. The 30 seconds set in between
  // give the second form something to remove; TTL answers -1 for a key without expiry.
  b.ok("redis_set_ttl", on(fresh, {{"ttlSeconds", nullptr}}));
  EXPECT_EQ(cli(0, {"TTL", fresh}), "-1");
  b.ok("redis_set_ttl", on(fresh, {{"ttlSeconds", 30}}));
  b.ok("redis_set_ttl", on(fresh));
  EXPECT_EQ(cli(0, {"TTL", fresh}), "-1");
  EXPECT_TRUE(b.ok("redis_set_ttl", on(gone, {{"ttlSeconds", 5}})).is_null());
  // A negative number, a fraction and a number in quotes are refused as arguments, and the check
  // after the loop shows the key still without expiry.
  for (json bad : {json(-5), json(1.5), json("5")}) {
    EXPECT_TRUE(is_argument_error(b.rejected("redis_set_ttl", on(fresh, {{"ttlSeconds", bad}})), "ttlSeconds"));
  }
  EXPECT_EQ(cli(0, {"TTL", fresh}), "-1");
}

TEST(RedisBrowserKeys, FlushEmptiesOnlyTheNamedDatabase) {
  // Flushing wipes a whole database, so it runs on a server of its own and not on the one shared
  // with other tests.
  OwnServer own;
  BrowserApp b;
  b.add_connection("own", own.url(), false, "redis");
  cli_port(own.port(), {"SET", "kept", "0"}, 0);
  cli_port(own.port(), {"SET", "flushed", "1"}, 1);
  // Database 1 is emptied and the key in database 0 must survive, which shows that the flush does
  // not reach the whole server.
  b.ok("redis_flush_database", {{"connectionId", "own"}, {"database", "db1"}});
  EXPECT_EQ(cli_port(own.port(), {"DBSIZE"}, 1), "0");
  EXPECT_EQ(cli_port(own.port(), {"GET", "kept"}, 0), "0");
}

TEST(RedisBrowserKeys, SetStringKeepsTheExpiryAndNeverReplacesAnotherType) {
  BrowserApp b;
  const std::string cached = unique("cached"), hash = unique("hash");
  cli(0, {"SET", cached, "old", "EX", "500"});
  cli(0, {"HSET", hash, "f", "v"});
  b.ok("redis_set_string", on(cached, {{"value", "new\nline \"quoted\""}}));
  EXPECT_EQ(cli(0, {"GET", cached}), "new\nline \"quoted\"");
  // A plain SET would clear the expiry. The remaining time is still above 400 of the original 500
  // seconds, so it was carried over and not lost.
  EXPECT_GT(std::stoi(cli(0, {"TTL", cached})), 400);
  // The key became a hash behind the view's back: refused, the hash kept.
  auto refused = b.rejected("redis_set_string", on(hash, {{"value", ""}}));
  // The message names the type found on the server, so the user learns what the key has become.
  EXPECT_NE(message_of(refused).find("is now a hash, not a string"), std::string::npos) << refused.dump();
  EXPECT_EQ(cli(0, {"TYPE", hash}), "hash");
  EXPECT_EQ(cli(0, {"HGET", hash, "f"}), "v");
}

TEST(RedisBrowserKeys, StreamEntriesAreAddedAndRemoved) {
  BrowserApp b;
  const std::string stream = unique("stream"), list = unique("list");
  cli(0, {"RPUSH", list, "x"});
  // A field can be sent as a pair or as an object with "field" and "value", and both forms may be
  // mixed in one call.
  json id = b.ok("redis_xadd", on(stream, {{"fields", json::parse(R"([["temp","21"],{"field":"unit","value":"C"}])")}}));
  ASSERT_TRUE(id.is_string());
  // The raw output lists the entry's id and then names and values in turn, one per line, so this
  // checks the returned id and the field order together.
  EXPECT_EQ(cli(0, {"XRANGE", stream, "-", "+"}), id.get<std::string>() + "\ntemp\n21\nunit\nC");

  // An empty list has the right shape, so it passes as an argument and is refused by the operation
  // with its own message, unlike the malformed shapes below.
  json empty = b.rejected("redis_xadd", on(stream, {{"fields", json::array()}}));
  EXPECT_EQ(message_of(empty), "XADD requires at least one field");
  // In turn: a value that is a number, a pair with one item, one with three, a bare string instead
  // of a pair, and an object instead of the list.
  for (const char* bad : {R"([{"field":"temp","value":21}])", R"([["temp"]])", R"([["a","b","c"]])", R"(["temp"])",
                          R"({"field":"a"})"}) {
    EXPECT_TRUE(is_argument_error(b.rejected("redis_xadd", on(stream, {{"fields", json::parse(bad)}})), "fields")) << bad;
  }
  json wrong = b.rejected("redis_xadd", on(list, {{"fields", json::parse(R"([["a","b"]])")}}));
  EXPECT_EQ(message_of(wrong).rfind("Redis command failed: ", 0), 0u);
  EXPECT_EQ(cli(0, {"LRANGE", list, "0", "-1"}), "x");

  // A well-formed id that is not in the stream deletes nothing and succeeds; "abc" is no valid id,
  // so the server itself rejects it.
  EXPECT_TRUE(b.ok("redis_xdel", on(stream, {{"id", "1-1"}})).is_null());
  EXPECT_EQ(message_of(b.rejected("redis_xdel", on(stream, {{"id", "abc"}}))).rfind("Redis command failed: ", 0), 0u);
  b.ok("redis_xdel", on(stream, {{"id", id}}));
  EXPECT_EQ(cli(0, {"XLEN", stream}), "0");
}

TEST(RedisBrowserCreate, EveryKindReadsBackAsSent) {
  BrowserApp b;
  // One row per kind of key: the payload to create it with, and the redis-cli command and output
  // that prove what was stored.
  struct Case {
    const char* kind;
    json payload;
    std::vector<std::string> check;  // redis-cli command after the key
    std::string expected;
  };
  // The hash names "f" twice, and the later value "2" wins. The sorted set is sent with score 2
  // first and comes back by score, 0.5 before 2. The set has a single member because SMEMBERS
  // promises no order.
  const Case cases[] = {
      {"string", {{"kind", "string"}, {"value", ""}}, {"GET"}, ""},
      {"hash", json::parse(R"({"kind":"hash","fields":[["f","1"],{"field":"f","value":"2"},["g","x y"]]})"),
       {"HGETALL"}, "f\n2\ng\nx y"},
      {"list", {{"kind", "list"}, {"values", {"a", "b", "c"}}}, {"LRANGE", "0", "-1"}, "a\nb\nc"},
      {"set", {{"kind", "set"}, {"members", {"m"}}}, {"SMEMBERS"}, "m"},
      {"zset", json::parse(R"({"kind":"zset","entries":[{"score":2,"member":"two"},[0.5,"half"]]})"),
       {"ZRANGE", "0", "-1", "WITHSCORES"}, "half\n0.5\ntwo\n2"},
      {"stream", json::parse(R"({"kind":"stream","fields":[["a","1"]]})"), {"XLEN"}, "1"},
  };
  for (const auto& c : cases) {
    // The blank and the dots in the name check that it reaches the server as one unsplit argument.
    const std::string key = unique(std::string("new-") + c.kind + " with.dots");
    EXPECT_TRUE(b.ok("redis_create_key", on(key, {{"payload", c.payload}})).is_null()) << c.kind;
    // The key goes between the command name and its remaining arguments: {"LRANGE", "0", "-1"}
    // becomes LRANGE key 0 -1.
    std::vector<std::string> argv{c.check[0], key};
    argv.insert(argv.end(), c.check.begin() + 1, c.check.end());
    EXPECT_EQ(cli(0, argv), c.expected) << c.kind;
    EXPECT_EQ(cli(0, {"TTL", key}), "-1") << c.kind;
    // The same payload again is refused, so creation does not overwrite a key even with equal
    // content.
    json again = b.rejected("redis_create_key", on(key, {{"payload", c.payload}}));
    EXPECT_EQ(code_of(again), "CONN_013") << c.kind;
    EXPECT_EQ(message_of(again), "Redis key '" + key + "' already exists");
  }
}

TEST(RedisBrowserCreate, ExpiryAndRefusedPayloads) {
  BrowserApp b;
  const std::string with_ttl = unique("ttl"), hash_ttl = unique("hash-ttl");
  b.ok("redis_create_key", on(with_ttl, {{"ttlSeconds", 60}, {"payload", {{"kind", "string"}, {"value", "v"}}}}));
  EXPECT_GT(std::stoi(cli(0, {"TTL", with_ttl})), 50);
  b.ok("redis_create_key", on(hash_ttl, {{"ttlSeconds", 60}, {"payload", json::parse(R"({"kind":"hash","fields":[["f","v"]]})")}}));
  EXPECT_GT(std::stoi(cli(0, {"TTL", hash_ttl})), 50);
  const std::string zero = unique("zero");
  // Here 0 means no expiry; passed on to the server as an expiry, it would be refused or would
  // remove the key.
  b.ok("redis_create_key", on(zero, {{"ttlSeconds", 0}, {"payload", {{"kind", "string"}, {"value", "v"}}}}));
  EXPECT_EQ(cli(0, {"TTL", zero}), "-1");

  // The refused payloads below share this one key, so a single EXISTS at the end proves that none
  // of them created it.
  const std::string never = unique("never");
  // In turn: a kind in the wrong case, an unknown kind, no kind, a score in quotes, a list value
  // that is not a string, and a hash without its fields.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"kind":"Hash","fields":[["f","v"]]})", "payload"},
      {R"({"kind":"json","value":"v"})", "payload"},
      {R"({"value":"v"})", "payload"},
      {R"({"kind":"zset","entries":[{"score":"2","member":"m"}]})", "payload"},
      {R"({"kind":"list","values":[1]})", "payload"},
      {R"({"kind":"hash"})", "payload"},
  };
  for (const auto& [payload, argument] : refused) {
    EXPECT_TRUE(is_argument_error(b.rejected("redis_create_key", on(never, {{"payload", json::parse(payload)}})), argument))
        << payload;
  }
  EXPECT_TRUE(is_argument_error(
      b.rejected("redis_create_key", on(never, {{"ttlSeconds", -5}, {"payload", {{"kind", "string"}, {"value", "v"}}}})),
      "ttlSeconds"));
  // These payloads are well formed but empty. Redis has no empty collections of these first four
  // kinds, and XADD needs a field, so each kind is refused with a message of its own.
  const std::pair<const char*, const char*> empties[] = {
      {R"({"kind":"hash","fields":[]})", "Hash payload requires at least one field"},
      {R"({"kind":"list","values":[]})", "List payload requires at least one value"},
      {R"({"kind":"set","members":[]})", "Set payload requires at least one member"},
      {R"({"kind":"zset","entries":[]})", "Sorted set payload requires at least one entry"},
      {R"({"kind":"stream","fields":[]})", "Stream payload requires at least one field"},
  };
  for (const auto& [payload, message] : empties) {
    json e = b.rejected("redis_create_key", on(never, {{"payload", json::parse(payload)}}));
    EXPECT_EQ(code_of(e), "QUERY_001");
    EXPECT_EQ(message_of(e), message);
  }
  EXPECT_EQ(cli(0, {"EXISTS", never}), "0");
  // An existing key answers CONN_013 before the payload is judged.
  EXPECT_EQ(code_of(b.rejected("redis_create_key", on(with_ttl, {{"payload", json::parse(R"({"kind":"hash","fields":[]})")}}))),
            "CONN_013");
}

TEST(RedisBrowserCreate, ARefusedExpiryLeavesNoKeyBehind) {
  BrowserApp b;
  // Seconds the server cannot hold as a deadline.
  const std::uint64_t huge = 9223372036854775807ULL;
  // A string can take its expiry within SET, while the commands that create the other kinds take
  // none for the key. Those need a second step, and its failure must not leave a key without
  // expiry.
  for (const char* payload : {R"({"kind":"string","value":"v"})", R"({"kind":"hash","fields":[["f","v"]]})",
                              R"({"kind":"list","values":["a"]})", R"({"kind":"stream","fields":[["f","v"]]})"}) {
    const std::string key = unique("huge-ttl");
    json e = b.rejected("redis_create_key", on(key, {{"ttlSeconds", huge}, {"payload", json::parse(payload)}}));
    EXPECT_EQ(code_of(e), "QUERY_001") << payload;
    EXPECT_EQ(message_of(e).rfind("Redis command failed: ", 0), 0u) << message_of(e);
    EXPECT_EQ(cli(0, {"EXISTS", key}), "0") << payload;
  }
}

TEST(RedisBrowserMembers, HashSetAndSortedSetEdits) {
  BrowserApp b;
  const std::string hash = unique("h"), set = unique("s"), zset = unique("z"), text = unique("t");
  cli(0, {"SET", text, "x"});
  b.ok("redis_hset_field", on(hash, {{"field", "f"}, {"value", "1"}}));
  // The second write replaces the value of the same field; the third stores an empty value, which
  // is a field of length 0 and not a deletion.
  b.ok("redis_hset_field", on(hash, {{"field", "f"}, {"value", "2"}}));
  b.ok("redis_hset_field", on(hash, {{"field", "empty"}, {"value", ""}}));
  EXPECT_EQ(cli(0, {"HGET", hash, "f"}), "2");
  EXPECT_EQ(cli(0, {"HSTRLEN", hash, "empty"}), "0");
  b.ok("redis_hdel_field", on(hash, {{"field", "nothing"}}));
  b.ok("redis_hdel_field", on(hash, {{"field", "f"}}));
  b.ok("redis_hdel_field", on(hash, {{"field", "empty"}}));
  // Redis removes a hash together with its last field, so the key is gone. The field "nothing" was
  // never there, and deleting it succeeded all the same.
  EXPECT_EQ(cli(0, {"EXISTS", hash}), "0");

  b.ok("redis_sadd", on(set, {{"member", "m"}}));
  // Adding a member twice and removing an absent one both succeed, leaving the set with its single
  // member.
  b.ok("redis_sadd", on(set, {{"member", "m"}}));
  b.ok("redis_srem", on(set, {{"member", "absent"}}));
  EXPECT_EQ(cli(0, {"SMEMBERS", set}), "m");
  json wrong = b.rejected("redis_sadd", on(text, {{"member", "m"}}));
  EXPECT_EQ(code_of(wrong), "QUERY_001");
  EXPECT_EQ(message_of(wrong).rfind("Redis command failed: WRONGTYPE", 0), 0u) << message_of(wrong);
  EXPECT_EQ(cli(0, {"GET", text}), "x");

  b.ok("redis_zadd", on(zset, {{"score", 2}, {"member", "m"}}));
  // Adding a member that is already there updates its score, so the set keeps one entry, now at
  // -0.25.
  b.ok("redis_zadd", on(zset, {{"score", -0.25}, {"member", "m"}}));
  EXPECT_EQ(cli(0, {"ZSCORE", zset, "m"}), "-0.25");
  // The score must be a JSON number; the same digits in quotes are refused before the stored score
  // can change.
  EXPECT_TRUE(is_argument_error(b.rejected("redis_zadd", on(zset, {{"score", "2"}, {"member", "m"}})), "score"));
  b.ok("redis_zrem", on(zset, {{"member", "absent"}}));
  // Removing from a key that does not exist succeeds too. After the last member goes, Redis drops
  // the sorted set's key.
  b.ok("redis_zrem", on(unique("no-key"), {{"member", "m"}}));
  b.ok("redis_zrem", on(zset, {{"member", "m"}}));
  EXPECT_EQ(cli(0, {"EXISTS", zset}), "0");
}

TEST(RedisBrowserMembers, AHashFieldIsRenamedWithItsWholeValueAndNeverOntoAnother) {
  BrowserApp b;
  const std::string hash = unique("h"), text = unique("t");
  // Long enough to reveal a rename that copied a shortened preview: the length read back must be
  // the full 10000.
  const std::string big(10000, 'v');
  cli(0, {"HSET", hash, "a", big, "taken", "T", "order \"7\".line", "multi\nline"});
  cli(0, {"SET", text, "x"});
  // The bytes FF FE are not valid UTF-8 and cannot travel as JSON text, so the field is written
  // through the provider directly.
  auto p = raw();
  run(p->hset_field("0", hash, "bytes", std::string("\xff\xfe", 2)));

  b.ok("redis_hrename_field", on(hash, {{"field", "a"}, {"newField", "renamed a"}}));
  EXPECT_EQ(cli(0, {"HEXISTS", hash, "a"}), "0");
  EXPECT_EQ(cli(0, {"HSTRLEN", hash, "renamed a"}), "10000");
  // The quotes, blank and dot in the field name check that names are passed as they are and not
  // parsed.
  b.ok("redis_hrename_field", on(hash, {{"field", "order \"7\".line"}, {"newField", "o.7"}}));
  EXPECT_EQ(cli(0, {"HGET", hash, "o.7"}), "multi\nline");
  // A value that is not UTF-8 moves as its bytes.
  b.ok("redis_hrename_field", on(hash, {{"field", "bytes"}, {"newField", "bytes2"}}));
  EXPECT_EQ(cli(0, {"HSTRLEN", hash, "bytes2"}), "2");

  // A rename that must not happen, with the code and message expected for it.
  struct Refused {
    std::string field, new_field, code, message;
  };
  const Refused refused[] = {
      {"o.7", "taken", "CONN_013", "Hash field 'taken' already exists"},
      {"gone", "fresh", "CONN_013", "Hash field 'gone' no longer exists"},
  };
  // The first case has a target that exists, the second a source that does not. They share a code
  // and differ in the message, and the checks after the loop show that the hash is unchanged.
  for (const auto& c : refused) {
    json e = b.rejected("redis_hrename_field", on(hash, {{"field", c.field}, {"newField", c.new_field}}));
    EXPECT_EQ(code_of(e), c.code) << c.field;
    EXPECT_EQ(message_of(e), c.message);
  }
  EXPECT_EQ(cli(0, {"HGET", hash, "taken"}), "T");
  EXPECT_EQ(cli(0, {"HGET", hash, "o.7"}), "multi\nline");
  EXPECT_EQ(cli(0, {"HEXISTS", hash, "fresh"}), "0");
  // The four fields left are "renamed a", "taken", "o.7" and "bytes2": each rename replaced a name
  // and added none.
  EXPECT_EQ(cli(0, {"HLEN", hash}), "4");

  json wrong = b.rejected("redis_hrename_field", on(text, {{"field", "a"}, {"newField", "b"}}));
  EXPECT_EQ(code_of(wrong), "QUERY_001");
  EXPECT_EQ(message_of(wrong).rfind("Redis command failed: WRONGTYPE", 0), 0u) << message_of(wrong);
  EXPECT_EQ(cli(0, {"GET", text}), "x");
}

TEST(RedisBrowserLists, ElementEditsAndPops) {
  BrowserApp b;
  const std::string list = unique("l"), text = unique("t"), missing = unique("missing");
  cli(0, {"SET", text, "x"});
  // The pushes give b, then b c, then a b c. Index -1 counts from the end and turns c into C, and
  // index 0 turns a into A.
  b.ok("redis_lpush", on(list, {{"value", "b"}}));
  b.ok("redis_rpush", on(list, {{"value", "c"}}));
  b.ok("redis_lpush", on(list, {{"value", "a"}}));
  b.ok("redis_lset_at", on(list, {{"index", -1}, {"value", "C"}}));
  b.ok("redis_lset_at", on(list, {{"index", 0}, {"value", "A"}}));
  EXPECT_EQ(cli(0, {"LRANGE", list, "0", "-1"}), "A\nb\nC");
  // A fraction, a number in quotes, and 2^63, one more than a signed 64-bit index can hold.
  for (json bad : {json(1.5), json("1"), json(9223372036854775808ULL)}) {
    EXPECT_TRUE(is_argument_error(b.rejected("redis_lset_at", on(list, {{"index", bad}, {"value", "v"}})), "index"));
  }
  // From here the arguments are well formed and the server refuses: an index past the end, a list
  // that does not exist, and a push onto a string.
  EXPECT_EQ(message_of(b.rejected("redis_lset_at", on(list, {{"index", 9}, {"value", "v"}}))).rfind("Redis command failed: ", 0), 0u);
  EXPECT_EQ(message_of(b.rejected("redis_lset_at", on(missing, {{"index", 0}, {"value", "v"}}))).rfind("Redis command failed: ", 0), 0u);
  EXPECT_EQ(message_of(b.rejected("redis_rpush", on(text, {{"value", "v"}}))).rfind("Redis command failed: ", 0), 0u);
  EXPECT_EQ(cli(0, {"GET", text}), "x");
  b.ok("redis_lpop", on(list));
  b.ok("redis_rpop", on(list));
  EXPECT_EQ(cli(0, {"LRANGE", list, "0", "-1"}), "b");
  // Popping from a missing list is no error; like the pops above, it gives the caller no element.
  EXPECT_TRUE(b.ok("redis_lpop", on(missing)).is_null());
}

TEST(RedisBrowserLists, APopOfBytesThatAreNotUtf8SucceedsAndRemovesOneElement) {
  BrowserApp b;
  const std::string list = unique("binary-list");
  auto p = raw();
  // Filled through the provider, as the bytes are not valid UTF-8. The list is "keep", FF FE, 80,
  // so the right pop takes the 80 and leaves two.
  run(p->rpush("0", list, "keep"));
  run(p->rpush("0", list, std::string("\xff\xfe", 2)));
  run(p->rpush("0", list, std::string("\x80", 1)));
  EXPECT_TRUE(b.ok("redis_rpop", on(list)).is_null());
  EXPECT_EQ(cli(0, {"LLEN", list}), "2");
  run(p->lpush("0", list, std::string("\xc3", 1)));
  // The C3 pushed on the left makes three elements and this pop removes it again. Two remain with
  // "keep" in front, so one element went and not more, although its bytes are not valid text.
  EXPECT_TRUE(b.ok("redis_lpop", on(list)).is_null());
  EXPECT_EQ(cli(0, {"LLEN", list}), "2");
  EXPECT_EQ(cli(0, {"LINDEX", list, "0"}), "keep");
}

TEST(RedisBrowserReadOnly, EveryWriteIsRefusedAndTheDataStays) {
  BrowserApp b;
  const std::string key = unique("ro"), list = unique("ro-list"), stream = unique("ro-stream");
  cli(0, {"SET", key, "v"});
  cli(0, {"RPUSH", list, "a"});
  // A real entry id is used, so that the deletion below would change the stream if it were let
  // through.
  const std::string stream_id = cli(0, {"XADD", stream, "*", "f", "v"});
  // Several entries do not fit their key, such as removing a hash field from a string. They must
  // still answer with the read-only code, so the refusal comes before the server could complain
  // about the type.
  const std::pair<const char*, json> writes[] = {
      {"redis_delete_key", on(key, {}, "ro")},
      {"redis_rename_key", {{"connectionId", "ro"}, {"database", "0"}, {"oldKey", key}, {"newKey", key + "2"}}},
      {"redis_set_ttl", on(key, {{"ttlSeconds", 1}}, "ro")},
      {"redis_flush_database", {{"connectionId", "ro"}, {"database", "0"}}},
      {"redis_set_string", on(key, {{"value", "changed"}}, "ro")},
      {"redis_xadd", on(stream, {{"fields", json::parse(R"([["a","b"]])")}}, "ro")},
      {"redis_xdel", on(stream, {{"id", stream_id}}, "ro")},
      {"redis_create_key", on(key + "new", {{"payload", {{"kind", "string"}, {"value", "v"}}}}, "ro")},
      {"redis_hset_field", on(key + "h", {{"field", "f"}, {"value", "v"}}, "ro")},
      {"redis_hdel_field", on(key, {{"field", "f"}}, "ro")},
      {"redis_hrename_field", on(key, {{"field", "f"}, {"newField", "g"}}, "ro")},
      {"redis_sadd", on(key + "s", {{"member", "m"}}, "ro")},
      {"redis_srem", on(key, {{"member", "m"}}, "ro")},
      {"redis_zadd", on(key + "z", {{"score", 1}, {"member", "m"}}, "ro")},
      {"redis_zrem", on(key, {{"member", "m"}}, "ro")},
      {"redis_lset_at", on(list, {{"index", 0}, {"value", "b"}}, "ro")},
      {"redis_lpush", on(list, {{"value", "b"}}, "ro")},
      {"redis_rpush", on(list, {{"value", "b"}}, "ro")},
      {"redis_lpop", on(list, {}, "ro")},
      {"redis_rpop", on(list, {}, "ro")},
      {"redis_publish", {{"connectionId", "ro"}, {"channel", unique("ch")}, {"message", "m"}}},
  };
  for (const auto& [command, args] : writes) {
    EXPECT_EQ(code_of(b.rejected(command, args)), "QUERY_010") << command;
  }
  // The data is read back through redis-cli, apart from the connection under test: value, expiry,
  // list and stream are as they were.
  EXPECT_EQ(cli(0, {"GET", key}), "v");
  EXPECT_EQ(cli(0, {"TTL", key}), "-1");
  EXPECT_EQ(cli(0, {"LRANGE", list, "0", "-1"}), "a");
  EXPECT_EQ(cli(0, {"XLEN", stream}), "1");
  // EXISTS with several keys answers how many of them exist, so "0" shows that neither the
  // creating commands nor the rename left a key.
  EXPECT_EQ(cli(0, {"EXISTS", key + "new", key + "h", key + "s", key + "z", key + "2"}), "0");
  // Reads still work.
  b.ok("redis_lrange_paged", on(list, {{"count", 10}}, "ro"));
}

}  // namespace
}  // namespace korvanest::testing::redis
