// The shared server pool with connections of the test's own: lending order,
// reuse and health checks, retries and their deadline, detaching, and
// close() with and without its grace period.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "providers/database/driver/server_pool.hpp"
#include "runtime_quiesce.hpp"

namespace korvanest::providers::database::driver {
namespace {

using namespace std::chrono_literals;

struct FakeError : std::runtime_error {
  FakeError(std::string text, bool retry, std::optional<PoolFailure> kind = std::nullopt)
      : std::runtime_error(std::move(text)), retry(retry), kind(kind) {}
  bool retry;
  std::optional<PoolFailure> kind;
};

std::atomic<int> g_closed{0};

struct FakeConn {
  explicit FakeConn(int id) : id(id) {}
  ~FakeConn() { ++g_closed; }
  int id;
  bool alive = true;
  bool reuse = true;
  int fd = -1;
  PoolTime created = std::chrono::steady_clock::now();
  PoolTime idle = created;
  bool check_alive() const { return alive; }
  bool broken() const { return false; }
  PoolTime created_at() const { return created; }
  PoolTime idle_since() const { return idle; }
  void touch() { idle = std::chrono::steady_clock::now(); }
};

class FakePool final : public ServerPool<FakeConn, FakeError> {
 public:
  explicit FakePool(PoolOptions options) : ServerPool(options) {}
  static Task<std::shared_ptr<FakePool>> create(PoolOptions options, int failures = 0, bool retry = true) {
    auto pool = std::make_shared<FakePool>(options);
    pool->failures = failures;
    pool->retry = retry;
    co_await pool->fill();
    co_return pool;
  }
  std::atomic<int> failures{0};
  bool retry = true;
  std::atomic<int> opened{0};
  std::atomic<int> attempts{0};
  int next_fd = -1;

 private:
  Task<std::unique_ptr<FakeConn>> open_one(PoolTime) override {
    ++attempts;
    if (failures > 0) {
      --failures;
      throw FakeError("refused", retry);
    }
    auto conn = std::make_unique<FakeConn>(++opened);
    conn->fd = next_fd;
    co_return conn;
  }
  bool retryable(const FakeError& e) const override { return e.retry; }
  FakeError failure(PoolFailure kind, std::string text) const override { return FakeError(std::move(text), false, kind); }
  bool reusable(const FakeConn& conn) const override { return conn.reuse; }
  int socket_of(const FakeConn& conn) const override { return conn.fd; }
};

template <class T>
std::future<T> start(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future);
}
template <class T>
T run(Task<T> task) {
  return start(std::move(task)).get();
}

PoolOptions options(std::uint32_t max, std::chrono::milliseconds acquire = 2000ms) {
  PoolOptions o;
  o.min_connections = 1;
  o.max_connections = max;
  o.acquire_timeout = acquire;
  return o;
}

// Polls (bounded) until the condition holds.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

TEST(ServerPool, LendsReusesAndHandsReturnedConnectionsToWaiters) {
  g_closed = 0;
  auto pool = run(FakePool::create(options(1)));
  EXPECT_EQ(pool->opened, 1);
  auto first = run(pool->acquire());
  EXPECT_FALSE(run(pool->try_acquire()));  // full: no wait, no connection
  auto waiting = start(pool->acquire());
  ASSERT_TRUE(eventually([&] { return pool->stats().waiting == 1; }));
  first.release();
  auto second = waiting.get();
  EXPECT_EQ(second->id, 1);  // handed over, not opened anew
  EXPECT_EQ(pool->opened, 1);

  // Not reusable for the engine: closed on return, the next lease opens anew.
  second->reuse = false;
  second.release();
  EXPECT_EQ(g_closed, 1);
  EXPECT_EQ(pool->stats().size, 0u);
  auto third = run(pool->acquire());
  EXPECT_EQ(third->id, 2);

  // An idle connection that fails its health check is dropped, not lent.
  third->alive = false;
  third.release();
  auto fourth = run(pool->acquire());
  EXPECT_EQ(fourth->id, 3);
  EXPECT_EQ(g_closed, 2);
  fourth.release();
  run(pool->close());
  EXPECT_THROW(run(pool->acquire()), FakeError);
}

TEST(ServerPool, RetriesOnlyWhatIsWorthRetryingAndStopsAtTheDeadline) {
  auto pool = run(FakePool::create(options(2), 2));  // two refusals, then a connection
  EXPECT_EQ(pool->attempts, 3);
  EXPECT_EQ(pool->opened, 1);

  auto held = run(pool->acquire());
  pool->failures = 1;
  pool->retry = false;
  try {
    run(pool->acquire());
    FAIL() << "a refusal that is not retried must reach the caller";
  } catch (const FakeError& e) {
    EXPECT_FALSE(e.kind);
    EXPECT_STREQ(e.what(), "refused");
  }
  EXPECT_EQ(pool->stats().size, 1u);  // the failed attempt gave its slot back

  auto slow = run(FakePool::create(options(1, 200ms)));
  auto busy = run(slow->acquire());
  busy->reuse = false;
  busy.release();
  slow->failures = 1000;
  try {
    run(slow->acquire());
    FAIL() << "endless refusals must end at the acquire timeout";
  } catch (const FakeError& e) {
    EXPECT_EQ(e.kind, PoolFailure::Timeout);
    EXPECT_NE(std::string(e.what()).find("timed out after 200ms"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("last error: refused"), std::string::npos) << e.what();
  }
  EXPECT_EQ(slow->stats().size, 0u);
}

TEST(ServerPool, DetachedConnectionFreesItsSlotAndStaysOpen) {
  g_closed = 0;
  auto pool = run(FakePool::create(options(1)));
  auto lease = run(pool->acquire());
  auto own = lease.detach();
  EXPECT_FALSE(lease);
  EXPECT_EQ(pool->stats().size, 0u);
  auto next = run(pool->acquire());
  EXPECT_EQ(next->id, 2);
  EXPECT_EQ(own->id, 1);
  EXPECT_EQ(g_closed, 0);
}

TEST(ServerPool, CloseWaitsForLentConnectionsOrCutsThemAfterTheGrace) {
  // Without a grace, close() returns once the lease is back.
  {
    auto pool = run(FakePool::create(options(1)));
    auto lease = run(pool->acquire());
    auto closing = start(pool->close());
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
    lease.release();
    EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
  }
  // With one, a lease still held after it has its socket shut down, and
  // close() returns after a second grace at the latest.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto o = options(1);
  o.close_grace = 50ms;
  auto pool = run(FakePool::create(o));
  auto lease = run(pool->acquire());  // the idle one, opened without a socket
  lease->reuse = false;
  lease.release();
  pool->next_fd = sv[0];
  lease = run(pool->acquire());
  ASSERT_EQ(lease->fd, sv[0]);
  auto closing = start(pool->close());
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
  char byte = 0;
  EXPECT_EQ(::recv(sv[1], &byte, 1, 0), 0);  // the peer sees the cut
  lease.release();
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace korvanest::providers::database::driver
