// Servers that lie, flood or say too much, scripted on 127.0.0.1, and the
// real server asked for replies of millions of elements: every reply is held
// to a server's own limits, kept to what is shown, and a stream out of step
// is dropped; waits whose end the server decides take no pool thread.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "redis_test_support.hpp"

namespace korvanest::testing::redis {
namespace {

using namespace std::chrono_literals;

// What a plain server answers at the login.
std::optional<std::string> login_answer(const std::vector<std::string>& argv) {
  const std::string& name = argv.at(0);
  if (name == "PING") return "+PONG\r\n";
  if (name == "INFO") return "$0\r\n\r\n";
  if (name == "COMMAND") return "*0\r\n";
  if (name == "SELECT") return "+OK\r\n";
  return std::nullopt;
}

std::shared_ptr<RedisProvider> connect_to(const ScriptedServer& server, std::chrono::seconds statement_timeout) {
  auto config = domain::default_connection_config();
  config.statement_timeout = statement_timeout;
  auto p = std::make_shared<RedisProvider>(config);
  run(p->connect_with_config(server.url(), config));
  return p;
}

TEST(RedisHostile, ABulkBeyondTheServersLimitIsRefusedAtOnceAndWhatFollowsIsNotRead) {
  std::atomic<std::uint64_t> flooded{0};
  ScriptedServer flood([&](const std::vector<std::string>& argv, const ScriptedServer::Send& send) {
    if (auto a = login_answer(argv)) {
      send(*a);
      return;
    }
    // A length of 2^63 - 1, then bytes until the client goes away.
    if (!send("$9223372036854775807\r\n")) return;
    const std::string chunk(1 << 20, 'x');
    while (send(chunk)) flooded += chunk.size();
  });
  auto p = connect_to(flood, 2s);
  for (int round = 0; round < 2; ++round) {  // the dropped connection is opened anew, and refused alike
    auto e = error_of([&]() -> Task<void> { co_await p->execute_read("GET k", {}); });
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_EQ(e.message(),
              "Redis query failed: malformed reply from the server: a bulk string of 9223372036854775807 bytes "
              "announced, above the 512 MB a Redis server sends at most");
  }
  auto console = error_of([&]() -> Task<void> { co_await p->execute_command("0", "GET k", {}, std::nullopt); });
  EXPECT_EQ(console.code(), "CONN_011");
  EXPECT_EQ(console.message().rfind("Malformed reply from the Redis server: a bulk string of", 0), 0u)
      << console.message();
  // What the flood got into the socket's buffers before the client closed,
  // three times over: some megabytes, not the gigabytes of a reader that
  // buffers to its time-out.
  EXPECT_LT(flooded.load(), 256u << 20);
}

TEST(RedisHostile, AReplyNobodyAskedForPutsTheStreamOutOfStepAndItIsDropped) {
  struct Case {
    const char* name;
    bool later;  // the extra reply comes in a write of its own, after the answer
  } cases[] = {{"in the same write", false}, {"a moment later", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> lied{false};
    ScriptedServer twice([&](const std::vector<std::string>& argv, const ScriptedServer::Send& send) {
      if (auto a = login_answer(argv)) {
        send(*a);
        return;
      }
      const std::string value = argv.size() > 1 ? argv[1] : "?";
      const std::string answer = "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
      if (argv.at(0) != "GET" || lied.exchange(true)) {
        send(answer);
        return;
      }
      // The first GET is answered twice: its value and a reply of another key's.
      if (!c.later) {
        send(answer + "$5\r\nstale\r\n");
        return;
      }
      send(answer);
      std::this_thread::sleep_for(50ms);
      send("$5\r\nstale\r\n");
    });
    auto p = connect_to(twice, 10s);
    std::vector<std::string> answers;
    std::vector<std::string> failures;
    for (const char* key : {"a", "b", "c"}) {
      if (c.later) std::this_thread::sleep_for(150ms);
      try {
        auto r = run(p->execute_read(std::string("GET ") + key, {}));
        answers.push_back(r.rows.at(0).at(0).get<std::string>());
      } catch (const AppError& e) {
        failures.push_back(e.message());
      }
    }
    // One call fails, saying why; no answer is ever another command's.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("out of step"), std::string::npos) << failures[0];
    for (const auto& a : answers) EXPECT_NE(a, "stale");
    EXPECT_EQ(answers.back(), "c");
    EXPECT_EQ(answers.size(), 2u);
  }
}

TEST(RedisHostile, AKeyPageFromAServerThatIgnoresCountIsCutWhileRead) {
  constexpr int kSent = 200000;
  std::string scan = "*2\r\n$1\r\n0\r\n*" + std::to_string(kSent) + "\r\n";
  for (int i = 0; i < kSent; ++i) {
    const std::string k = "key:" + std::to_string(i);
    scan += "$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
  }
  std::atomic<int> types{0};
  ScriptedServer ignoring([&](const std::vector<std::string>& argv) -> std::string {
    if (auto a = login_answer(argv)) return *a;
    const std::string& name = argv.at(0);
    if (name == "SCAN") return scan;
    if (name == "TYPE") {
      ++types;
      return "+string\r\n";
    }
    if (name == "TTL") return ":-1\r\n";
    if (name == "DBSIZE") return ":" + std::to_string(kSent) + "\r\n";
    return "-ERR unknown command\r\n";
  });
  auto p = connect_to(ignoring, 30s);
  const auto page = run(p->scan_keys_paged("0", "*", 0, 500));
  EXPECT_GE(page.items.size(), 500u);
  EXPECT_LE(page.items.size(), 500u + 1024u);
  EXPECT_EQ(page.items.front().name, "key:0");
  EXPECT_EQ(types.load(), static_cast<int>(page.items.size()));  // TYPE and TTL for the kept keys only
  ASSERT_TRUE(page.scope);
  EXPECT_NE(page.scope->find("The server sent 200000 keys for a page of 500"), std::string::npos) << *page.scope;
}

// (bench/redis_bench.cpp sends ten million and measures the memory.)
TEST(RedisHostile, AnArrayOfAMillionElementsForGetIsOneCellOfItsFirstOnes) {
  constexpr int kElements = 1'000'000;
  ScriptedServer huge([&](const std::vector<std::string>& argv, const ScriptedServer::Send& send) {
    if (auto a = login_answer(argv)) {
      send(*a);
      return;
    }
    if (!send("*" + std::to_string(kElements) + "\r\n")) return;
    std::string chunk;
    for (int i = 0; i < 100000; ++i) chunk += ":1\r\n";
    for (int sent = 0; sent < kElements; sent += 100000) {
      if (!send(chunk)) return;
    }
  });
  auto p = connect_to(huge, 60s);
  const auto r = run(p->execute_read("GET k", {}));
  ASSERT_EQ(r.rows.size(), 1u);
  const auto& cell = r.rows[0][0];
  ASSERT_TRUE(cell.is_array());
  ASSERT_EQ(cell.size(), 10001u);
  EXPECT_EQ(cell[0], 1);
  EXPECT_EQ(cell.back(), "\xE2\x80\xA6[truncated, 10000 of 1000000 elements]");
  // The connection is in step after it.
  EXPECT_TRUE(run(p->ping()));
}

// (bench/redis_bench.cpp asks SRANDMEMBER for -5,000,000 and measures the memory.)
TEST(RedisHostile, ListingsFromTheRealServerAreRowsCutAtTheLimitWhileRead) {
  auto p = connect(5);
  const std::string one = unique("one"), hash = unique("h"), a = unique("a"), b = unique("b");
  cli(5, {"SADD", one, "only"});
  cli(5, {"HSET", hash, "f", "v"});
  std::vector<std::string> sadd_a{"SADD", a}, sadd_b{"SADD", b};
  for (int i = 0; i < 800; ++i) {
    sadd_a.push_back("m" + std::to_string(i));
    sadd_b.push_back("m" + std::to_string(i + 400));
  }
  cli(5, sadd_a);
  cli(5, sadd_b);
  struct Case {
    std::string line;
    std::uint64_t sent;  // elements in the server's reply
    const char* first;
  } cases[] = {
      {"SRANDMEMBER " + one + " -500000", 500000, "only"},
      {"HRANDFIELD " + hash + " -300000 WITHVALUES", 600000, "f"},
      {"SUNION " + a + " " + b, 1200, nullptr},
      {"SORT " + a + " ALPHA", 800, "m0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The query tab's road: the row limit goes with the read.
    const auto r = run(p->execute_read_with_pagination(c.line, {}, 500, 0));
    ASSERT_EQ(r.rows.size(), 500u);
    if (c.first) EXPECT_EQ(r.rows[0][0], c.first);
    EXPECT_EQ(r.rows[0].size(), 1u);  // one element a row, never one cell of millions
    EXPECT_EQ(r.auto_limit_applied, 500u);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("answered " + std::to_string(c.sent) + " elements: the first 500 rows"),
              std::string::npos)
        << r.warnings[0];
  }
  EXPECT_TRUE(run(p->ping()));
  cli(5, {"DEL", one, hash, a, b});
}

TEST(RedisHostile, AWriteAnswersWithItsValueExactlyBeyondTwoToThe53) {
  auto p = connect(5);
  const std::string k = unique("counter"), l = unique("list");
  cli(5, {"SET", k, "9007199254740992"});
  const auto incr = run(p->execute_write("INCR " + k, {}));
  ASSERT_TRUE(incr.reply);
  ASSERT_EQ(incr.reply->columns.size(), 1u);
  EXPECT_EQ(incr.reply->columns[0].name, "result");
  EXPECT_EQ(incr.reply->rows, (std::vector<domain::ResultRow>{{"9007199254740993"}}));
  EXPECT_EQ(cli(5, {"GET", k}), "9007199254740993");
  const auto push = run(p->execute_write("RPUSH " + l + " a b c", {}));
  EXPECT_EQ(push.reply->rows, (std::vector<domain::ResultRow>{{3}}));
  EXPECT_EQ(push.rows_affected, 3u);
  const auto set = run(p->execute_write("SET " + k + " 1", {}));
  EXPECT_EQ(set.reply->rows, (std::vector<domain::ResultRow>{{"OK"}}));
  cli(5, {"DEL", k, l});
}

TEST(RedisHostile, ErrorsSayWhatHappened) {
  const std::string long_error = "-ERR " + std::string(10000, 'e') + "\r\n";
  ScriptedServer odd([&](const std::vector<std::string>& argv, const ScriptedServer::Send& send) {
    if (auto a = login_answer(argv)) {
      send(*a);
      return;
    }
    const std::string key = argv.size() > 1 ? argv[1] : "";
    if (key == "half") send("$10\r\nabc");  // then the close below
    else if (key == "silent") std::this_thread::sleep_for(1500ms);
    else if (key == "garbage") send("?what\r\n");
    else if (key == "long") send(long_error);
    else send("$-1\r\n");
    if (key == "half") throw std::runtime_error("close");  // the server ends the connection
  });
  auto p = connect_to(odd, 1s);
  struct Case {
    const char* key;
    const char* code;
    std::string message;
  } cases[] = {
      {"half", "CONN_011", "Connection lost — the Redis server closed the connection in the middle of a reply"},
      {"silent", "CONN_011", "Timed out — the Redis server did not answer within 1 s (the connection was closed)"},
      {"garbage", "CONN_011",
       "Malformed reply from the Redis server: unexpected reply type '?' (the connection was closed)"},
  };
  for (const auto& c : cases) {
    auto e = error_of([&]() -> Task<void> { co_await p->execute_command("0", std::string("GET ") + c.key, {}, std::nullopt); });
    EXPECT_EQ(e.code(), c.code) << c.key;
    EXPECT_EQ(e.message(), c.message) << c.key;
  }
  // A long error is cut where every error is sent to the page; the
  // connection stays usable.
  auto e = error_of([&]() -> Task<void> { co_await p->execute_read("GET long", {}); });
  EXPECT_EQ(e.message().rfind("Redis query failed: ERR eeee", 0), 0u);
  const json sent = serialize_app_error_for_page(e);
  EXPECT_LT(sent["message"].get<std::string>().size(), kPageTextLimit + 64);
  EXPECT_NE(sent["message"].get<std::string>().find("[truncated, "), std::string::npos);
  EXPECT_TRUE(run(p->execute_read("GET other", {})).rows.at(0).at(0).is_null());
}

// Blocking commands whatever the spelling of their timeout: refused when the
// server reads it as 0, else on a connection of their own that a cancel closes.
TEST(RedisHostile, TimeoutsSpelledAnyWayAreKnownAndACancelEndsTheWait) {
  OwnServer own;
  auto p = std::make_shared<RedisProvider>(domain::default_connection_config());
  run(p->connect(own.url()));
  for (const char* line : {"BLPOP k +0", "BLPOP k 0x0", "BLPOP k -0.0001", "XREAD BLOCK 0 STREAMS s $"}) {
    auto e = error_of([&]() -> Task<void> { co_await p->execute_write_tracked("q", line, {}); });
    EXPECT_NE(e.message().find("would block without end"), std::string::npos) << line << ": " << e.message();
  }
  auto blocked = start(p->execute_write_tracked("q-1e10", "BLPOP nolist 1e10", {}));
  ASSERT_TRUE(wait_for([&] { return own.cli({"INFO", "clients"}).find("blocked_clients:1") != std::string::npos; },
                       10s));
  EXPECT_TRUE(run(p->ping()));  // the shared connection is free
  run(p->cancel_query("q-1e10"));
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  try {
    blocked.get();
    ADD_FAILURE() << "the cancelled BLPOP succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
  }
  EXPECT_TRUE(wait_for([&] { return own.cli({"INFO", "clients"}).find("blocked_clients:0") != std::string::npos; },
                       10s));
  // A timeout the server refuses comes back as its refusal.
  auto refused = error_of([&]() -> Task<void> { co_await p->execute_write("BLPOP k inf", {}); });
  EXPECT_NE(refused.message().find("timeout is negative"), std::string::npos) << refused.message();
  // A disconnect ends the waits too.
  auto more = start(p->execute_read_tracked("q-x", "XREAD BLOCK 3600000 STREAMS nostream $", {}));
  ASSERT_TRUE(wait_for([&] { return own.cli({"INFO", "clients"}).find("blocked_clients:1") != std::string::npos; },
                       10s));
  run(p->disconnect());
  ASSERT_EQ(more.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(more.get(), AppError);
}

// More blocking commands than the blocking pool has threads: work of other
// connections still runs while every one of them waits.
TEST(RedisHostile, ManyBlockingCommandsLeaveTheBlockingPoolToOthers) {
  OwnServer own;
  const unsigned pool = Runtime::global().blocking_pool().max_threads();
  const unsigned many = std::min(pool + 8, kMaxServerWaits);
  std::vector<std::shared_ptr<RedisProvider>> tabs;
  std::vector<std::future<domain::WriteResult>> blocked;
  for (unsigned i = 0; i < many; ++i) {
    auto p = std::make_shared<RedisProvider>(domain::default_connection_config());
    run(p->connect(own.url()));
    blocked.push_back(start(p->execute_write_tracked("q" + std::to_string(i), "BLPOP nolist 3600", {})));
    tabs.push_back(std::move(p));
  }
  const std::string waiting = "blocked_clients:" + std::to_string(many);
  EXPECT_TRUE(wait_for([&] { return own.cli({"INFO", "clients"}).find(waiting) != std::string::npos; }, 20s));
  auto work = [] { return 42; };
  auto other = start(run_blocking(std::move(work)));
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready) << "blocking work waited behind the blocked commands";
  // Every tab is cancelled and waited for, whatever happened above.
  for (unsigned i = 0; i < many; ++i) run(tabs[i]->cancel_query("q" + std::to_string(i)));
  for (auto& f : blocked) {
    EXPECT_EQ(f.wait_for(70s), std::future_status::ready);
    EXPECT_THROW(f.get(), AppError);
  }
  EXPECT_EQ(other.get(), 42);
}

}  // namespace
}  // namespace korvanest::testing::redis
