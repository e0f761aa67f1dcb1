// Work for the GTK main thread, posted from any thread and run in the order
// posted. Responders, events and channel messages all go through one queue,
// so the page sees them in the order the program produced them.
//
// Script for the page (events, channel messages) is posted in pieces. Pieces
// posted one after another, with no other work between them, run together:
// one call of the script runner with all of them, in order, so that a burst
// of messages costs the page one evaluation instead of one each. While the
// page has its fill of batches (one by default), the next is held back and
// takes every piece that comes meanwhile (and what was posted behind it waits
// with it): a page that falls behind gets fewer, larger scripts instead of a
// growing line of them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvanest::shell::gtk {

struct ScriptPiece {
  // One item of a batch for the page (see bridge_script.hpp). With `settle`
  // set, a channel message the page may refuse (a channel it no longer holds).
  std::string text;
  // Asked on the main thread just before the pieces run: false leaves this
  // one out (its channel was dropped meanwhile). Empty: always wanted.
  std::function<bool()> wanted;
  // Told once how the piece ended: the page took it, or refused it (it named
  // the piece, or could not run the batch at all), or it was left out (not
  // refused). Not told when the queue closes first.
  std::function<void(bool refused)> settle;
};

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // A batch past `batch_bytes` of script takes no more pieces: the next
  // starts a new one. Up to `batches_in_flight` batches are with the page
  // at a time.
  explicit MainQueue(std::size_t batch_bytes = kDefaultBatchBytes, std::size_t batches_in_flight = 1);

  // The page reads a batch as one task, the window drawing no frame meanwhile.
  // Rows streaming into a table view cost it about 0.06 ms a kilobyte (their
  // arrays and texts made, handed to the view): a batch of half a megabyte
  // held a frame back 30-36 ms, one of 96 kB 5-6 ms, for the same pace.
  static constexpr std::size_t kDefaultBatchBytes = std::size_t{96} << 10;

  // Runs a batch on the main thread. Answers true when the page is now
  // evaluating it: it counts as with the page until script_done(batch).
  using ScriptRunner = std::function<bool(std::vector<ScriptPiece> pieces, std::uint64_t batch)>;

  // Any thread. Dropped once the queue is closed.
  void post(std::function<void()> work);
  // Any thread. Joins the pieces posted just before it unless other work
  // came between. Dropped once the queue is closed.
  void post_script(ScriptPiece piece);
  // Main thread, before any script is posted. Without one, pieces are dropped.
  void set_script_runner(ScriptRunner runner);
  // Main thread: the page has finished `batch` (or will never answer for it).
  void script_done(std::uint64_t batch);
  // Main thread: the page that was evaluating is gone; what waits runs on.
  void release_scripts();
  // Main thread: pending and later work is dropped without running.
  void close();
  bool closed() const;

 private:
  struct Entry {
    std::function<void()> work;       // set, or
    std::vector<ScriptPiece> pieces;  // a batch of script
    std::size_t bytes = 0;            // the batch's script text
  };

  static int drain(void* self);
  void schedule_locked();
  void run_pending();

  mutable std::mutex mutex_;
  std::deque<Entry> pending_;
  ScriptRunner script_runner_;
  const std::size_t batch_bytes_;
  const std::size_t max_in_flight_;
  std::uint64_t last_batch_ = 0;
  std::vector<std::uint64_t> in_flight_;  // oldest first
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace korvanest::shell::gtk
