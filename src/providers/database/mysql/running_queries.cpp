/*
 * Keeps running statements by query id and settles, under one mutex, the race between a statement
 * that starts or ends and a cancel. A runner calls enter, start and leave in that order; a
 * successful cancel hands the entry to a kill loop, which polls ended and finishes with kill_done.
 */
#include "providers/database/mysql/running_queries.hpp"

namespace korvanest::providers::database::mysql {

std::shared_ptr<RunningQuery> RunningQueries::enter(const std::string& id) {
  auto entry = std::make_shared<RunningQuery>();
  std::lock_guard lock(mutex_);
  // With a repeated id the older entry stays with its runner but can no longer be cancelled by id.
  map_[id] = entry;
  return entry;
}

bool RunningQueries::start(const std::string& id, const std::shared_ptr<RunningQuery>& entry,
                           std::uint64_t connection_id) {
  std::lock_guard lock(mutex_);
  if (entry->cancel_requested) {
    auto it = map_.find(id);
    if (it != map_.end() && it->second == entry) map_.erase(it);
    entry->ended = true;
    return true;
  }
  entry->connection_id = connection_id;
  return false;
}

bool RunningQueries::leave(const std::string& id, const std::shared_ptr<RunningQuery>& entry) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it != map_.end() && it->second == entry) map_.erase(it);
  entry->ended = true;
  return entry->killing;
}

std::shared_ptr<RunningQuery> RunningQueries::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  auto entry = it->second;
  if (entry->connection_id == 0) {
    entry->cancel_requested = true;
    return nullptr;
  }
  map_.erase(it);
  if (entry->ended) return nullptr;
  entry->killing = true;
  return entry;
}

bool RunningQueries::ended(const RunningQuery& entry) const {
  std::lock_guard lock(mutex_);
  return entry.ended;
}

void RunningQueries::kill_done(RunningQuery& entry) {
  {
    std::lock_guard lock(mutex_);
    // A statement that leaves after this sees no kill pending and does not wait; one that left
    // earlier is woken by the event.
    entry.killing = false;
  }
  entry.kill_stopped.set();
}

std::size_t RunningQueries::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

bool RunningQueries::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return map_.count(id) != 0;
}

}  // namespace korvanest::providers::database::mysql
