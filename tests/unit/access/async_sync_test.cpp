/*
 * Checks a read-write lock, a one-shot event, a deadline wrapper and a keyed map, mostly from
 * coroutines. The try-calls run directly in the test body, while awaited work goes through
 * run_task or a spawn on the test strand. Locks, counters and maps are locals of each test, so a
 * coroutine that refers to them has to end before the test body does.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "support/app_error.hpp"
#include "support/async_event.hpp"
#include "support/async_rwlock.hpp"
#include "support/concurrent_map.hpp"
#include "support/deadline.hpp"
#include "support/wait_all.hpp"
#include "test_support.hpp"

namespace korvanest::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  AsyncRwLock lock;
  auto r1 = lock.try_lock_shared();
  auto r2 = lock.try_lock_shared();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_lock().has_value());
  r1.reset();
  r2.reset();
  auto w = lock.try_lock();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(lock.try_lock_shared().has_value());
}

TEST(AsyncRwLock, ACancelledWaitLeavesTheQueueAndUnblocksTheReadersBehindIt) {
  AsyncRwLock lock;
  auto reader = lock.try_lock_shared();
  // A writer that gives up after a while: while it waits, later readers
  // queue behind it; once it leaves they are granted.
  auto gave_up = run_task([](AsyncRwLock& l) -> Task<bool> {
    // The operator finishes with the side that completes first and cancels the other. The reader
    // is still held, so the lock cannot be granted, and index 1 means that the 30 ms timer won.
    auto r = co_await (l.lock() || sleep_for(std::chrono::milliseconds(30)));
    co_return r.index() == 1;
  }(lock));
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(lock.status().queued, 0u);
  // The first reader still holds the lock here, so a refusal could only come from a writer left in
  // the queue.
  EXPECT_TRUE(lock.try_lock_shared().has_value());
  reader.reset();
  EXPECT_TRUE(lock.try_lock().has_value());
}

TEST(AsyncRwLock, ExclusiveSectionsNeverOverlapUnderLoad) {
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  long counter = 0;  // written by writers only, read by readers
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back([](AsyncRwLock& l, std::atomic<int>& rd, std::atomic<int>& wr, std::atomic<int>& bad, long& c,
                       int i) -> Task<void> {
      for (int k = 0; k < 50; ++k) {
        // In each round k, 16 of the 64 values of i give remainder 0, so 50 rounds make 16 * 50 =
        // 800 writes, the total checked at the end.
        if ((i + k) % 4 == 0) {
          auto g = co_await l.lock();
          // fetch_add returns the count before this writer entered, so anything but 0 means that
          // two writers overlap.
          if (wr.fetch_add(1) != 0 || rd.load() != 0) ++bad;
          ++c;
          wr.fetch_sub(1);
        } else {
          auto g = co_await l.lock_shared();
          rd.fetch_add(1);
          if (wr.load() != 0) ++bad;
          // The counter is a plain long: only the lock orders this read against the writers'
          // increments.
          volatile long seen = c;
          (void)seen;
          rd.fetch_sub(1);
        }
      }
    }(lock, readers, writers, violations, counter, i));
  }
  run_task(wait_all(std::move(tasks)));
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(counter, 64 * 50 / 4);
}

TEST(AsyncEvent, WakesEveryWaiterOnceAndLaterWaitsPassAtOnce) {
  AsyncEvent event;
  std::atomic<int> woken{0};
  std::vector<Task<void>> waiters;
  for (int i = 0; i < 8; ++i) {
    // The event is taken by value; copies share one state, so setting the original wakes these
    // waiters.
    waiters.push_back([](AsyncEvent e, std::atomic<int>& n) -> Task<void> {
      co_await e.wait();
      ++n;
    }(event, woken));
  }
  auto all = asio::co_spawn(test_strand(), wait_all(std::move(waiters)), asio::use_future);
  EXPECT_TRUE(event.set());
  EXPECT_FALSE(event.set());
  all.get();
  EXPECT_EQ(woken.load(), 8);
  run_task(event.wait());
}

TEST(WithDeadline, ReturnsAtTheBoundWithoutWaitingForTheOperation) {
  AsyncEvent never;
  auto hang = [](AsyncEvent e) -> Task<int> {
    co_await e.wait();
    co_return 1;
  };
  EXPECT_FALSE(run_task(with_deadline<int>(std::chrono::milliseconds(20), hang(never))).has_value());
  EXPECT_EQ(run_task(with_deadline<int>(std::chrono::seconds(5), [](int v) -> Task<int> { co_return v; }(7))), 7);
  EXPECT_THROW(run_task(with_deadline<int>(std::chrono::seconds(5), []() -> Task<int> {
                 // The co_return below is unreachable, but it makes the lambda a coroutine, so the
                 // exception passes through the awaited task instead of leaving the call itself.
                 throw AppError::from_code(ErrorCode::CONN_005);
                 co_return 0;
               }())),
               AppError);
  never.set();
}

TEST(ConcurrentMap, HoldsOneEntryPerKey) {
  ConcurrentMap<std::string, int> map;
  EXPECT_EQ(map.get_or_insert("a", [] { return 1; }), 1);
  EXPECT_EQ(map.get_or_insert("a", [] { return 2; }), 1);
  // insert_or_assign hands back the replaced value, whereas update hands back the callback's
  // result: 3 becomes 4.
  EXPECT_EQ(map.insert_or_assign("a", 3), 1);
  EXPECT_EQ(map.update("a", [](int& v) { return ++v; }), 4);
  EXPECT_FALSE(map.update("b", [](int& v) { return v; }).has_value());
  EXPECT_EQ(map.remove("a"), 4);
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace korvanest::testing
