// The blocking pool starts its threads as work comes, and work given to it runs
// as it did on a pool of threads started at once.
#include "support/runtime.hpp"

#include "support/app_error.hpp"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

namespace korvanest {
namespace {

using namespace std::chrono_literals;

// Holds every job given to it until `count` of them are running at once.
class Gate {
 public:
  explicit Gate(int count) : count_(count) {}
  // False when the others did not come in time.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ >= count_) cv_.notify_all();
    return cv_.wait_for(lock, 10s, [this] { return arrived_ >= count_; });
  }

 private:
  const int count_;
  int arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
};

TEST(BlockingPool, StartsNoThreadUntilWorkComesAndOneForOneJobAtATime) {
  BlockingPool pool(8);
  EXPECT_EQ(pool.threads_started(), 0u);
  for (int i = 0; i < 5; ++i) {
    std::promise<int> done;
    asio::post(pool.get_executor(), [&done, i] { done.set_value(i); });
    EXPECT_EQ(done.get_future().get(), i);
  }
  // Each job came when the one before had ended: one thread served them all
  // (the last job's end is counted just after its promise is kept).
  EXPECT_LE(pool.threads_started(), 2u);
}

TEST(BlockingPool, GrowsForJobsThatRunTogetherUpToItsLimit) {
  for (unsigned together : {2u, 6u}) {
    SCOPED_TRACE(together);
    BlockingPool pool(6);
    Gate gate(static_cast<int>(together));
    std::vector<std::future<bool>> results;
    for (unsigned i = 0; i < together; ++i) {
      auto job = std::make_shared<std::packaged_task<bool()>>([&gate] { return gate.arrive_and_wait(); });
      results.push_back(job->get_future());
      asio::post(pool.get_executor(), [job] { (*job)(); });
    }
    for (auto& r : results) EXPECT_TRUE(r.get()) << "the jobs did not run at once";
    EXPECT_EQ(pool.threads_started(), together);
  }
}

TEST(BlockingPool, WorkBeyondTheLimitWaitsForAThreadAndStillRuns) {
  BlockingPool pool(2);
  std::atomic<int> ran{0};
  std::vector<std::future<void>> results;
  for (int i = 0; i < 20; ++i) {
    auto job = std::make_shared<std::packaged_task<void()>>([&ran] {
      std::this_thread::sleep_for(1ms);
      ++ran;
    });
    results.push_back(job->get_future());
    asio::post(pool.get_executor(), [job] { (*job)(); });
  }
  for (auto& r : results) r.get();
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(pool.threads_started(), 2u);
}

TEST(BlockingPool, AFailedJobLeavesItsThreadToTheNext) {
  BlockingPool pool(4);
  auto failing = std::make_shared<std::packaged_task<void()>>([] { throw std::runtime_error("driver failed"); });
  auto result = failing->get_future();
  asio::post(pool.get_executor(), [failing] { (*failing)(); });
  EXPECT_THROW(result.get(), std::runtime_error);
  std::this_thread::sleep_for(20ms);  // the job's end is counted after its promise
  std::promise<void> next;
  asio::post(pool.get_executor(), [&next] { next.set_value(); });
  next.get_future().get();
  EXPECT_EQ(pool.threads_started(), 1u);
}

TEST(BlockingPool, AStrandOnItRunsItsJobsOneAtATimeInOrder) {
  BlockingPool pool(4);
  auto strand = asio::make_strand(pool.get_executor());
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) {
    asio::post(strand, [&, i] {
      if (++inside > 1) overlapped = true;
      order.push_back(i);
      --inside;
      if (i == 49) done.set_value();
    });
  }
  done.get_future().get();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(BlockingPool, StopEndsItsThreadsAndDropsQueuedWork) {
  BlockingPool pool(1);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> second_ran{false};
  asio::post(pool.get_executor(), [&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().get();
  asio::post(pool.get_executor(), [&second_ran] { second_ran = true; });
  pool.stop();
  release.set_value();
  pool.join();
  EXPECT_FALSE(second_ran.load());
}

TEST(RunBlocking, ACoroutineOnItsExecutorHandsBackItsResult) {
  Runtime runtime(2, 3);
  auto& pool = runtime.blocking_pool();
  auto value = asio::co_spawn(
      runtime.executor(),
      [&pool]() -> Task<int> {
        auto job = [] { return 42; };
        co_return co_await asio::co_spawn(pool.get_executor(), [job]() -> Task<int> { co_return job(); },
                                          asio::use_awaitable);
      },
      asio::use_future);
  EXPECT_EQ(value.get(), 42);
  EXPECT_EQ(pool.threads_started(), 1u);
  EXPECT_LE(pool.max_threads(), 3u);
}

TEST(RunBlocking, TheGlobalRuntimeRunsBlockingCallsOnItsPool) {
  auto failing = [] {
    throw std::runtime_error("no such file");
    return 0;
  };
  auto answer = [] { return std::this_thread::get_id(); };
  auto task = [&]() -> Task<std::pair<bool, std::thread::id>> {
    bool threw = false;
    try {
      co_await run_blocking(failing);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    co_return std::pair{threw, co_await run_blocking(answer)};
  };
  auto [threw, id] =
      asio::co_spawn(asio::make_strand(Runtime::global().executor()), task(), asio::use_future).get();
  EXPECT_TRUE(threw);
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_GE(Runtime::global().blocking_pool().threads_started(), 1u);
}

// Waits whose end a server decides take no thread of the blocking pool:
// with the pool's every thread held by them, blocking work still runs; one
// wait more than the allowance is refused at once, and its permit comes
// back when a wait ends, also by an exception.
TEST(RunWaiting, WaitsHoldNoPoolThreadAndTheAllowanceRefusesOneMore) {
  Runtime runtime(2, 2);
  WaitAllowance allowance(3);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> waiting{0};
  auto spawn_wait = [&](bool fail) {
    auto wait = [released, fail, &waiting] {
      ++waiting;
      released.wait();
      if (fail) throw std::runtime_error("server went away");
      return std::this_thread::get_id();
    };
    return asio::co_spawn(runtime.executor(), run_waiting(allowance, wait), asio::use_future);
  };
  std::vector<std::future<std::thread::id>> waits;
  for (int i = 0; i < 3; ++i) waits.push_back(spawn_wait(i == 2));
  while (waiting.load() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(allowance.running(), 3u);

  auto refused = spawn_wait(false);
  try {
    refused.get();
    ADD_FAILURE() << "a fourth wait was let in";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_004");
    EXPECT_NE(e.message().find("3 commands are waiting on their servers already"), std::string::npos) << e.message();
  }
  // The pool is untouched: its work runs beside the waits.
  auto& pool = runtime.blocking_pool();
  auto work = [] { return 7; };
  auto done = asio::co_spawn(
      runtime.executor(),
      [&pool, work]() -> Task<int> {
        co_return co_await asio::co_spawn(pool.get_executor(), [work]() -> Task<int> { co_return work(); },
                                          asio::use_awaitable);
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), 7);

  release.set_value();
  EXPECT_NE(waits[0].get(), std::this_thread::get_id());
  waits[1].get();
  EXPECT_THROW(waits[2].get(), std::runtime_error);
  for (int i = 0; i < 1000 && allowance.running() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(allowance.running(), 0u);
  auto again = [] { return 1; };
  EXPECT_EQ(asio::co_spawn(runtime.executor(), run_waiting(allowance, again), asio::use_future).get(), 1);
}

}  // namespace
}  // namespace korvanest
