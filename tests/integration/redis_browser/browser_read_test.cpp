// The paged reads: key scans and the content pages of every key type, the
// road they share (database names, other engines, cancel, a lost server).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "browser_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"

namespace korvanest::testing::redis {
namespace {

// One step of a listing. A null cursor starts from the beginning; the call must succeed, so
// refusals are tested with b.rejected instead.
json scan(BrowserApp& b, const std::string& pattern, json cursor = nullptr, std::uint64_t count = 1000,
          const std::string& database = "0") {
  return b.ok("redis_scan_keys_paged",
              {{"connectionId", "r"}, {"database", database}, {"pattern", pattern}, {"cursor", cursor}, {"count", count}});
}

// Every key a full listing gives, following the cursors.
std::vector<json> scan_all(BrowserApp& b, const std::string& pattern, std::uint64_t count = 1000) {
  // Repeats are kept, so a size check on the result also notices a key that was listed twice.
  std::vector<json> items;
  json cursor = nullptr;
  // The bound ends the loop even if the cursor should not become null.
  for (int step = 0; step < 10000; ++step) {
    json page = scan(b, pattern, cursor, count);
    for (auto& item : page["items"]) items.push_back(item);
    cursor = page["nextCursor"];
    // The null cursor alone means the end; an empty page does not.
    if (cursor.is_null()) break;
  }
  return items;
}

// The content reads take the same arguments, so one helper serves them all and only the command
// name changes.
json read_page(BrowserApp& b, const std::string& command, const std::string& key, json cursor, std::uint64_t count,
               const std::string& connection = "r") {
  return b.ok(command, {{"connectionId", connection}, {"database", "0"}, {"key", key}, {"cursor", cursor},
                        {"count", count}});
}

TEST(RedisBrowserScan, ListsTypesAndExpiriesAndEndsTheScan) {
  BrowserApp b;
  const std::string base = unique("scan:");
  const std::string a = base + "a", k = base + "b";
  cli(0, {"SET", a, "1"});
  cli(0, {"SET", k, "2", "EX", "100"});
  auto items = scan_all(b, base + "*");
  ASSERT_EQ(items.size(), 2u);
  for (auto& item : items) {
    EXPECT_EQ(item["keyType"], "string");
    EXPECT_FALSE(item.contains("lossy"));
    // A key without an expiry has null here, not a negative number as in Redis's own TTL reply.
    if (item["name"] == a) EXPECT_TRUE(item["ttlSeconds"].is_null());
    else {
      ASSERT_EQ(item["name"], k);
      // A range, since part of the 100 seconds may have passed by the time of the scan.
      EXPECT_GE(item["ttlSeconds"].get<std::int64_t>(), 0);
      EXPECT_LE(item["ttlSeconds"].get<std::int64_t>(), 100);
    }
  }
  json page = scan(b, base + "*", nullptr, 100000);
  // Compares the text of the reply, so it also fixes items as its first field.
  EXPECT_EQ(page.dump().find("{\"items\":"), 0u);
  // A key scan gives no total, unlike the content pages, which do.
  EXPECT_TRUE(page["total"].is_null());
}

TEST(RedisBrowserScan, FilteredStepsMayBeEmptyAndTheCursorContinues) {
  OwnServer own;  // a database of known size keeps the one-key steps few
  BrowserApp b;
  b.add_connection("own", own.url(), false, "redis");
  std::vector<std::string> argv{"MSET"};
  // One MSET writes all 300 pairs; with the needle the database holds 301 keys, of which one
  // matches.
  for (int i = 0; i < 300; ++i) argv.insert(argv.end(), {"hay" + std::to_string(i), "x"});
  cli_port(own.port(), argv);
  cli_port(own.port(), {"SET", "needle", "x"});
  // Count 0 asks for steps of one: many are empty, none loses the key.
  std::set<std::string> seen;
  json cursor = nullptr;
  int empty_with_cursor = 0;
  for (int step = 0; step < 10000; ++step) {
    json page = b.ok("redis_scan_keys_paged", {{"connectionId", "own"}, {"database", "0"}, {"pattern", "needle"},
                                               {"cursor", cursor}, {"count", 0}});
    // A set, because SCAN may return the same key more than once.
    for (auto& item : page["items"]) seen.insert(item["name"].get<std::string>());
    cursor = page["nextCursor"];
    if (cursor.is_null()) break;
    // Reached only when the cursor is not null, so an empty final page is not counted.
    if (page["items"].empty()) ++empty_with_cursor;
  }
  EXPECT_EQ(seen, std::set<std::string>{"needle"});
  // Without at least one empty page in mid-scan the test would not have met the case it is about.
  EXPECT_GT(empty_with_cursor, 0);
}

TEST(RedisBrowserScan, KeyNamesThatAreNotUtf8AreListedAndMarked) {
  BrowserApp b;
  const std::string base = unique("bin");
  // Neither byte can occur in valid UTF-8.
  const std::string name = base + "\xff\xfe";
  auto p = raw();
  run(p->set_string("0", name, "v"));
  auto items = scan_all(b, base + "*");
  ASSERT_EQ(items.size(), 1u);
  // Each unreadable byte becomes its own replacement character U+FFFD: two bytes in, two
  // characters out.
  EXPECT_EQ(items[0]["name"], base + "\xEF\xBF\xBD\xEF\xBF\xBD");
  // The flag tells the page that the name it shows is not the key's real name.
  EXPECT_EQ(items[0]["lossy"], true);
  EXPECT_EQ(items[0]["keyType"], "string");
}

TEST(RedisBrowserRoad, DatabaseNamesAreReadOrRefusedWithTheTextAsSent) {
  BrowserApp b;
  const std::string key = unique("in-db2");
  cli(2, {"SET", key, "x"});
  // Three spellings of the same database. The key was set in database 2, so finding it shows which
  // one was read.
  for (std::string db : {"2", "db2", "+2"}) {
    // The cursor is left out here, which is accepted like null.
    json page = b.ok("redis_scan_keys_paged",
                     {{"connectionId", "r"}, {"database", db}, {"pattern", key}, {"count", 100000}});
    EXPECT_EQ(page["items"].size(), 1u) << db;
  }
  // The prefix is case-sensitive and needs a number after it; a sign is accepted only as a plus,
  // and a trailing space is not trimmed.
  for (std::string db : {"DB2", "db", "x2", "-1", "", "2 "}) {
    json e = b.rejected("redis_scan_keys_paged",
                        {{"connectionId", "r"}, {"database", db}, {"pattern", "*"}, {"count", 10}});
    EXPECT_EQ(code_of(e), "QUERY_001") << db;
    EXPECT_EQ(message_of(e), "Invalid Redis database name: " + db);
    // Edits go through the same check of the name as reads.
    json edit = b.rejected("redis_delete_key", {{"connectionId", "r"}, {"database", db}, {"key", key}});
    EXPECT_EQ(message_of(edit), "Invalid Redis database name: " + db);
  }
  // The refused deletes must not have fallen back to database 2, for instance by reading "2 " as
  // 2.
  EXPECT_EQ(cli(2, {"EXISTS", key}), "1");
}

TEST(RedisBrowserRoad, ArgumentsOfTheWrongKindAreRefusedBeforeAnythingRuns) {
  BrowserApp b;
  struct Case {
    const char* what;
    json args;
    const char* argument;
  };
  // A valid set of arguments. Each case below changes or removes just one of them, so the refusal
  // can only be due to that one.
  const json base = {{"connectionId", "r"}, {"database", "0"}, {"pattern", "*"}, {"count", 10}};
  auto with = [&](const char* key, json value) {
    json a = base;
    a[key] = std::move(value);
    return a;
  };
  json no_count = base;
  no_count.erase("count");
  // A cursor is an unsigned 64-bit number sent as text: 18446744073709551616 is one more than the
  // largest value, and a plain 5 is refused for being a number and not text.
  const Case cases[] = {
      {"cursor of letters", with("cursor", "abc"), "cursor"},
      {"negative cursor", with("cursor", "-1"), "cursor"},
      {"empty cursor", with("cursor", ""), "cursor"},
      {"cursor of 2^64", with("cursor", "18446744073709551616"), "cursor"},
      {"cursor with a space", with("cursor", " 1"), "cursor"},
      {"cursor as a number", with("cursor", 5), "cursor"},
      {"fractional count", with("count", 20.5), "count"},
      {"negative count", with("count", -1), "count"},
      {"count as text", with("count", "20"), "count"},
      {"missing count", no_count, "count"},
  };
  for (const auto& c : cases) {
    json e = b.rejected("redis_scan_keys_paged", c.args);
    // These refusals are a bare string, not an error with a code as in the other tests.
    ASSERT_TRUE(e.is_string()) << c.what << ": " << e.dump();
    // The text must name the argument at fault, so a case refused for another reason fails.
    EXPECT_EQ(e.get<std::string>().rfind(std::string("invalid args `") + c.argument + "`", 0), 0u) << c.what;
  }
  // Content reads share the cursor rule; a plus sign is accepted.
  const std::string list = unique("list");
  cli(0, {"RPUSH", list, "a", "b", "c"});
  EXPECT_TRUE(b.rejected("redis_lrange_paged", {{"connectionId", "r"}, {"database", "0"}, {"key", list},
                                                {"cursor", "x"}, {"count", 2}})
                  .is_string());
  // "+2" is read as 2. Of the three elements only index 2 is left, so one item comes back although
  // two were asked for.
  json page = read_page(b, "redis_lrange_paged", list, "+2", 2);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["index"], 2);
}

TEST(RedisBrowserRoad, OtherEnginesAreRefusedWithTheOperationWordAndNothingIsSent) {
  BrowserApp b;
  const json id = {{"connectionId", "lite"}, {"database", "0"}};
  // Adds an operation's own arguments to the connection and database they share.
  auto args = [&](json more) {
    json a = id;
    for (auto& [k, v] : more.items()) a[k] = v;
    return a;
  };
  // The arguments are complete for each operation, so that the engine is the reason for the
  // refusal and not a missing argument.
  const std::pair<const char*, json> cases[] = {
      {"scan_keys_paged", args({{"pattern", "*"}, {"count", 1}})},
      {"hscan_paged", args({{"key", "k"}, {"count", 1}})},
      {"sscan_paged", args({{"key", "k"}, {"count", 1}})},
      {"lrange_paged", args({{"key", "k"}, {"count", 1}})},
      {"zrange_paged", args({{"key", "k"}, {"count", 1}})},
      {"xrevrange_paged", args({{"key", "k"}, {"count", 1}})},
      {"delete_key", args({{"key", "k"}})},
      {"rename_key", args({{"oldKey", "k"}, {"newKey", "n"}})},
      {"set_ttl", args({{"key", "k"}, {"ttlSeconds", 5}})},
      {"flush_database", args(json::object())},
      {"set_string", args({{"key", "k"}, {"value", "v"}})},
      {"xadd", args({{"key", "k"}, {"fields", json::parse(R"([["a","b"]])")}})},
      {"xdel", args({{"key", "k"}, {"id", "1-1"}})},
      {"create_key", args({{"key", "k"}, {"payload", {{"kind", "string"}, {"value", "v"}}}})},
      {"hset_field", args({{"key", "k"}, {"field", "f"}, {"value", "v"}})},
      {"hdel_field", args({{"key", "k"}, {"field", "f"}})},
      {"sadd", args({{"key", "k"}, {"member", "m"}})},
      {"srem", args({{"key", "k"}, {"member", "m"}})},
      {"zadd", args({{"key", "k"}, {"score", 1}, {"member", "m"}})},
      {"zrem", args({{"key", "k"}, {"member", "m"}})},
      {"lset_at", args({{"key", "k"}, {"index", 0}, {"value", "v"}})},
      {"lpush", args({{"key", "k"}, {"value", "v"}})},
      {"rpush", args({{"key", "k"}, {"value", "v"}})},
      {"lpop", args({{"key", "k"}})},
      {"rpop", args({{"key", "k"}})},
  };
  // The same word forms the command name after "redis_" and opens the message.
  for (const auto& [op, a] : cases) {
    json e = b.rejected(std::string("redis_") + op, a);
    EXPECT_EQ(code_of(e), "SCHEMA_011") << op;
    EXPECT_EQ(message_of(e), std::string(op) + " is only available for Redis connections");
  }
  // Publish and subscribe take no database, so they stand outside the table; the message for
  // subscribe says "pub/sub" and not the command's word.
  json pub = b.rejected("redis_publish", {{"connectionId", "lite"}, {"channel", "c"}, {"message", "m"}});
  EXPECT_EQ(message_of(pub), "publish is only available for Redis connections");
  json sub = b.rejected("redis_subscribe", {{"connectionId", "lite"}, {"channels", {"c"}}, {"patterns", json::array()}});
  EXPECT_EQ(message_of(sub), "pub/sub is only available for Redis connections");
  // An unknown connection has to fail in another way than one of the wrong engine.
  json missing = b.rejected("redis_delete_key", {{"connectionId", "nobody"}, {"database", "0"}, {"key", "k"}});
  EXPECT_NE(code_of(missing), "SCHEMA_011");
}

// ------------------------------------------------------------ content pages

TEST(RedisBrowserPages, ListOfFiveReadTwoAtATime) {
  BrowserApp b;
  const std::string key = unique("five");
  cli(0, {"RPUSH", key, "e0", "e1", "e2", "e3", "e4"});
  json first = read_page(b, "redis_lrange_paged", key, nullptr, 2);
  // The next cursor is the index to go on from, as text: 0 plus the 2 items read gives "2". The
  // total is the length of the list, not of the page.
  EXPECT_EQ(first.dump(), R"({"items":[{"index":0,"value":"e0"},{"index":1,"value":"e1"}],"nextCursor":"2","total":5})");
  // A cursor can be used without the pages before it. From index 4 one element is left, so the
  // page is short and the cursor null.
  json last = read_page(b, "redis_lrange_paged", key, "4", 2);
  EXPECT_EQ(last.dump(), R"({"items":[{"index":4,"value":"e4"}],"nextCursor":null,"total":5})");
}

TEST(RedisBrowserPages, StreamOfFiveReadTwoAtATimeDropsTheRepeatedEntry) {
  BrowserApp b;
  const std::string key = unique("stream");
  // Explicit ids make the order known beforehand and independent of the clock.
  for (int i = 1; i <= 5; ++i) cli(0, {"XADD", key, std::to_string(i) + "-0", "n", std::to_string(i)});
  std::vector<std::string> ids;
  json cursor = nullptr;
  std::vector<std::size_t> sizes;
  for (int step = 0; step < 10; ++step) {
    json page = read_page(b, "redis_xrevrange_paged", key, cursor, 2);
    EXPECT_EQ(page["total"], 5);
    sizes.push_back(page["items"].size());
    for (auto& item : page["items"]) ids.push_back(item["id"].get<std::string>());
    cursor = page["nextCursor"];
    if (cursor.is_null()) break;
  }
  // Newest first, and each id once over the three pages.
  EXPECT_EQ(ids, (std::vector<std::string>{"5-0", "4-0", "3-0", "2-0", "1-0"}));
  // A full second page shows that dropping the repeated entry costs no place: of 5 entries the
  // pages hold 2, 2 and 1.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
}

TEST(RedisBrowserPages, SortedSetScoresAndInfiniteOnesAsNull) {
  BrowserApp b;
  const std::string key = unique("z");
  // JSON has no infinite numbers, so both infinities come back as null; the order of the items
  // still tells them apart, the lowest first.
  cli(0, {"ZADD", key, "-inf", "low", "1.5", "mid", "+inf", "high"});
  json page = read_page(b, "redis_zrange_paged", key, nullptr, 10);
  EXPECT_EQ(page.dump(),
            R"({"items":[{"member":"low","score":null},{"member":"mid","score":1.5},{"member":"high","score":null}],"nextCursor":null,"total":3})");
}

TEST(RedisBrowserPages, MissingKeysAreEmptyAndOtherTypesFailWithTheReadsText) {
  BrowserApp b;
  const std::string missing = unique("missing");
  const std::string text = unique("a-string");
  cli(0, {"SET", text, "x"});
  // The command with the start of its error message, which names the Redis command that failed.
  const std::pair<const char*, const char*> kinds[] = {
      {"redis_hscan_paged", "HSCAN failed: "},     {"redis_sscan_paged", "SSCAN failed: "},
      {"redis_lrange_paged", "LRANGE failed: "},   {"redis_zrange_paged", "ZRANGE failed: "},
      {"redis_xrevrange_paged", "XREVRANGE failed: "},
  };
  for (const auto& [command, prefix] : kinds) {
    // Redis treats a missing key as an empty collection, so the page is empty and finished, not an
    // error.
    json page = read_page(b, command, missing, nullptr, 10);
    EXPECT_EQ(page.dump(), R"({"items":[],"nextCursor":null,"total":0})") << command;
    json e = b.rejected(command, {{"connectionId", "r"}, {"database", "0"}, {"key", text}, {"count", 10}});
    EXPECT_EQ(code_of(e), "QUERY_001");
    EXPECT_EQ(message_of(e).rfind(prefix, 0), 0u) << message_of(e);
    // The server's own error text is kept after the prefix.
    EXPECT_NE(message_of(e).find("WRONGTYPE"), std::string::npos);
  }
}

TEST(RedisBrowserPages, LongAndUnreadableValuesAreMarkedWithTheirFullSize) {
  BrowserApp b;
  const std::string hash = unique("h"), list = unique("l"), set = unique("s"), zset = unique("z"),
                    stream = unique("x");
  // Values are cut above 8192 bytes: one of 10000 is over the limit, while one of exactly 8192
  // must stay whole and unmarked.
  const std::string long_value(10000, 'v');
  const std::string exact(8192, 'e');
  auto p = raw();
  run(p->hset_field("0", hash, "long", long_value));
  run(p->hset_field("0", hash, "exact", exact));
  // The length is given to take exactly three bytes, the last of them not valid UTF-8.
  run(p->hset_field("0", hash, "bin", std::string("ab\xff", 3)));
  run(p->rpush("0", list, long_value));
  run(p->sadd("0", set, long_value));
  run(p->zadd("0", zset, 1, long_value));
  run(p->xadd("0", stream, {{"f", long_value}}));

  const std::string marker = "\xE2\x80\xA6[truncated, 8192 of 10000 bytes]";
  const std::string cut = std::string(8192, 'v') + marker;
  // Three bytes for the ellipsis character and 32 for the bracketed text. The marker is added
  // after the 8192 bytes kept, so the cut value is longer than the limit.
  ASSERT_EQ(marker.size(), 35u);
  json h = read_page(b, "redis_hscan_paged", hash, nullptr, 10);
  // Fields are told apart by name, since HSCAN promises no order.
  for (auto& item : h["items"]) {
    const std::string field = item["field"];
    if (field == "long") {
      EXPECT_EQ(item["value"], cut);
      // The size is that of the stored value, not of the text sent.
      EXPECT_EQ(item["size"], 10000);
      EXPECT_EQ(item["truncated"], true);
    } else if (field == "exact") {
      EXPECT_EQ(item["value"], exact);
      EXPECT_EQ(item["size"], 8192);
      EXPECT_FALSE(item.contains("truncated"));
    } else {
      EXPECT_EQ(item["value"], "ab\xEF\xBF\xBD");
      // The one bad byte is shown as a character of three bytes, but the size still counts the
      // three stored bytes.
      EXPECT_EQ(item["size"], 3);
      EXPECT_EQ(item["lossy"], true);
    }
  }
  json l = read_page(b, "redis_lrange_paged", list, nullptr, 10);
  EXPECT_EQ(l["items"][0]["value"], cut);
  EXPECT_EQ(l["items"][0]["truncated"], true);
  json s = read_page(b, "redis_sscan_paged", set, nullptr, 10);
  EXPECT_EQ(s["items"][0]["member"], cut);
  EXPECT_EQ(s["items"][0]["truncated"], true);
  json z = read_page(b, "redis_zrange_paged", zset, nullptr, 10);
  EXPECT_EQ(z["items"][0]["truncated"], true);
  json x = read_page(b, "redis_xrevrange_paged", stream, nullptr, 10);
  // A stream entry's value is cut inside its fields object, while the truncated flag stands on the
  // entry.
  EXPECT_EQ(x["items"][0]["fields"]["f"], cut);
  EXPECT_EQ(x["items"][0]["truncated"], true);
}

TEST(RedisBrowserPages, BigHashIsPagedToTheEndWithEveryFieldOnce) {
  BrowserApp b;
  const std::string key = unique("big");
  std::vector<std::string> argv{"HSET", key};
  // HSCAN returns a small hash in its compact encoding all at once, whatever the count; thousands
  // of fields are needed to get real pages.
  for (int i = 0; i < 3000; ++i) {
    argv.push_back("f" + std::to_string(i));
    argv.push_back(std::to_string(i));
  }
  cli(0, argv);
  std::set<std::string> fields;
  json cursor = nullptr;
  int pages = 0;
  for (; pages < 1000; ++pages) {
    json page = read_page(b, "redis_hscan_paged", key, cursor, 100);
    // The total is the size of the whole hash and stays the same on each page.
    EXPECT_EQ(page["total"], 3000);
    for (auto& item : page["items"]) fields.insert(item["field"].get<std::string>());
    cursor = page["nextCursor"];
    if (cursor.is_null()) break;
  }
  // The set swallows repeats, so 3000 distinct names mean that none was missed.
  EXPECT_EQ(fields.size(), 3000u);
  // The last page leaves the loop before the increment, so more than 1 here means at least three
  // pages.
  EXPECT_GT(pages, 1);
}

// ------------------------------------------------- cancel and a lost server

TEST(RedisBrowserRoad, TrackedScanCancelledWhileTheLockIsHeldSendsNoScan) {
  // The server counts its SCAN calls for all clients, so the test needs one that nobody else
  // scans.
  OwnServer own;
  BrowserApp b;
  b.add_connection("own", own.url(), false, "redis");
  // Opens the connection before the count is taken and the lock is held.
  b.ok("redis_scan_keys_paged", {{"connectionId", "own"}, {"database", "0"}, {"pattern", "*"}, {"count", 10}});
  auto scans = [&] {
    std::string stats = cli_port(own.port(), {"INFO", "commandstats"});
    auto at = stats.find("cmdstat_scan:calls=");
    // Redis lists a command in these statistics only once it has been called.
    if (at == std::string::npos) return 0;
    // 19 is the length of "cmdstat_scan:calls="; stoi then stops at the comma after the number.
    return std::stoi(stats.substr(at + 19));
  };
  const int before = scans();
  auto pool = b.services()->pool_manager;
  auto handle = run(pool->get_connection_provider("own"));
  // Exclusive access to the provider, held by the test, makes the scan below wait for its turn.
  auto held = std::make_unique<providers::database::ProviderAccess>(run(handle->exclusive()));
  // Started with invoke, not b.ok, because waiting for the answer here would block while the lock
  // is held. The queryId is what lists the read as active and lets it be cancelled.
  auto pending = b.app.shell.invoke("redis_scan_keys_paged",
                                    json::parse(R"({"connectionId":"own","database":"0","pattern":"*","count":10,"queryId":"q-held"})"));
  // Cancelling before the read is registered would find no such query.
  ASSERT_TRUE(wait_for(
      [&] {
        json active = b.ok("db_queries_list_active", json::object());
        return active.dump().find("q-held") != std::string::npos;
      },
      std::chrono::seconds(10)));
  // The cancel command itself asks the provider for a server-side cancel
  // once the lock is free; the read answers before that.
  auto cancel = b.app.shell.invoke("db_queries_cancel", {{"queryId", "q-held"}});
  // Answers while the test still holds the lock, which shows that a cancelled read does not wait
  // for its turn.
  auto answer = pending.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(code_of(answer.value), "QUERY_002");
  EXPECT_EQ(message_of(answer.value), "Query was cancelled");
  // Must come before cancel.get(), as the cancel command may itself be waiting for this lock.
  held.reset();
  EXPECT_TRUE(cancel.get().ok);
  // The abandoned read gets the lock now and must still send nothing.
  b.ok("redis_lrange_paged", {{"connectionId", "own"}, {"database", "0"}, {"key", "k"}, {"count", 1}});
  // The command in between was a list read, so it adds nothing to the count and any increase would
  // come from the cancelled scan.
  EXPECT_EQ(scans(), before);
  // The finished query must also leave the list of active ones.
  EXPECT_EQ(b.ok("db_queries_list_active", json::object()).dump().find("q-held"), std::string::npos);
}

TEST(RedisBrowserRoad, KilledServerIsConnectionLostAndMarksTheConnection) {
  auto own = std::make_unique<OwnServer>();
  BrowserApp b;
  b.add_connection("own", own->url(), false, "redis");
  // This first read opens the connection, so the kill meets one that is in use.
  b.ok("redis_scan_keys_paged", {{"connectionId", "own"}, {"database", "0"}, {"pattern", "*"}, {"count", 10}});
  own->kill();
  json e = b.rejected("redis_scan_keys_paged",
                      {{"connectionId", "own"}, {"database", "0"}, {"pattern", "*"}, {"count", 10}});
  EXPECT_EQ(code_of(e), "CONN_011");
  // Closed under the read, or refused when a new connection is tried: both
  // say the connection is lost.
  EXPECT_EQ(message_of(e).rfind("Connection lost \xE2\x80\x94 the Redis server ", 0), 0u) << message_of(e);
  // Besides the answer, the failure has to be left in the pool's record of the connection.
  auto record = b.services()->pool_manager->runtime_record("own");
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->error_message.has_value());
  EXPECT_NE(record->error_message->find("Connection lost"), std::string::npos);
}

}  // namespace
}  // namespace korvanest::testing::redis
