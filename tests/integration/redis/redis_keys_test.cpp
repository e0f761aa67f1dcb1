// The key browser's operations on the real Redis, checked from the outside
// with MONITOR and redis-cli: exact commands, paging, shortened values and
// their marks, creation and whole-value reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "redis_test_support.hpp"

namespace korvanest::testing::redis {
namespace {

namespace ports = domain::ports;

// redis-cli MONITOR in the background; lines() holds what it printed.
class Monitor {
 public:
  Monitor() {
    const auto& s = server();
    // The inner shell prints its own pid and then execs redis-cli, which keeps that pid, so the
    // first line names the process to kill; popen itself gives no pid. The password comes in as $0
    // and reaches redis-cli through REDISCLI_AUTH, not as an option.
    const std::string cmd = "sh -c 'echo $$; REDISCLI_AUTH=\"$0\" exec redis-cli -h " + s.host + " -p " + s.port +
                            " MONITOR' '" + s.password + "'";
    pipe_ = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    // The pid line is read before the reader thread starts, or it would end up in lines_.
    if (std::fgets(buf, sizeof buf, pipe_)) pid_ = std::atoi(buf);
    reader_ = std::thread([this] {
      char line[8192];
      // A line longer than the buffer arrives in pieces, each an entry of its own, and contains()
      // cannot match text across two entries.
      while (std::fgets(line, sizeof line, pipe_)) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
    });
    // The server reports only commands it runs after MONITOR took effect, so the constructor holds
    // the test back until the first output, normally OK.
    wait_for([&] { return contains("OK") || !lines().empty(); }, std::chrono::seconds(5));
  }
  ~Monitor() {
    // The guard matters: kill with 0 or -1 would signal the whole process group or every process
    // in reach. Ending redis-cli closes the pipe, which ends the reader's loop, so join() returns;
    // pclose comes last because the reader uses pipe_ until then.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    reader_.join();
    ::pclose(pipe_);
  }
  // Returns a copy taken under the lock, so contains() can search it while the reader goes on
  // appending. contains() must not take the lock itself, as mutex_ is not recursive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until a line shows `text`.
  bool saw(const std::string& text) {
    // MONITOR's output can trail the reply to the command, hence the polling. Lines are never
    // cleared, so text from an earlier command matches too; a check needs text that only its own
    // command prints.
    return wait_for([&] { return contains(text); }, std::chrono::seconds(5));
  }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = -1;
  // Started in the constructor's body, when mutex_ and lines_, declared after it, already exist.
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(RedisKeys, WritesSendExactlyTheirCommand) {
  auto p = connect(0);
  const std::string z = unique("z"), k = unique("k"), s = unique("s"), taken = unique("taken");
  cli(14, {"SET", k, "v"});
  Monitor monitor;
  run(p->zadd("14", z, 3, "m"));
  // A whole score still goes out with a fraction: 3 becomes 3.0.
  EXPECT_TRUE(monitor.saw("\"ZADD\" \"" + z + "\" \"3.0\" \"m\""));
  run(p->zadd("14", z, 1.5, "n"));
  EXPECT_TRUE(monitor.saw("\"ZADD\" \"" + z + "\" \"1.5\" \"n\""));
  run(p->set_ttl("14", k, 60));
  EXPECT_TRUE(monitor.saw("\"EXPIRE\" \"" + k + "\" \"60\""));
  // 0 means no expiry, never "delete now".
  run(p->set_ttl("14", k, 0));
  EXPECT_TRUE(monitor.saw("\"PERSIST\" \"" + k + "\""));
  EXPECT_EQ(cli(14, {"GET", k}), "v");
  // TTL answers -1 for a key that exists without expiry, so the 60 seconds set before are gone and
  // the key is not.
  EXPECT_EQ(cli(14, {"TTL", k}), "-1");
  const std::string id = run(p->xadd("14", s, {{"f1", "v1"}, {"f2", "v 2"}}));
  EXPECT_TRUE(monitor.saw("\"XADD\" \"" + s + "\" \"*\" \"f1\" \"v1\" \"f2\" \"v 2\""));
  // With * the server picks the entry id, milliseconds and a sequence number joined by a dash, and
  // xadd hands that id back.
  EXPECT_NE(id.find('-'), std::string::npos);

  cli(14, {"SET", taken, "keep me"});
  // RENAMENX does nothing when the target exists. The provider turns that answer into CONN_013,
  // and both keys stay, which the next rename of k relies on.
  auto e = error_of([&] { return p->rename_key("14", k, taken); });
  EXPECT_TRUE(monitor.saw("\"RENAMENX\" \"" + k + "\" \"" + taken + "\""));
  EXPECT_EQ(e.code(), "CONN_013");
  EXPECT_EQ(cli(14, {"GET", taken}), "keep me");
  run(p->rename_key("14", k, k + ":new"));
  EXPECT_EQ(cli(14, {"GET", k + ":new"}), "v");
  // A missing source is the server's own error, so it has a different code from a taken target.
  EXPECT_EQ(error_of([&] { return p->rename_key("14", unique("gone"), unique("x")); }).code(), "QUERY_001");

  // z became a sorted set through zadd above, so a hash command on it is refused by type.
  auto wrong = error_of([&] { return p->hset_field("14", z, "f", "v"); });
  EXPECT_EQ(wrong.code(), "QUERY_001");
  EXPECT_NE(wrong.message().find("Redis command failed: WRONGTYPE"), std::string::npos);
  // The wrapping coroutine drops the id that xadd returns, leaving a Task<void>.
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->xadd("14", s, {}); }).message(),
            "XADD requires at least one field");
  // Neither call has an EXPECT: popping from a missing list and deleting a missing key must simply
  // not throw.
  run(p->lpop("14", unique("empty")));
  run(p->delete_key("14", unique("missing")));
}

TEST(RedisKeys, PagesOfAListAndShortenedMarkedValues) {
  auto p = connect(0);
  const std::string list = unique("list"), hash = unique("hash"), set = unique("set"), str = unique("big");
  std::vector<std::string> push{"RPUSH", list};
  for (int i = 0; i < 25; ++i) push.push_back("item" + std::to_string(i));
  cli(15, push);
  std::optional<std::uint64_t> cursor = 0;
  std::vector<std::uint64_t> indexes;
  int pages = 0;
  // An empty next_cursor ends the list. 25 items at 10 a page make pages of 10, 10 and 5, and
  // total stays 25 on each.
  while (cursor) {
    auto page = run(p->lrange_paged("15", list, *cursor, 10));
    EXPECT_EQ(page.total, 25u);
    for (const auto& item : page.items) indexes.push_back(item.index);
    cursor = page.next_cursor;
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(indexes.size(), 25u);
  // index counts from the start of the list, not of the page: the last item is 24, not 4.
  EXPECT_EQ(indexes.back(), 24u);

  cli(15, {"HSET", hash, "long", std::string(10000, 'x')});
  auto h = run(p->hscan_paged("15", hash, 0, 10));
  ASSERT_EQ(h.items.size(), 1u);
  // The cut keeps 8192 bytes and appends an ellipsis (three bytes in UTF-8) with both sizes, while
  // size below still gives the full 10000.
  EXPECT_EQ(h.items[0].value, std::string(8192, 'x') + "\xE2\x80\xA6[truncated, 8192 of 10000 bytes]");
  EXPECT_TRUE(h.items[0].truncated);
  EXPECT_EQ(h.items[0].size, 10000u);
  EXPECT_FALSE(h.items[0].lossy);

  // A member that is not UTF-8 shows with U+FFFD and its page still loads.
  run(p->execute_command("15", "SADD " + set + " plain", {}, std::nullopt));
  // The raw bytes travel as a parameter, so 0xFF never has to appear in the command text.
  run(p->execute_command("15", "SADD " + set, {domain::DbValue(domain::DbBytes{'a', 0xFF, 'b'})}, std::nullopt));
  auto members = run(p->sscan_paged("15", set, 0, 10));
  ASSERT_EQ(members.items.size(), 2u);
  bool saw_lossy = false;
  for (const auto& m : members.items) {
    if (m.lossy) {
      saw_lossy = true;
      // The literal is split because b is a hex digit: written in one piece, the last escape would
      // swallow it.
      EXPECT_EQ(m.member, "a\xEF\xBF\xBD" "b");
    }
  }
  // Sets have no order, so the loop looks for the lossy member wherever it is; this check fails if
  // none was marked.
  EXPECT_TRUE(saw_lossy);

  // A 2 MB string: a 1 MB preview in the key view, marked cut.
  cli(15, {"SETRANGE", str, "1999999", "x"});
  auto view = std::get<domain::KeyValueStructure>(run(p->get_table_structure("15", str)));
  ASSERT_TRUE(view.string_value);
  EXPECT_EQ(view.string_value->preview.size(), 1000000u);
  // SETRANGE fills the gap before its offset with zero bytes, so one byte written at 1999999 gives
  // a length of 2000000. Zero bytes are valid UTF-8, so the view is cut but not lossy.
  EXPECT_EQ(view.string_value->byte_length, 2000000);
  EXPECT_TRUE(view.string_value->truncated);
  EXPECT_FALSE(view.string_value->lossy);

  // A string that is not UTF-8: its preview is not the value, and says so.
  const std::string bin = unique("binstr");
  run(p->execute_command("15", "SET " + bin, {domain::DbValue(domain::DbBytes{'a', 0xFF, 'b'})}, std::nullopt));
  auto bin_view = std::get<domain::KeyValueStructure>(run(p->get_table_structure("15", bin)));
  ASSERT_TRUE(bin_view.string_value);
  EXPECT_EQ(bin_view.string_value->preview, "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(bin_view.string_value->lossy);
  // The two marks are independent: this value has a replaced byte but is shown to its end.
  EXPECT_FALSE(bin_view.string_value->truncated);
}

TEST(RedisKeys, StreamPagesLeaveOutTheCursorEntryAndKeyScansPage) {
  auto p = connect(0);
  const std::string s = unique("stream");
  // Explicit ids 1-0 to 5-0 make the pages predictable.
  for (int i = 1; i <= 5; ++i) cli(16, {"XADD", s, std::to_string(i) + "-0", "n", std::to_string(i)});
  auto first = run(p->xrevrange_paged("16", s, std::nullopt, 2));
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(first.items[0].id, "5-0");
  // Pages run from newest to oldest, and the cursor is the last id already shown. The next page
  // must start below it, at 3-0, or 4-0 would appear twice.
  ASSERT_EQ(first.next_cursor, "4-0");
  auto second = run(p->xrevrange_paged("16", s, first.next_cursor, 2));
  ASSERT_EQ(second.items.size(), 2u);
  EXPECT_EQ(second.items[0].id, "3-0");
  EXPECT_EQ(second.items[0].fields, (std::vector<std::pair<std::string, std::string>>{{"n", "3"}}));
  // A missing stream is an empty page, not an error.
  auto none = run(p->xrevrange_paged("16", unique("nostream"), std::nullopt, 5));
  EXPECT_EQ(none.total, 0u);
  EXPECT_TRUE(none.items.empty());

  const std::string prefix = unique("scan");
  cli(16, {"SET", prefix + "a", "1", "EX", "100"});
  cli(16, {"SET", prefix + "b", "1"});
  std::vector<ports::RedisKeyEntry> found;
  std::optional<std::uint64_t> cursor = 0;
  // SCAN may return a page with few or no matches before it is done, so only a missing cursor ends
  // the loop, not an empty page.
  do {
    auto page = run(p->scan_keys_paged("16", prefix + "*", *cursor, 10));
    EXPECT_FALSE(page.total);  // a narrower pattern has no known total
    found.insert(found.end(), page.items.begin(), page.items.end());
    cursor = page.next_cursor;
  } while (cursor);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& e : found) {
    EXPECT_EQ(e.key_type, "string");
    // Only the first key was set with EX, so only it may carry a TTL.
    EXPECT_EQ(e.ttl_seconds.has_value(), e.name == prefix + "a");
  }
}

TEST(RedisKeys, CreateAndReadWholeKeys) {
  auto p = connect(0);
  const std::string h = unique("h"), z = unique("z"), l = unique("l"), empty = unique("empty");
  ports::CreateRedisKeyPayload hash;
  hash.kind = ports::CreateRedisKeyPayload::Kind::Hash;
  hash.fields = {{"b", "2"}, {"a", "1"}};
  run(p->create_key("17", h, 60, hash));
  EXPECT_EQ(run(p->get_key_value("17", h)), domain::json::parse(R"({"b":"2","a":"1"})"));
  // Compared with -1 rather than 60, since seconds may have passed.
  EXPECT_NE(cli(17, {"TTL", h}), "-1");
  EXPECT_EQ(error_of([&] { return p->create_key("17", h, std::nullopt, hash); }).code(), "CONN_013");

  ports::CreateRedisKeyPayload zset;
  zset.kind = ports::CreateRedisKeyPayload::Kind::Zset;
  zset.entries = {{1, "a"}};
  // A TTL of 0 means no expiry here as well, as in set_ttl.
  run(p->create_key("17", z, 0, zset));
  EXPECT_EQ(run(p->get_key_value("17", z)), domain::json::parse(R"([{"member":"a","score":"1"}])"));
  EXPECT_EQ(cli(17, {"TTL", z}), "-1");

  ports::CreateRedisKeyPayload list;
  list.kind = ports::CreateRedisKeyPayload::Kind::List;
  EXPECT_EQ(error_of([&] { return p->create_key("17", l, std::nullopt, list); }).message(),
            "List payload requires at least one value");
  // Redis keeps no empty lists, so the payload is refused and no key appears.
  EXPECT_EQ(cli(17, {"EXISTS", l}), "0");
  ports::CreateRedisKeyPayload text;
  // A payload left at its defaults does create a key, unlike the empty list above.
  run(p->create_key("17", empty, std::nullopt, text));
  EXPECT_EQ(cli(17, {"EXISTS", empty}), "1");
  // Reading a missing key whole gives JSON null instead of an error.
  EXPECT_TRUE(run(p->get_key_value("17", unique("missing"))).is_null());
}

}  // namespace
}  // namespace korvanest::testing::redis
