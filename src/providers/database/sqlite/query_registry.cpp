/*
 * Maps statement ids to a shared cancel token and a count of the registrations holding it. add()
 * joins an existing entry or makes one, and the Registration it returns gives that place back
 * through release() when destroyed or overwritten. cancel() sets the token's flag but leaves the
 * entry until its holders release it. One mutex guards the map.
 */
#include "providers/database/sqlite/query_registry.hpp"

namespace korvanest::providers::database::sqlite {

QueryRegistry::Registration& QueryRegistry::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    id_ = std::move(other.id_);
    token_ = std::move(other.token_);
  }
  return *this;
}

// A null token marks an empty, moved-from or already released registration, so a second call does
// nothing. The weak pointer lets a registration outlive its registry.
void QueryRegistry::Registration::release() noexcept {
  if (!token_) return;
  if (auto registry = registry_.lock()) registry->remove(id_, token_.get());
  token_.reset();
  registry_.reset();
}

QueryRegistry::Registration QueryRegistry::add(const std::string& id) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[id];
  if (!e.token) e.token = std::make_shared<CancelToken>();
  ++e.count;
  Registration r;
  r.registry_ = weak_from_this();
  r.id_ = id;
  r.token_ = e.token;
  return r;
}

bool QueryRegistry::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.token->cancelled.store(true, std::memory_order_release);
  return true;
}

bool QueryRegistry::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return entries_.count(id) > 0;
}

void QueryRegistry::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void QueryRegistry::remove(const std::string& id, const CancelToken* token) noexcept {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  // After a clear() the id may have been registered anew: leave that alone.
  if (it == entries_.end() || it->second.token.get() != token) return;
  if (--it->second.count == 0) entries_.erase(it);
}

}  // namespace korvanest::providers::database::sqlite
