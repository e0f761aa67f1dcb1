/*
 * Keeps shared objects in a mutex-guarded map under ids that count up from 1 and are not reused
 * after a close.
 */
#include "shell/plugins/resource_table.hpp"

namespace korvanest::shell::plugins {

std::uint64_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  const auto id = next_++;
  resources_[id] = std::move(resource);
  return id;
}

bool ResourceTable::close(std::uint64_t id) {
  std::shared_ptr<Resource> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = resources_.find(id);
  if (it == resources_.end()) return false;
  // Moving the pointer out first keeps erase from running the object's destructor while the mutex
  // is held.
  dropped = std::move(it->second);
  resources_.erase(it);
  return true;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return resources_.size();
}

std::shared_ptr<Resource> ResourceTable::find(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(id);
  return it == resources_.end() ? nullptr : it->second;
}

}  // namespace korvanest::shell::plugins
