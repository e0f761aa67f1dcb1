/*
 * Keeps a mutex-guarded map from stream id to cancellation token, where registering stores one
 * copy and gives the turn another, and the registration's destructor takes the entry out again.
 */
#include "services/assistant/stream_registry.hpp"

namespace korvanest::services::assistant {

StreamRegistration::~StreamRegistration() {
  if (registry_) registry_->remove_if_holds(stream_id_, token_);
}

std::unique_ptr<StreamRegistration> StreamRegistry::register_stream(const std::string& stream_id) {
  CancellationSignal token;
  {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(stream_id, token);
  }
  return std::make_unique<StreamRegistration>(shared_from_this(), stream_id, token);
}

bool StreamRegistry::cancel(const std::string& stream_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(stream_id);
  if (it == entries_.end()) return false;
  // Firing leaves the entry in place until the registration is destroyed, so a repeated cancel
  // still returns true.
  it->second.fire();
  return true;
}

bool StreamRegistry::contains(const std::string& stream_id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(stream_id);
}

void StreamRegistry::remove_if_holds(const std::string& stream_id, const CancellationSignal& token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(stream_id);
  // Comparing tokens matters when an id is reused: the older turn ends without erasing the newer
  // one's entry.
  if (it != entries_.end() && it->second.same_as(token)) entries_.erase(it);
}

}  // namespace korvanest::services::assistant
