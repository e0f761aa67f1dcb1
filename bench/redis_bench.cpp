// The Redis provider beside redis-cli on the same server, in one run:
// fetch_tables and the key browser's scan pages over 1,000,000 keys vs
// `redis-cli --scan`, and
// `LRANGE big 0 -1` of 1,000,000 elements through execute_read vs redis-cli,
// with the read's peak memory measured in a child process; and a PING on
// one connection beside 40 calls waiting on a stalled server, against the
// same PING with nothing stalled. Then what hostile or huge replies cost:
// a SQLite and a PostgreSQL `select 1` beside 40 tabs blocked in BLPOP; the
// peak memory of a child that meets a bulk length of 2^63 - 1 followed by a
// flood, of SRANDMEMBER one -5000000 (a tab's 500 rows, and no limit), of a
// key-browser page from a server that sends 200,000 keys whatever COUNT
// says, and of a GET answered with an array of ten million elements.
//
//   KORVANEST_TEST_ENV=<run dir>/env build/release/bench/redis_bench
//
// The keys live in database 30 of the test server (filled once, kept until
// the servers stop).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <filesystem>

#include "bench_support.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/sqlite/sqlite_provider.hpp"

namespace {

using korvanest::bench::run;
using korvanest::providers::database::redis::RedisProvider;

constexpr std::int64_t kKeys = 1'000'000;
constexpr std::int64_t kElements = 1'000'000;
constexpr int kDb = 30;

struct Server {
  std::map<std::string, std::string> env = korvanest::bench::server_env();
  std::string url() const {
    return "redis://:" + env.at("KORVANEST_TEST_REDIS_PASSWORD") + "@" + env.at("KORVANEST_TEST_REDIS_HOST") + ":" +
           env.at("KORVANEST_TEST_REDIS_PORT") + "/" + std::to_string(kDb);
  }
  std::string cli(const std::string& args) const {
    return "REDISCLI_AUTH=" + env.at("KORVANEST_TEST_REDIS_PASSWORD") + " redis-cli -h " +
           env.at("KORVANEST_TEST_REDIS_HOST") + " -p " + env.at("KORVANEST_TEST_REDIS_PORT") + " -n " +
           std::to_string(kDb) + " " + args;
  }
};

std::shared_ptr<RedisProvider> connect(const Server& server) {
  auto p = std::make_shared<RedisProvider>(korvanest::domain::default_connection_config());
  run(p->connect(server.url()));
  return p;
}

// Fills the database with kKeys string keys and one list of kElements, once.
void fill(const Server& server) {
  std::string dbsize;
  if (FILE* f = ::popen(server.cli("DBSIZE").c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) dbsize = buf;
    ::pclose(f);
  }
  if (std::atoll(dbsize.c_str()) == kKeys + 1) return;
  if (std::system(server.cli("FLUSHDB > /dev/null").c_str()) != 0) std::abort();
  FILE* pipe = ::popen((server.cli("--pipe") + " > /dev/null").c_str(), "w");
  std::string wire;
  auto flush = [&] {
    std::fwrite(wire.data(), 1, wire.size(), pipe);
    wire.clear();
  };
  for (std::int64_t i = 0; i < kKeys; ++i) {
    const std::string k = "key:" + std::to_string(i), v = "value-" + std::to_string(i);
    wire += "*3\r\n$3\r\nSET\r\n$" + std::to_string(k.size()) + "\r\n" + k + "\r\n$" + std::to_string(v.size()) +
            "\r\n" + v + "\r\n";
    if (wire.size() > (1 << 20)) flush();
  }
  for (std::int64_t i = 0; i < kElements; i += 1000) {
    wire += "*1002\r\n$5\r\nRPUSH\r\n$3\r\nbig\r\n";
    for (std::int64_t j = i; j < i + 1000; ++j) {
      const std::string e = "element-" + std::to_string(j);
      wire += "$" + std::to_string(e.size()) + "\r\n" + e + "\r\n";
    }
    if (wire.size() > (1 << 20)) flush();
  }
  flush();
  ::pclose(pipe);
}

struct Fixture {
  Server server;
  std::shared_ptr<RedisProvider> provider;
  Fixture() {
    fill(server);
    provider = connect(server);
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

void RedisCliScan(benchmark::State& state) {
  korvanest::bench::time_command(state, fixture().server.cli("--scan"), kKeys + 1);
}

void ProviderFetchTables(benchmark::State& state) {
  for (auto _ : state) {
    auto keys = run(fixture().provider->fetch_tables(std::nullopt, false));
    if (static_cast<std::int64_t>(keys.size()) < kKeys) state.SkipWithError("too few keys");
  }
  state.counters["rows"] = static_cast<double>(kKeys + 1);
}

// The key browser's pages: SCAN with COUNT 10,000, then one pipeline of TYPE
// and TTL for the page's keys, until the cursor comes back to 0.
void ProviderScanKeysPaged(benchmark::State& state) {
  const std::string database = std::to_string(kDb);
  for (auto _ : state) {
    std::int64_t keys = 0;
    std::uint64_t cursor = 0;
    do {
      auto page = run(fixture().provider->scan_keys_paged(database, "*", cursor, 10'000));
      keys += static_cast<std::int64_t>(page.items.size());
      cursor = page.next_cursor.value_or(0);
    } while (cursor != 0);
    if (keys < kKeys) state.SkipWithError("too few keys");
  }
  state.counters["rows"] = static_cast<double>(kKeys + 1);
}

void RedisCliLrange(benchmark::State& state) {
  korvanest::bench::time_command(state, fixture().server.cli("LRANGE big 0 -1"), kElements);
}

void ProviderLrange(benchmark::State& state) {
  for (auto _ : state) {
    auto result = run(fixture().provider->execute_read("LRANGE big 0 -1", {}));
    if (static_cast<std::int64_t>(result.rows.size()) != kElements) state.SkipWithError("wrong row count");
  }
  state.counters["rows"] = static_cast<double>(kElements);
}

// Peak resident memory of a child that connects and reads the whole list.
void LrangePeakMemory(benchmark::State& state) {
  fixture();
  long peak = -1;
  for (auto _ : state) peak = korvanest::bench::child_peak_rss_kb({"--lrange-child"});
  if (peak < 0) state.SkipWithError("child failed");
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

int lrange_child() {
  Server server;
  auto p = connect(server);
  auto result = run(p->execute_read("LRANGE big 0 -1", {}));
  run(p->disconnect());
  if (static_cast<std::int64_t>(result.rows.size()) != kElements) return 1;
  korvanest::bench::print_own_peak_rss();
  return 0;
}

// A connection whose server stalls: it answers the login's PING and never
// anything after. 40 calls wait on it while another connection's PING is
// timed; beside it the same PING with nothing stalled.
class StalledServer {
 public:
  StalledServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      client_ = ::accept(listen_, nullptr, nullptr);
      // The login's PING, INFO and COMMAND (one round trip each), then silence.
      const char* replies[] = {"+PONG\r\n", "$0\r\n\r\n", "*0\r\n"};
      char buf[4096];
      std::size_t answered = 0;
      while (::recv(client_, buf, sizeof buf, 0) > 0) {
        if (answered < 3) ::send(client_, replies[answered], std::strlen(replies[answered]), MSG_NOSIGNAL);
        ++answered;
      }
    });
  }
  ~StalledServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (client_ >= 0) ::close(client_);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_ = -1;
  std::atomic<int> client_{-1};
  int port_ = 0;
  std::thread thread_;
};

void time_other_ping(benchmark::State& state, bool stalled) {
  auto other = connect(fixture().server);
  std::optional<StalledServer> server;
  std::shared_ptr<RedisProvider> slow;
  std::vector<std::future<korvanest::domain::QueryResult>> waiting;
  if (stalled) {
    server.emplace();
    slow = std::make_shared<RedisProvider>(korvanest::domain::default_connection_config());
    run(slow->connect(server->url()));
    for (int i = 0; i < 40; ++i) {
      waiting.push_back(asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()),
                                       slow->execute_read("GET k", {}), asio::use_future));
    }
  }
  for (auto _ : state) run(other->execute_read("PING", {}));
  server.reset();  // every waiting call fails at once
  for (auto& f : waiting) {
    try {
      f.get();
    } catch (const std::exception&) {
    }
  }
}

void OtherPingUnstalled(benchmark::State& state) { time_other_ping(state, false); }
void OtherPingBesideAStalledServer(benchmark::State& state) { time_other_ping(state, true); }

// ---------------------------------------------------------------- hostile

// Forty tabs of one connection each blocked in BLPOP (each on a connection
// of its own, waiting outside the blocking pool) while a SQLite file and the
// PostgreSQL server answer `select 1`; the time of each select.
void time_select_beside_blocked(benchmark::State& state, bool postgres) {
  auto blpop = connect(fixture().server);
  std::shared_ptr<korvanest::domain::ports::DatabaseProvider> other;
  std::filesystem::path dir;
  if (postgres) {
    auto pg = std::make_shared<korvanest::providers::database::postgres::PostgresProvider>(
        korvanest::domain::default_connection_config(), false);
    run(pg->connect(korvanest::bench::PgServer().url()));
    other = pg;
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvanest-redis-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    auto lite = std::make_shared<korvanest::providers::database::sqlite::SqliteProvider>(
        korvanest::domain::default_connection_config());
    run(lite->connect((dir / "bench.db").string()));
    other = lite;
  }
  std::vector<std::future<korvanest::domain::WriteResult>> blocked;
  for (int i = 0; i < 40; ++i) {
    blocked.push_back(asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()),
                                     blpop->execute_write_tracked("bench-blpop-" + std::to_string(i),
                                                                  "BLPOP bench:nothing 3600", {}),
                                     asio::use_future));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all forty are on the server
  for (auto _ : state) run(other->execute_read("select 1", {}));
  for (int i = 0; i < 40; ++i) run(blpop->cancel_query("bench-blpop-" + std::to_string(i)));
  for (auto& f : blocked) {
    try {
      f.get();
    } catch (const std::exception&) {
    }
  }
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

void SqliteSelectBesideFortyBlockedTabs(benchmark::State& state) { time_select_beside_blocked(state, false); }
void PostgresSelectBesideFortyBlockedTabs(benchmark::State& state) { time_select_beside_blocked(state, true); }

// A server of one connection that answers the login and then every command
// with what `answer` writes (a flood, a long reply), until the client goes.
class LyingServer {
 public:
  using Answer = std::function<void(const std::string& command, int fd)>;
  explicit LyingServer(Answer answer) : answer_(std::move(answer)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LyingServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (client_ >= 0) ::close(client_);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void serve() {
    client_ = ::accept(listen_, nullptr, nullptr);
    if (client_ < 0) return;
    korvanest::providers::database::redis::RespParser parser;
    char buf[65536];
    for (ssize_t n; (n = ::recv(client_, buf, sizeof buf, 0)) > 0;) {
      parser.feed(buf, static_cast<std::size_t>(n));
      try {
        while (auto cmd = parser.next()) {
          const std::string name = cmd->elements.empty() ? std::string() : cmd->elements[0].text;
          if (name == "PING") send_all(client_, "+PONG\r\n");
          else if (name == "INFO") send_all(client_, "$0\r\n\r\n");
          else if (name == "COMMAND") send_all(client_, "*0\r\n");
          else if (name == "TYPE") send_all(client_, "+string\r\n");
          else if (name == "TTL") send_all(client_, ":-1\r\n");
          else answer_(name, client_);
        }
      } catch (const std::exception&) {
        return;
      }
    }
  }
  Answer answer_;
  int listen_ = -1;
  std::atomic<int> client_{-1};
  int port_ = 0;
  std::thread thread_;
};

// The children: each meets one hostile or huge reply and prints its peak.
int flood_child() {
  LyingServer server([](const std::string&, int fd) {
    if (!LyingServer::send_all(fd, "$9223372036854775807\r\n")) return;
    const std::string chunk(1 << 20, 'x');
    while (LyingServer::send_all(fd, chunk)) {
    }
  });
  auto p = std::make_shared<RedisProvider>(korvanest::domain::default_connection_config());
  run(p->connect(server.url()));
  try {
    run(p->execute_read("GET k", {}));
    return 1;
  } catch (const korvanest::AppError&) {
  }
  korvanest::bench::print_own_peak_rss();
  std::_Exit(0);  // the flood's thread stays blocked in send
}

int srandmember_child(bool limited) {
  Server server;
  if (std::system(server.cli("SADD bench:one only > /dev/null").c_str()) != 0) std::abort();
  auto p = connect(server);
  const auto r = limited ? run(p->execute_read_with_pagination("SRANDMEMBER bench:one -5000000", {}, 500, 0))
                         : run(p->execute_read("SRANDMEMBER bench:one -5000000", {}));
  if (r.rows.size() != (limited ? 500u : korvanest::providers::database::redis::kRedisMaxListingRows)) return 1;
  korvanest::bench::print_own_peak_rss();
  return 0;
}

int key_page_child() {
  std::string scan = "*2\r\n$1\r\n0\r\n*200000\r\n";
  for (int i = 0; i < 200000; ++i) {
    const std::string k = "key:" + std::to_string(i);
    scan += "$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
  }
  LyingServer server([&](const std::string& name, int fd) {
    LyingServer::send_all(fd, name == "SCAN" ? std::string_view(scan) : std::string_view(":200000\r\n"));
  });
  auto p = std::make_shared<RedisProvider>(korvanest::domain::default_connection_config());
  run(p->connect(server.url()));
  const auto page = run(p->scan_keys_paged("0", "*", 0, 10000));
  if (page.items.size() > 10000 + 1024) return 1;
  scan = std::string();
  korvanest::bench::print_own_peak_rss();
  return 0;
}

int huge_array_child() {
  LyingServer server([](const std::string&, int fd) {
    if (!LyingServer::send_all(fd, "*10000000\r\n")) return;
    std::string chunk;
    for (int i = 0; i < 100000; ++i) chunk += ":1\r\n";
    for (int sent = 0; sent < 10000000; sent += 100000) {
      if (!LyingServer::send_all(fd, chunk)) return;
    }
  });
  auto p = std::make_shared<RedisProvider>(korvanest::domain::default_connection_config());
  run(p->connect(server.url()));
  const auto r = run(p->execute_read("GET k", {}));
  if (r.rows.size() != 1 || r.rows[0][0].size() != 10001) return 1;
  korvanest::bench::print_own_peak_rss();
  return 0;
}

void peak_of(benchmark::State& state, const char* child) {
  fixture();
  long peak = -1;
  for (auto _ : state) peak = korvanest::bench::child_peak_rss_kb({child});
  if (peak < 0) state.SkipWithError("child failed");
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

void BulkFloodPeakMemory(benchmark::State& state) { peak_of(state, "--flood-child"); }
void SrandmemberTabPeakMemory(benchmark::State& state) { peak_of(state, "--srandmember-tab-child"); }
void SrandmemberUnlimitedPeakMemory(benchmark::State& state) { peak_of(state, "--srandmember-child"); }
void KeyPageIgnoringCountPeakMemory(benchmark::State& state) { peak_of(state, "--key-page-child"); }
void TenMillionArrayPeakMemory(benchmark::State& state) { peak_of(state, "--huge-array-child"); }

KORVANEST_SIDE_BY_SIDE(RedisCliScan, 1, 3);
KORVANEST_SIDE_BY_SIDE(ProviderFetchTables, 1, 3);
KORVANEST_SIDE_BY_SIDE(ProviderScanKeysPaged, 1, 3);
KORVANEST_SIDE_BY_SIDE(RedisCliLrange, 1, 3);
KORVANEST_SIDE_BY_SIDE(ProviderLrange, 1, 3);
BENCHMARK(LrangePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OtherPingUnstalled)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(OtherPingBesideAStalledServer)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SqliteSelectBesideFortyBlockedTabs)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PostgresSelectBesideFortyBlockedTabs)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BulkFloodPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SrandmemberTabPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SrandmemberUnlimitedPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(KeyPageIgnoringCountPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TenMillionArrayPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--lrange-child") == 0) return lrange_child();
  if (argc == 2 && std::strcmp(argv[1], "--flood-child") == 0) return flood_child();
  if (argc == 2 && std::strcmp(argv[1], "--srandmember-tab-child") == 0) return srandmember_child(true);
  if (argc == 2 && std::strcmp(argv[1], "--srandmember-child") == 0) return srandmember_child(false);
  if (argc == 2 && std::strcmp(argv[1], "--key-page-child") == 0) return key_page_child();
  if (argc == 2 && std::strcmp(argv[1], "--huge-array-child") == 0) return huge_array_child();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
