// A shell that can deliver several events to the page in one trip to its
// main thread; each is still its own event to the page's listeners.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanest::shell {

class BatchEventSink {
 public:
  virtual ~BatchEventSink() = default;
  // Names already checked (is_valid_event_name). Whether they were sent.
  virtual bool emit_many(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& events) = 0;
};

}  // namespace korvanest::shell
