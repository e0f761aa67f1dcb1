/*
 * Checks how the query tracker lists running queries and cancels them: by age, by the user, or by
 * session. A fake clock makes ages exact, and a scripted provider records the cancel calls that
 * reach it, so a test can compare three views of one cancel: the returned ids, the fired signal
 * and the script. A tick or a cancel marks an entry but leaves it listed; only unregistering it,
 * or registering its id again, takes it out. The last test covers the text that describes a
 * connection target.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "pool_fixture.hpp"
#include "providers/database/query_tracker/query_tracker.hpp"

namespace korvanest::testing {
namespace {

using providers::database::QueryTracker;
using providers::database::TrackedKind;
using domain::make_shared_text;

class QueryTrackerTest : public PoolFixture {
 protected:
  // The base set-up must run first, because the tracker is built from the clock and pool that the
  // base fixture supplies. Without the pool manager and the connection "c1", a cancel would have
  // no provider to reach.
  void SetUp() override {
    PoolFixture::SetUp();
    tracker = std::make_shared<QueryTracker>(clock);
    tracker->set_pool_manager(pool);
    connect("c1");
  }

  // Registers under connection "c1" with no session id, so these entries suit the age and user
  // cancels but not a session cancel. The returned signal is the one the tracker fires.
  CancellationSignal track(const std::string& id, TrackedKind kind = TrackedKind::Interactive) {
    return run_task(tracker->register_tracked_query("SELECT 1", make_shared_text(id), make_shared_text("c1"), nullptr,
                                                    kind));
  }

  std::shared_ptr<QueryTracker> tracker;
};

TEST_F(QueryTrackerTest, TheAgeLimitCancelsAt301SecondsButNotAt299) {
  auto young = track("young");
  clock->advance(std::chrono::seconds(2));
  auto old = track("old");
  // "young" is now 301 s old, "old" 299 s.
  clock->advance(std::chrono::seconds(299));
  auto cancelled = run_task(tracker->cleanup_tick(std::chrono::seconds(300)));
  EXPECT_EQ(cancelled, std::vector<std::string>{"young"});
  EXPECT_TRUE(young.fired());
  EXPECT_FALSE(old.fired());
  EXPECT_EQ(script->cancels(), std::vector<std::string>{"young"});

  // The entry stays listed until its operation removes it.
  auto listed = run_task(tracker->list_tracked_queries());
  EXPECT_EQ(listed.size(), 2u);
  // Two more seconds bring "old" from 299 to 301 s. "young" is still listed and older still, yet
  // it is not returned or sent to the provider a second time.
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(run_task(tracker->cleanup_tick(std::chrono::seconds(300))), std::vector<std::string>{"old"});
  EXPECT_EQ(script->cancels(), (std::vector<std::string>{"young", "old"}));
}

TEST_F(QueryTrackerTest, AUserCancelIsNotRepeatedByTheCleanUp) {
  auto signal = track("q");
  EXPECT_TRUE(run_task(tracker->cancel_tracked_query("q")));
  EXPECT_TRUE(signal.fired());
  // At 600 s the entry is far beyond the 300 s limit, so the empty result can only come from its
  // already being cancelled.
  clock->advance(std::chrono::seconds(600));
  EXPECT_TRUE(run_task(tracker->cleanup_tick(std::chrono::seconds(300))).empty());
  EXPECT_EQ(script->cancels(), std::vector<std::string>{"q"});
  EXPECT_FALSE(run_task(tracker->cancel_tracked_query("unknown")));
}

TEST_F(QueryTrackerTest, ExportsImportsAndBackupsAreNeverCancelledByAge) {
  auto exp = track("export", TrackedKind::Export);
  auto imp = track("import", TrackedKind::Import);
  auto bak = track("backup", TrackedKind::Backup);
  // Five hours are 18000 s, sixty times the limit passed to the tick, so only the kind of the
  // entries can spare them.
  clock->advance(std::chrono::hours(5));
  EXPECT_TRUE(run_task(tracker->cleanup_tick(std::chrono::seconds(300))).empty());
  EXPECT_FALSE(exp.fired());
  EXPECT_FALSE(imp.fired());
  EXPECT_FALSE(bak.fired());
  // The user can still cancel them.
  EXPECT_TRUE(run_task(tracker->cancel_tracked_query("export")));
  EXPECT_TRUE(exp.fired());
}

TEST_F(QueryTrackerTest, RegisteringAnIdAgainKeepsOnlyTheSecondEntry) {
  auto first = track("q");
  auto second = track("q");
  EXPECT_EQ(run_task(tracker->list_tracked_queries()).size(), 1u);
  run_task(tracker->cancel_tracked_query("q"));
  // Replacing an entry does not fire the signal it had. An operation that still holds the first
  // signal is therefore no longer reachable by a cancel under this id.
  EXPECT_FALSE(first.fired());
  EXPECT_TRUE(second.fired());
}

TEST_F(QueryTrackerTest, WithoutALiveProviderTheEntryIsStillCancelled) {
  // No connection named "gone" was opened, so there is no provider to call. The tick must still
  // fire the signal and mark the entry.
  auto signal = run_task(tracker->register_tracked_query("SELECT 1", make_shared_text("q"),
                                                         make_shared_text("gone"), nullptr));
  clock->advance(std::chrono::seconds(301));
  EXPECT_EQ(run_task(tracker->cleanup_tick(std::chrono::seconds(300))), std::vector<std::string>{"q"});
  EXPECT_TRUE(signal.fired());
  auto entry = run_task(tracker->find_tracked_query("q"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->cancelled);
}

TEST_F(QueryTrackerTest, UnregisteringRemovesWithoutFiring) {
  auto signal = track("q");
  run_task(tracker->unregister_tracked_query("q"));
  // The second call finds nothing under the id and must pass quietly, so an operation may
  // unregister twice.
  run_task(tracker->unregister_tracked_query("q"));
  EXPECT_FALSE(signal.fired());
  EXPECT_TRUE(run_task(tracker->list_tracked_queries()).empty());
}

TEST_F(QueryTrackerTest, TheSignalReachesAnOperationWhileItsProviderCallRuns) {
  // A long read holds shared access; the cancel fires the signal, which the
  // operation watches, and cancel_query reaches the provider meanwhile.
  auto signal = track("q");
  auto handle = *pool->find_provider("c1");
  // Shared ownership keeps the flag alive for the detached coroutine, which could outlast this
  // test body if a wait above its end fails.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      test_strand(),
      [handle, signal, finished]() -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        auto access = co_await handle->shared();
        // The || operator cancels the losing branch but resumes only when both have ended. After
        // the signal fires, the coroutine therefore still waits for the read, which is why the
        // test has to release it.
        co_await (access->execute_read("SELECT pg_sleep(600)", {}) || signal.wait());
        finished->store(true);
      },
      asio::detached);
  // Cancelling before the read has started would not prove that the call gets through while shared
  // access is held.
  ASSERT_TRUE(wait_until([&] { return script->read_started.is_set(); }));
  run_task(tracker->cancel_tracked_query("q"));
  EXPECT_EQ(script->cancels(), std::vector<std::string>{"q"});
  script->release_hangs.set();  // the fake read does not listen to cancellation
  EXPECT_TRUE(wait_until([&] { return finished->load(); }));
}

TEST_F(QueryTrackerTest, SessionCancelFiresOnlyThatSessionsEntries) {
  auto mine = run_task(tracker->register_tracked_query("SELECT 1", make_shared_text("a"), make_shared_text("c1"),
                                                       make_shared_text("s1")));
  auto other = run_task(tracker->register_tracked_query("SELECT 1", make_shared_text("b"), make_shared_text("c1"),
                                                        make_shared_text("s2")));
  EXPECT_EQ(run_task(tracker->cancel_session_queries("s1")), std::vector<std::string>{"a"});
  EXPECT_TRUE(mine.fired());
  EXPECT_FALSE(other.fired());
}

TEST(ConnectionTargetDescription, LeavesOutCredentialsAndOptions) {
  using providers::database::describe_connection_target;
  EXPECT_EQ(describe_connection_target("postgres://u:p@w@db.local:5432/app?sslmode=require"),
            "postgres://db.local:5432/app");
  EXPECT_EQ(describe_connection_target("mysql://db:3306/x"), "mysql://db:3306/x");
  // The key=value form yields the host alone; port and password are both dropped.
  EXPECT_EQ(describe_connection_target("host=db port=5432 password=secret"), "db");
  EXPECT_EQ(describe_connection_target("/tmp/file.db"), "/tmp/file.db");
}

}  // namespace
}  // namespace korvanest::testing
