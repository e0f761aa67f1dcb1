// Helpers of the AI client tests: running a task to its end and collecting
// the events a client hands to its sink.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <mutex>
#include <vector>

#include "domain/ai/ai_provider.hpp"
#include "support/runtime.hpp"

namespace korvanest::testing {

template <class T>
T run_task(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

struct EventLog {
  std::mutex mutex;
  std::vector<domain::ai::AssistantStreamEvent> events;
  domain::ai::StreamEventSink sink() {
    return [this](domain::ai::AssistantStreamEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
  }
  // The JSON form of every event, one per element.
  json as_json() {
    std::lock_guard lock(mutex);
    json out = json::array();
    for (const auto& e : events) out.push_back(domain::ai::stream_event_to_json(e));
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

}  // namespace korvanest::testing
