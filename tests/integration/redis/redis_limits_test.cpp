// A slow or blocking server, limited logins and server kinds that are not a
// plain data server: one stalled connection leaves the others free, a
// blocking command has a connection of its own that a cancel closes, pure
// reads run on read-only connections, an ACL login without DBSIZE connects,
// 300 databases, a Sentinel and a cluster node say what they are.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>

#include "redis_test_support.hpp"

namespace korvanest::testing::redis {
namespace {

// A wait of zero seconds only polls: it neither blocks nor takes the result out of the future.
bool ready(const std::future<domain::QueryResult>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// User and password go into the URL unescaped, so they must not contain characters with a meaning
// there, such as @ or /.
std::string acl_url(const std::string& user, const std::string& password, int db = 0) {
  const auto& s = server();
  return "redis://" + user + ":" + password + "@" + s.host + ":" + s.port + "/" + std::to_string(db);
}

TEST(RedisLimits, OneStalledServerLeavesEveryOtherConnectionFree) {
  // The stalled server takes commands and never answers GET.
  std::atomic<int> gets{0};
  // The handler holds gets by reference, so gets is declared first and outlives the server. It is
  // atomic because the handler and the test may run on different threads.
  auto stalled_server = std::make_unique<ScriptedServer>([&](const std::vector<std::string>& argv) -> std::string {
    if (argv.at(0) == "GET") {
      ++gets;
      return {};
    }
    if (argv.at(0) == "PING") return "+PONG\r\n";
    if (argv.at(0) == "COMMAND") return "*0\r\n";
    // Any other command gets an error, so connecting must succeed with little more than PING.
    return "-ERR unknown command\r\n";
  });
  auto config = domain::default_connection_config();
  // Long enough that the waiting calls do not end by timeout while the checks below run.
  config.statement_timeout = std::chrono::seconds(60);
  auto stalled = std::make_shared<RedisProvider>(config);
  run(stalled->connect_with_config(stalled_server->url(), config));
  // More waiting calls than the shared blocking pool has threads.
  std::vector<std::future<domain::QueryResult>> waiting;
  for (int i = 0; i < 40; ++i) waiting.push_back(start(stalled->execute_read("GET k", {})));
  // At least one GET must have reached the server, or the checks below would prove nothing about a
  // stall.
  ASSERT_TRUE(wait_for([&] { return gets.load() >= 1; }, std::chrono::seconds(10)));

  // Another connection answers while every stalled call still waits.
  auto other = connect(0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(other->execute_read("PING", {})).rows[0][0], "PONG");
  auto other_work = [] { return 42; };
  // This goes through the shared pool itself: it returns 42 only if the 40 waiting calls have not
  // taken every thread.
  EXPECT_EQ(run(run_blocking(std::move(other_work))), 42);
  for (const auto& f : waiting) EXPECT_FALSE(ready(f));
  EXPECT_EQ(gets.load(), 1);  // the others wait for the lock, not on the wire

  // The stalled server goes away: every call ends, none hangs.
  stalled_server.reset();
  for (auto& f : waiting) {
    // get() on a call that hangs would block the test for good, so the bounded wait comes first
    // and stops the test if it fails.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_THROW(f.get(), AppError);
  }
}

TEST(RedisLimits, ABlockingCommandHasItsOwnConnectionAndACancelClosesIt) {
  // blocked_clients counts the whole server, so the test needs one without other clients that
  // block.
  OwnServer own;
  auto p = std::make_shared<RedisProvider>(domain::default_connection_config());
  run(p->connect(own.url()));
  run(p->execute_write("SET k v", {}));
  // The id given here is the handle cancel_query uses later.
  auto blocked = start(p->execute_write_tracked("q-blpop", "BLPOP nolist 3600", {}));
  // The cancel is only meaningful once the server itself reports the client as blocked, not merely
  // after the call was started.
  ASSERT_TRUE(wait_for([&] { return own.cli({"INFO", "clients"}).find("blocked_clients:1") != std::string::npos; },
                       std::chrono::seconds(10)));
  // The provider's own connection is free: PING and the key browser answer.
  EXPECT_TRUE(run(p->ping()));
  auto page = run(p->scan_keys_paged("0", "*", 0, 100));
  EXPECT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.total, 1u);  // a scan of every key counts against the database's size
  // The scan and the ping were answered while BLPOP was still pending, not after it had ended.
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  run(p->cancel_query("q-blpop"));
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  try {
    blocked.get();
    // Reached only when get() returns normally. ADD_FAILURE records the failure without throwing,
    // so the catch below does not see it.
    ADD_FAILURE() << "the cancelled BLPOP succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
  }
  // The server dropped the client: nothing stays blocked.
  EXPECT_TRUE(wait_for([&] { return own.cli({"INFO", "clients"}).find("blocked_clients:0") != std::string::npos; },
                       std::chrono::seconds(10)));
  // The cancel closed only the blocking command's connection; the provider's main one still works
  // without a reconnect.
  EXPECT_TRUE(run(p->ping()));

  // Read-only connections: XREAD BLOCK and WAIT are reads and block alike.
  auto ro = domain::default_connection_config();
  ro.read_only = true;
  auto r = std::make_shared<RedisProvider>(ro);
  run(r->connect_with_config(own.url(), ro));
  // With $ only entries added from now on count, and nothing writes to this stream, so XREAD waits
  // until cancelled. WAIT 1 likewise waits for a replica to acknowledge.
  auto xread = start(r->execute_read_tracked("q-xread", "XREAD BLOCK 3600000 STREAMS nostream $", {}));
  auto wait = start(r->execute_read_tracked("q-wait", "WAIT 1 3600000", {}));
  // Both must be blocked at the same time, so the two commands cannot be sharing one connection.
  ASSERT_TRUE(wait_for([&] { return own.cli({"INFO", "clients"}).find("blocked_clients:2") != std::string::npos; },
                       std::chrono::seconds(10)));
  EXPECT_EQ(run(r->execute_read("PING", {})).rows[0][0], "PONG");
  run(r->cancel_query("q-xread"));
  run(r->cancel_query("q-wait"));
  // Pointers, because a std::future cannot be copied into the list.
  for (auto* f : {&xread, &wait}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(f->get(), AppError);
  }
  EXPECT_TRUE(wait_for([&] { return own.cli({"INFO", "clients"}).find("blocked_clients:0") != std::string::npos; },
                       std::chrono::seconds(10)));
}

TEST(RedisLimits, ABlockingTimeoutIsCappedAtTheQueryTimeout) {
  OwnServer own;
  auto config = domain::default_connection_config();
  config.statement_timeout = std::chrono::seconds(1);
  auto p = std::make_shared<RedisProvider>(config);
  run(p->connect_with_config(own.url(), config));
  // BLPOP 3600 waits one second (the cap) and answers nil.
  EXPECT_TRUE(run(p->execute_read("BLPOP nolist 3600", {})).rows[0][0].is_null());
  // execute_command, which names its database, must apply the same cap as execute_read; otherwise
  // this would ask the server to wait an hour.
  EXPECT_TRUE(run(p->execute_command("0", "BRPOP nolist 3600", {}, std::nullopt)).rows[0][0].is_null());
}

TEST(RedisLimits, PureReadsRunOnReadOnlyConnections) {
  const std::string k = unique("bits"), z = unique("z"), s1 = unique("s1"), g = unique("geo"), h = unique("h");
  // The data is written through redis-cli, because the connection under test refuses writes.
  cli(3, {"SET", k, "abc"});
  cli(3, {"ZADD", z, "1", "a", "2", "b"});
  cli(3, {"SADD", s1, "a", "b"});
  cli(3, {"HSET", h, "f", "value"});
  cli(3, {"GEOADD", g, "13.361389", "38.115556", "Palermo", "15.087269", "37.502669", "Catania"});
  auto c = domain::default_connection_config();
  c.read_only = true;
  auto p = connect(3, c);
  // Each line must pass twice: classified as read-only, and then really run. SORT_RO needs ALPHA
  // because the members a and b are not numbers.
  for (const std::string& line :
       {"GETBIT " + k + " 1", "BITCOUNT " + k, "BITPOS " + k + " 1", "HSTRLEN " + h + " f", "HRANDFIELD " + h,
        "SMISMEMBER " + s1 + " a x", "ZMSCORE " + z + " a b", "ZRANDMEMBER " + z, "ZLEXCOUNT " + z + " - +",
        "ZDIFF 1 " + z, "ZINTER 1 " + z, "LCS " + k + " " + k, "GEODIST " + g + " Palermo Catania",
        "GEOPOS " + g + " Palermo", "GEOSEARCH " + g + " FROMMEMBER Palermo BYRADIUS 200 km", "SORT_RO " + s1 + " ALPHA",
        "BITFIELD_RO " + k + " GET u8 0", "SUBSTR " + k + " 0 1", "SINTERCARD 1 " + s1}) {
    EXPECT_TRUE(p->classify_statement(line).read_only) << line;
    try {
      run(p->execute_command("3", line, {}, std::nullopt));
    } catch (const AppError& e) {
      // Caught inside the loop, so one refused command is reported by name and the rest are still
      // tried.
      ADD_FAILURE() << line << ": " << e.message();
    }
  }
  // Writes stay refused, also those the old table did not know.
  for (const std::string& line : {"SETBIT " + k + " 1 1", "BITFIELD " + k + " SET u8 0 1", "GEOADD " + g + " 1 1 x"}) {
    EXPECT_FALSE(p->classify_statement(line).read_only) << line;
    EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->execute_command("3", line, {}, std::nullopt); }).code(),
              "QUERY_010")
        << line;
  }
  // Shows the refusal came before the server ran anything: BITFIELD SET u8 0 1 would have replaced
  // the first byte, a, with 0x01.
  EXPECT_EQ(cli(3, {"GET", k}), "abc");
}

TEST(RedisLimits, AnAclLoginWithoutDbsizeConnectsAndRefusalsShowAsThemselves) {
  const auto& s = server();
  ASSERT_FALSE(s.limited_user.empty());
  RedisProvider p(domain::default_connection_config());
  run(p.connect(acl_url(s.limited_user, s.limited_password)));
  EXPECT_TRUE(run(p.ping()));
  // The login's rights cover the first name but not the second, as the refused GET below shows.
  const std::string allowed = "allowed:" + unique("k"), other = unique("outside");
  run(p.set_string("0", allowed, "v"));
  EXPECT_EQ(cli(0, {"GET", allowed}), "v");
  // Written through redis-cli, so the key does exist and a later "does not exist" would be false.
  cli(0, {"SET", other, "secret"});
  auto e = error_of([&]() -> Task<void> { co_await p.execute_read("GET " + other, {}); });
  EXPECT_NE(e.message().find("NOPERM"), std::string::npos) << e.message();
  // The key list names the refusal by its code, never as a type.
  std::optional<std::string> listed;
  std::uint64_t cursor = 0;
  // SCAN lists names even where the login may not read the key, so the key turns up and only its
  // type lookup is refused. A missing next_cursor becomes 0, which ends the loop.
  do {
    auto page = run(p.scan_keys_paged("0", other, cursor, 1000));
    for (const auto& k : page.items) {
      if (k.name == other) listed = k.key_type;
    }
    cursor = page.next_cursor.value_or(0);
  } while (cursor != 0);
  // listed stays empty if the key never appeared, which fails here too.
  EXPECT_EQ(listed, "NOPERM");
  // Both whole-key reads must pass on the refusal instead of reporting the key as missing.
  for (auto view : {error_of([&]() -> Task<void> { co_await p.get_key_value("0", other); }),
                    error_of([&]() -> Task<void> { co_await p.get_table_structure("0", other); })}) {
    EXPECT_NE(view.message().find("NOPERM"), std::string::npos) << view.message();
    EXPECT_EQ(view.message().find("does not exist"), std::string::npos) << view.message();
  }
}

TEST(RedisLimits, EveryDatabaseTheServerHasCanBeChosen) {
  const int last = server().databases - 1;
  // Index 256 must exist, so the server needs at least 257 databases.
  ASSERT_GE(last, 256);
  auto p = connect(0);
  const std::string k = unique("far");
  // 16 is the first index past Redis's default of 16 databases (0 to 15); 255 and 256 lie on
  // either side of what one byte holds.
  for (int db : {16, 255, 256, last}) {
    run(p->switch_database(std::to_string(db)));
    EXPECT_EQ(run(p->current_database()), std::to_string(db));
    run(p->execute_write("SET " + k + " " + std::to_string(db), {}));
    // Read back through redis-cli in that database, so the value proves where the write landed,
    // not just what the provider reports.
    EXPECT_EQ(cli(db, {"GET", k}), std::to_string(db));
  }
  // A number past the end and a name that is no number have different codes, and neither failed
  // switch moves the connection off the last database.
  auto beyond = error_of([&] { return p->switch_database(std::to_string(last + 1)); });
  EXPECT_EQ(beyond.code(), "SCHEMA_004");
  EXPECT_EQ(error_of([&] { return p->switch_database("db-x"); }).code(), "SCHEMA_003");
  EXPECT_EQ(run(p->current_database()), std::to_string(last));
}

// How often the server ran `command` (INFO commandstats).
long command_calls(const OwnServer& own, const std::string& command) {
  const std::string stats = own.cli({"INFO", "commandstats"});
  const std::string mark = "cmdstat_" + command + ":calls=";
  const auto at = stats.find(mark);
  // commandstats lists only commands that have been called, so a missing entry means 0. stol stops
  // at the comma: "cmdstat_dbsize:calls=3,usec=..." gives 3.
  return at == std::string::npos ? 0 : std::stol(stats.substr(at + mark.size()));
}

TEST(RedisLimits, TheKeyCountIsAskedOnTheFirstPageOfAScanOnly) {
  // The counters cover the whole server, so any other client's DBSIZE would upset the differences
  // below.
  OwnServer own;
  std::vector<std::string> mset{"MSET"};
  for (int i = 0; i < 30; ++i) {
    mset.push_back("k" + std::to_string(i));
    mset.push_back("v");
  }
  own.cli(mset);
  auto p = std::make_shared<RedisProvider>(domain::default_connection_config());
  run(p->connect(own.url()));
  // Taken after connecting, so a DBSIZE sent during connect is not counted.
  const long before = command_calls(own, "dbsize");

  auto page = run(p->scan_keys_paged("0", "*", 0, 5));
  EXPECT_EQ(page.total, 30u);
  std::size_t listed = page.items.size();
  int pages = 1;
  while (page.next_cursor) {
    page = run(p->scan_keys_paged("0", "*", *page.next_cursor, 5));
    EXPECT_FALSE(page.total) << "page " << pages;
    listed += page.items.size();
    ++pages;
  }
  // At least, not exactly: SCAN may return a key more than once.
  EXPECT_GE(listed, 30u);
  EXPECT_GT(pages, 2);
  EXPECT_EQ(command_calls(own, "dbsize") - before, 1);
  // A new scan asks again; a narrower pattern has no total to ask for.
  EXPECT_EQ(run(p->scan_keys_paged("0", "*", 0, 5)).total, 30u);
  EXPECT_FALSE(run(p->scan_keys_paged("0", "k1*", 0, 5)).total);
  // One more than before: the new scan of * asked once, and k1* did not ask.
  EXPECT_EQ(command_calls(own, "dbsize") - before, 2);
}

TEST(RedisLimits, ALoginThatMayNotReadTheSettingProbesSelectOncePerConnection) {
  // A single database, both sides of Redis's default 16, and sizes well beyond it, so the probe
  // can neither assume 16 nor stop there.
  for (const std::uint64_t databases : {1u, 4u, 16u, 17u, 40u, 300u}) {
    SCOPED_TRACE(databases);
    std::atomic<int> selects{0};
    ScriptedServer scripted([&](const std::vector<std::string>& argv) -> std::string {
      const std::string& name = argv.at(0);
      if (name == "PING") return "+PONG\r\n";
      if (name == "SELECT") {
        ++selects;
        // Valid indexes lie below the count: with 4 databases SELECT 3 is accepted and SELECT 4 is
        // refused.
        return std::stoull(argv.at(1)) < databases ? "+OK\r\n" : "-ERR DB index is out of range\r\n";
      }
      // Every other command, CONFIG included, is refused, so the answers to SELECT are the only
      // way to learn the count.
      return "-NOPERM this user has no permissions to run the '" + name + "' command\r\n";
    });
    const std::vector<std::string> expected = [&] {
      std::vector<std::string> names;
      for (std::uint64_t i = 0; i < databases; ++i) names.push_back("db" + std::to_string(i));
      return names;
    }();
    RedisProvider p(domain::default_connection_config());
    run(p.connect(scripted.url()));
    // Connecting may send SELECT too, so the probe is measured from here.
    const int at_connect = selects.load();
    EXPECT_EQ(run(p.fetch_databases()), expected);
    const int probed = selects.load();
    EXPECT_GT(probed, at_connect);
    // Asked again, the count kept with the connection answers.
    EXPECT_EQ(run(p.fetch_databases()), expected);
    EXPECT_EQ(run(p.fetch_databases()), expected);
    // Two more calls without a single new SELECT.
    EXPECT_EQ(selects.load(), probed);
    // A new connection finds it anew.
    run(p.connect(scripted.url()));
    // Read after the second connect, so the rise below comes from fetch_databases alone.
    const int reconnected = selects.load();
    EXPECT_EQ(run(p.fetch_databases()), expected);
    EXPECT_GT(selects.load(), reconnected);
  }
}

TEST(RedisLimits, TheExactMemoryFigureIsForOneKeyOnRequest) {
  auto p = connect(3);
  const std::string key = unique("wide hash");
  for (int i = 0; i < 200; ++i) cli(3, {"HSET", key, "field:" + std::to_string(i), std::string(40, 'v')});
  const std::int64_t exact = run(p->exact_memory_usage("3", key));
  // SAMPLES 0 makes Redis measure every field; by default it samples a few and extrapolates. The
  // provider's figure must equal that full count.
  EXPECT_EQ(std::to_string(exact), cli(3, {"MEMORY", "USAGE", key, "SAMPLES", "0"}));
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->exact_memory_usage("3", key + " gone"); }).message(),
            "Key '" + key + " gone' does not exist");
  cli(3, {"DEL", key});
}

TEST(RedisLimits, AWholeServerScanClaimsNoScope) {
  auto p = connect(0);
  // Compare the cluster test below, where scope is set because a node lists only its own keys.
  EXPECT_FALSE(run(p->scan_keys_paged("0", "*", 0, 10)).scope);
}

TEST(RedisLimits, ASentinelIsNamedAsOne) {
  // Needs a running Sentinel; the test fails rather than skips without one.
  ASSERT_FALSE(server().sentinel_port.empty());
  RedisProvider p(domain::default_connection_config());
  auto e = error_of([&] { return p.connect("redis://127.0.0.1:" + server().sentinel_port); });
  EXPECT_EQ(e.code(), "CONN_001");
  EXPECT_NE(e.message().find("This is a Redis Sentinel"), std::string::npos) << e.message();
}

TEST(RedisLimits, AClusterNodeOffersDatabaseZeroAndShowsMoved) {
  const auto& nodes = server().cluster_nodes;
  ASSERT_EQ(nodes.size(), 3u);
  RedisProvider p(domain::default_connection_config());
  run(p.connect("redis://" + nodes[0]));
  // Redis Cluster supports database 0 only, so the list has one name, and switching to or creating
  // another is refused.
  EXPECT_EQ(run(p.fetch_databases()), std::vector<std::string>{"db0"});
  EXPECT_EQ(error_of([&] { return p.switch_database("1"); }).code(), "SCHEMA_004");
  EXPECT_EQ(error_of([&] { return p.create_database("1", std::nullopt); }).message(),
            "A Redis cluster node has database 0 only");
  // The key list says it is this node's.
  const auto page = run(p.scan_keys_paged("0", "*", 0, 10));
  ASSERT_TRUE(page.scope);
  // scope must contain the address of the node connected to.
  EXPECT_NE(page.scope->find(nodes[0]), std::string::npos) << *page.scope;
  // Some key of a few lives on another node: the server's MOVED is shown.
  bool moved = false;
  // Keys are spread by hash slot over three nodes, so one of 20 names should soon fall elsewhere.
  // A key of this node reads without error and the loop goes on; the first MOVED ends it.
  for (int i = 0; i < 20 && !moved; ++i) {
    const std::string key = "k" + std::to_string(i);
    try {
      run(p.execute_read("GET " + key, {}));
    } catch (const AppError& e) {
      // Any error other than MOVED leaves moved false and fails on the next line with its text.
      moved = e.message().find("MOVED") != std::string::npos;
      EXPECT_TRUE(moved) << e.message();
      // The key view must show the redirect as well, not an empty or missing key.
      auto view = error_of([&]() -> Task<void> { co_await p.get_table_structure("0", key); });
      EXPECT_NE(view.message().find("MOVED"), std::string::npos) << view.message();
    }
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace korvanest::testing::redis
