#include "shell/gtk/main_queue.hpp"

#include <glib.h>

namespace korvanest::shell::gtk {

void MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  pending_.push_back(std::move(work));
  if (scheduled_) return;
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
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    if (closed_) return;
    batch.swap(pending_);
  }
  // Work posted while this batch runs lands in a fresh batch behind it.
  for (auto& work : batch) {
    if (closed()) return;
    work();
  }
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(pending_);
}

bool MainQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace korvanest::shell::gtk
