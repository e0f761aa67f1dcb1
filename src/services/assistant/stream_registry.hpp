// Running chat turns by stream id, each with its cancellation token. One per
// process, shared by the turns and the cancel command.
//
// A turn registered under an id already in use replaces the older entry (the
// older token is dropped, not set). An entry is removed only by the turn that
// put it there: a registration whose token is no longer the one stored under
// its id leaves the newer turn's entry alone, so that turn stays cancellable.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "support/async_event.hpp"

namespace korvanest::services::assistant {

class StreamRegistry;

// Held by a running turn; removes its own entry when dropped.
class StreamRegistration {
 public:
  StreamRegistration(std::shared_ptr<StreamRegistry> registry, std::string stream_id, CancellationSignal token)
      : registry_(std::move(registry)), stream_id_(std::move(stream_id)), token_(std::move(token)) {}
  ~StreamRegistration();
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;

  const CancellationSignal& token() const noexcept { return token_; }

 private:
  std::shared_ptr<StreamRegistry> registry_;
  std::string stream_id_;
  CancellationSignal token_;
};

class StreamRegistry : public std::enable_shared_from_this<StreamRegistry> {
 public:
  // Puts a fresh token under the id (replacing any entry there).
  std::unique_ptr<StreamRegistration> register_stream(const std::string& stream_id);
  // Sets the token of a registered id; false when none is registered.
  bool cancel(const std::string& stream_id);
  bool contains(const std::string& stream_id) const;

 private:
  friend class StreamRegistration;
  // Removes the entry only while it still holds `token`.
  void remove_if_holds(const std::string& stream_id, const CancellationSignal& token);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, CancellationSignal> entries_;
};

}  // namespace korvanest::services::assistant
