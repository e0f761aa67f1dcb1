#include "shell/gtk/main_queue.hpp"

#include <glib.h>

#include <algorithm>

namespace korvanest::shell::gtk {

MainQueue::MainQueue(std::size_t batch_bytes, std::size_t batches_in_flight)
    : batch_bytes_(batch_bytes), max_in_flight_(batches_in_flight ? batches_in_flight : 1) {}

void MainQueue::post(std::function<void()> work) {
  if (!work) return;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  pending_.push_back(Entry{std::move(work), {}, 0});
  schedule_locked();
}

void MainQueue::post_script(ScriptPiece piece) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // The last pending entry has not run yet: a batch there takes the piece,
  // and nothing posted before the piece can run later than it would have.
  if (!pending_.empty() && !pending_.back().work && pending_.back().bytes < batch_bytes_) {
    pending_.back().bytes += piece.text.size();
    pending_.back().pieces.push_back(std::move(piece));
    return;
  }
  Entry entry;
  entry.bytes = piece.text.size();
  entry.pieces.push_back(std::move(piece));
  pending_.push_back(std::move(entry));
  schedule_locked();
}

void MainQueue::set_script_runner(ScriptRunner runner) {
  std::lock_guard lock(mutex_);
  script_runner_ = std::move(runner);
}

void MainQueue::script_done(std::uint64_t batch) {
  std::lock_guard lock(mutex_);
  auto it = std::find(in_flight_.begin(), in_flight_.end(), batch);
  if (batch == 0 || it == in_flight_.end()) return;  // an answer for a batch already let go
  in_flight_.erase(it);
  if (!closed_ && !pending_.empty()) schedule_locked();
}

void MainQueue::release_scripts() {
  std::lock_guard lock(mutex_);
  in_flight_.clear();
  if (!closed_ && !pending_.empty()) schedule_locked();
}

void MainQueue::schedule_locked() {
  if (scheduled_) return;
  // A batch first in line waits while the page has its fill of them;
  // scheduling resumes with script_done.
  if (in_flight_.size() >= max_in_flight_ && !pending_.empty() && !pending_.front().work) return;
  scheduled_ = true;
  // The source keeps the queue alive until it has run.
  auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean { return MainQueue::drain(data); }, keep,
      [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
}

int MainQueue::drain(void* self) {
  (*static_cast<std::shared_ptr<MainQueue>*>(self))->run_pending();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() {
  std::deque<Entry> batch;
  ScriptRunner runner;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    if (closed_) return;
    batch.swap(pending_);
    runner = script_runner_;
  }
  // Work posted while this batch runs lands behind it.
  while (!batch.empty()) {
    Entry entry = std::move(batch.front());
    batch.pop_front();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (!entry.work) {
        if (in_flight_.size() >= max_in_flight_) {
          // Held back, with everything behind it, ahead of what came since.
          batch.push_front(std::move(entry));
          while (!batch.empty()) {
            pending_.push_front(std::move(batch.back()));
            batch.pop_back();
          }
          return;
        }
        id = ++last_batch_;
        in_flight_.push_back(id);
      }
    }
    if (entry.work) {
      entry.work();
      continue;
    }
    const bool evaluating = runner && runner(std::move(entry.pieces), id);
    if (!evaluating) script_done(id);
  }
}

void MainQueue::close() {
  std::deque<Entry> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(pending_);
}

bool MainQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace korvanest::shell::gtk
