// The statements that a cancel may stop, by query id.
//
// Invariants (under mutex_): an entry is registered with connection id 0
// until its connection is known; a cancel of such an entry marks it, and
// the mark is checked and taken in the same step that records the
// connection id, so a cancel is never lost between the two. An entry is
// removed by its own statement when it ends (only if it is still the same
// entry) or by the cancel that kills it. A kill loop runs only while the
// statement it aims at has not ended, and the statement's connection goes
// back to the pool only after that loop has stopped: KILL QUERY names a
// connection, and a late one would stop the connection's next statement.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "support/async_event.hpp"

namespace korvanest::providers::database::mysql {

// One registered statement, shared by its runner and a cancel.
struct RunningQuery {
  std::uint64_t connection_id = 0;
  bool cancel_requested = false;
  bool ended = false;
  bool killing = false;
  AsyncEvent kill_stopped;
};

class RunningQueries {
 public:
  // Registers (or replaces) the id with connection id 0.
  std::shared_ptr<RunningQuery> enter(const std::string& id);
  // Records the connection id; true when a cancel came first (the entry is
  // then removed and the caller must not send its statement).
  bool start(const std::string& id, const std::shared_ptr<RunningQuery>& entry, std::uint64_t connection_id);
  // The statement ended (or failed before it started); removes the entry if
  // it is still this one. Answers whether a kill loop is aimed at it.
  bool leave(const std::string& id, const std::shared_ptr<RunningQuery>& entry);
  // A cancel: none when nothing runs under the id or its connection is not
  // known yet (then the mark is set); otherwise the entry to kill, removed
  // from the map and marked as being killed.
  std::shared_ptr<RunningQuery> cancel(const std::string& id);
  // Whether the statement has ended (the kill loop's stop test).
  bool ended(const RunningQuery& entry) const;
  // The kill loop has stopped.
  void kill_done(RunningQuery& entry);

  std::size_t size() const;
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<RunningQuery>> map_;
};

// Takes a statement's entry out of the registry when the statement ends,
// however it ends; now() takes it out at once and answers as leave() does.
class RunningQueryScope {
 public:
  RunningQueryScope(RunningQueries& registry, const std::string& id, std::shared_ptr<RunningQuery> entry)
      : registry_(registry), id_(id), entry_(std::move(entry)) {}
  RunningQueryScope(const RunningQueryScope&) = delete;
  RunningQueryScope& operator=(const RunningQueryScope&) = delete;
  ~RunningQueryScope() {
    if (!done_) registry_.leave(id_, entry_);
  }
  bool now() {
    done_ = true;
    return registry_.leave(id_, entry_);
  }

 private:
  RunningQueries& registry_;
  const std::string& id_;
  std::shared_ptr<RunningQuery> entry_;
  bool done_ = false;
};

}  // namespace korvanest::providers::database::mysql
