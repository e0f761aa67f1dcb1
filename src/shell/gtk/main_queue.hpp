// Work for the GTK main thread, posted from any thread and run in the order
// posted. Responders, events and channel messages all go through one queue,
// so the page sees them in the order the program produced them.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace korvanest::shell::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Any thread. Dropped once the queue is closed.
  void post(std::function<void()> work);
  // Main thread: pending and later work is dropped without running.
  void close();
  bool closed() const;

 private:
  static int drain(void* self);
  void run_pending();

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace korvanest::shell::gtk
