// The window's main-thread queue: work and script pieces run in the order
// posted, pieces queued back to back run as one batch, and nothing that was
// posted after other work joins a batch ahead of it.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/main_queue.hpp"

namespace korvanest::shell::gtk {
namespace {

// What the main thread saw, in order: "w:<name>" for work, "[a,b]" for a batch.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> items;
  void add(std::string item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
  }
};

std::string batch_text(const std::vector<ScriptPiece>& pieces) {
  std::string batch = "[";
  for (std::size_t i = 0; i < pieces.size(); ++i) batch += (i ? "," : "") + pieces[i].text;
  return batch + "]";
}

std::shared_ptr<MainQueue> queue_seen_by(Seen& seen) {
  auto queue = std::make_shared<MainQueue>();
  queue->set_script_runner([&seen](std::vector<ScriptPiece> pieces, std::uint64_t) {
    seen.add(batch_text(pieces));
    return false;  // done at once
  });
  return queue;
}

void run_until_idle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

ScriptPiece piece(std::string text) { return ScriptPiece{std::move(text), {}, {}}; }

TEST(MainQueue, PiecesQueuedBackToBackRunAsOneBatchAndWorkKeepsItsPlace) {
  Seen seen;
  auto queue = queue_seen_by(seen);
  queue->post_script(piece("a"));
  queue->post_script(piece("b"));
  queue->post([&] { seen.add("w:1"); });
  queue->post_script(piece("c"));
  queue->post([&] { seen.add("w:2"); });
  queue->post([&] { seen.add("w:3"); });
  queue->post_script(piece("d"));
  queue->post_script(piece("e"));
  run_until_idle();
  EXPECT_EQ(seen.items, (std::vector<std::string>{"[a,b]", "w:1", "[c]", "w:2", "w:3", "[d,e]"}));
}

TEST(MainQueue, WorkPostedWhileABatchRunsComesAfterIt) {
  Seen seen;
  auto queue = std::make_shared<MainQueue>();
  queue->set_script_runner([&](std::vector<ScriptPiece> pieces, std::uint64_t) {
    seen.add(batch_text(pieces));
    if (pieces.front().text == "first") {
      // Posted from inside the batch: a fresh batch behind this one.
      queue->post_script(piece("later"));
      queue->post([&] { seen.add("w:later"); });
    }
    return false;
  });
  queue->post_script(piece("first"));
  queue->post([&] { seen.add("w:queued"); });
  run_until_idle();
  EXPECT_EQ(seen.items, (std::vector<std::string>{"[first]", "w:queued", "[later]", "w:later"}));
}

// While the page evaluates a batch, the next one waits and takes what comes;
// work behind the batch that was sent runs on, work behind the waiting one waits.
TEST(MainQueue, ABatchWaitsForTheOneThePageIsStillEvaluating) {
  Seen seen;
  std::vector<std::uint64_t> sent;
  auto queue = std::make_shared<MainQueue>();
  queue->set_script_runner([&](std::vector<ScriptPiece> pieces, std::uint64_t batch) {
    seen.add(batch_text(pieces));
    sent.push_back(batch);
    return true;  // the page is evaluating
  });
  queue->post_script(piece("a"));
  queue->post([&] { seen.add("w:1"); });
  queue->post_script(piece("b"));
  queue->post([&] { seen.add("w:2"); });
  run_until_idle();
  EXPECT_EQ(seen.items, (std::vector<std::string>{"[a]", "w:1"}));

  queue->post_script(piece("c"));
  queue->post_script(piece("d"));
  run_until_idle();
  ASSERT_EQ(sent.size(), 1u);
  queue->script_done(sent[0] + 1);  // no such batch in flight: nothing moves
  run_until_idle();
  EXPECT_EQ(seen.items.size(), 2u);

  queue->script_done(sent[0]);
  run_until_idle();
  EXPECT_EQ(seen.items, (std::vector<std::string>{"[a]", "w:1", "[b]", "w:2"}));
  queue->post_script(piece("e"));  // joins the batch waiting behind w:2
  queue->script_done(sent[0]);     // an old answer again: b is still in flight
  run_until_idle();
  EXPECT_EQ(seen.items.size(), 4u);

  queue->release_scripts();  // the page that ran b is gone
  run_until_idle();
  EXPECT_EQ(seen.items, (std::vector<std::string>{"[a]", "w:1", "[b]", "w:2", "[c,d,e]"}));
}

// With room for two batches the next goes out while the page evaluates one;
// the third waits, in its place, for either to end.
TEST(MainQueue, ASecondBatchGoesOutWhileThePageEvaluatesTheFirst) {
  Seen seen;
  std::vector<std::uint64_t> sent;
  auto queue = std::make_shared<MainQueue>(MainQueue::kDefaultBatchBytes, 2);
  queue->set_script_runner([&](std::vector<ScriptPiece> pieces, std::uint64_t batch) {
    seen.add(batch_text(pieces));
    sent.push_back(batch);
    return true;
  });
  queue->post_script(piece("a"));
  queue->post([&] { seen.add("w:1"); });
  queue->post_script(piece("b"));
  queue->post([&] { seen.add("w:2"); });
  queue->post_script(piece("c"));
  queue->post([&] { seen.add("w:3"); });
  run_until_idle();
  EXPECT_EQ(seen.items, (std::vector<std::string>{"[a]", "w:1", "[b]", "w:2"}));
  queue->post_script(piece("d"));  // behind w:3, a batch of its own
  queue->script_done(sent[1]);     // the second ends first: c goes
  run_until_idle();
  EXPECT_EQ(seen.items, (std::vector<std::string>{"[a]", "w:1", "[b]", "w:2", "[c]", "w:3"}));
  queue->post_script(piece("e"));  // joins d: a and c are with the page
  run_until_idle();
  EXPECT_EQ(seen.items.size(), 6u);
  queue->script_done(sent[0]);
  run_until_idle();
  EXPECT_EQ(seen.items.back(), "[d,e]");
}

TEST(MainQueue, ABigBatchTakesNoMorePieces) {
  Seen seen;
  auto queue = queue_seen_by(seen);
  const std::string big(MainQueue::kDefaultBatchBytes / 4 * 3, 'x');
  queue->post_script(piece(big + "1"));
  queue->post_script(piece(big + "2"));  // joins: the batch was below the bound
  queue->post_script(piece(big + "3"));  // the batch is past it: a new one
  queue->post_script(piece("4"));
  run_until_idle();
  ASSERT_EQ(seen.items.size(), 2u);
  EXPECT_EQ(seen.items[0], "[" + big + "1," + big + "2]");
  EXPECT_EQ(seen.items[1], "[" + big + "3,4]");
}

TEST(MainQueue, NothingRunsOnceClosed) {
  Seen seen;
  auto queue = queue_seen_by(seen);
  queue->post_script(piece("queued"));
  queue->post([&] { seen.add("w:queued"); });
  queue->close();
  queue->post_script(piece("late"));
  queue->post([&] { seen.add("w:late"); });
  run_until_idle();
  EXPECT_TRUE(seen.items.empty());
  EXPECT_TRUE(queue->closed());
}

// Producers on other threads while the main thread drains, with batches done
// at once and with batches the page answers later: whatever the batching,
// every producer's items arrive whole and in its own order, and a piece never
// runs before work its producer posted ahead of it.
TEST(MainQueue, ItemsFromOtherThreadsArriveInEachProducersOrder) {
  for (const bool answered_later : {false, true}) {
    SCOPED_TRACE(answered_later ? "answered later" : "done at once");
    Seen seen;
    auto queue = std::make_shared<MainQueue>();
    queue->set_script_runner([&](std::vector<ScriptPiece> pieces, std::uint64_t batch) {
      seen.add(batch_text(pieces));
      if (!answered_later) return false;
      struct Answer {
        std::shared_ptr<MainQueue> queue;
        std::uint64_t batch;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            auto* answer = static_cast<Answer*>(data);
            answer->queue->script_done(answer->batch);
            return G_SOURCE_REMOVE;
          },
          new Answer{queue, batch}, [](gpointer data) { delete static_cast<Answer*>(data); });
      return true;
    });
    constexpr int kProducers = 3;
    constexpr int kItems = 3000;
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kItems; ++i) {
          const std::string name = std::to_string(p) + "." + std::to_string(i);
          if (i % 7 == 0) queue->post([&seen, name] { seen.add("w:" + name); });
          else queue->post_script(piece(name));
        }
        finished.fetch_add(1);
      });
    }
    while (finished.load() < kProducers) g_main_context_iteration(nullptr, FALSE);
    for (auto& t : producers) t.join();
    run_until_idle();

    std::vector<int> next(kProducers, 0);
    auto take = [&](const std::string& name) {
      const auto dot = name.find('.');
      const int p = std::stoi(name.substr(0, dot));
      EXPECT_EQ(std::stoi(name.substr(dot + 1)), next[p]) << "producer " << p;
      next[p] = std::stoi(name.substr(dot + 1)) + 1;
    };
    for (const auto& item : seen.items) {
      if (item.rfind("w:", 0) == 0) {
        take(item.substr(2));
        continue;
      }
      std::size_t start = 1;
      while (start < item.size() - 1) {
        const auto end = item.find(',', start);
        const auto stop = end == std::string::npos ? item.size() - 1 : end;
        take(item.substr(start, stop - start));
        start = stop + 1;
      }
    }
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems) << "producer " << p;
  }
}

TEST(BatchScript, RefusedPositionsAreReadBackAndNothingElse) {
  struct Case {
    const char* answer;
    std::vector<bool> refused;
  };
  const Case cases[] = {
      {"", {false, false, false}},
      {"1", {false, true, false}},
      {"0,2", {true, false, true}},
      {"2,0,2", {true, false, true}},
      {"3,99,18446744073709551617", {false, false, false}},  // past the batch, however long
  };
  for (const auto& c : cases) EXPECT_EQ(refused_pieces(c.answer, 3), c.refused) << c.answer;
}

}  // namespace
}  // namespace korvanest::shell::gtk
