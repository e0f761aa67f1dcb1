/*
 * Registers statements by id and joins a cancel to the session that runs them, all under one
 * mutex; callers go through enter, start and leave in that order.
 */
#include "providers/database/mssql/ms_running.hpp"

namespace korvanest::providers::database::mssql {

std::shared_ptr<MsRunning::Entry> MsRunning::enter(const std::string& id) {
  auto entry = std::make_shared<Entry>();
  std::lock_guard lock(mutex_);
  entries_[id] = entry;
  return entry;
}

bool MsRunning::start(const std::string& id, const std::shared_ptr<Entry>& entry, MsConnection& conn) {
  std::lock_guard lock(mutex_);
  if (cancelled_.erase(id) > 0) return true;
  entry->conn = &conn;
  entry->spid = conn.spid();
  return false;
}

void MsRunning::leave(const std::string& id, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  // Cleared under the lock, so that a later cancel cannot reach a session the caller has finished
  // with.
  entry->conn = nullptr;
  auto it = entries_.find(id);
  // An id entered again has replaced the entry; the comparison keeps the earlier caller from
  // removing the later one's.
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
  cancelled_.erase(id);
}

bool MsRunning::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second->conn) {
    it->second->conn->request_cancel();
  } else {
    cancelled_.insert(id);
  }
  return true;
}

std::size_t MsRunning::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace korvanest::providers::database::mssql
