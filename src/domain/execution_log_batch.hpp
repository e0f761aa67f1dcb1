// Log events of many statements kept in their order and sent together: a
// script of thousands of statements hands the shell one delivery per batch
// instead of one per statement. The page still gets every event, each as
// its own, in the same order and with the same texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "domain/events.hpp"

namespace korvanest::domain {

// An emitter that can take several events in one delivery.
class BatchEventEmitter {
 public:
  virtual ~BatchEventEmitter() = default;
  // The events in their order; whether all were delivered. Never throws.
  virtual bool emit_app_events(std::vector<AppEvent> events) = 0;
};

class ExecutionLogBatch {
 public:
  void add(ExecutionLogEvent event) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(event));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // Sends what was added since the last flush, in one delivery where the
  // emitter takes batches; with no emitter they are dropped, as a single
  // event would be.
  void flush(EventEmitter* emitter) { deliver(emitter, take()); }

  // What was added since the last flush or take, for a sender of its own.
  std::vector<AppEvent> take() {
    std::vector<AppEvent> out;
    std::lock_guard lock(mutex_);
    out.swap(events_);
    return out;
  }

  // Sends events in one delivery where the emitter takes batches.
  static void deliver(EventEmitter* emitter, std::vector<AppEvent> out) {
    if (!emitter || out.empty()) return;
    if (auto* batch = dynamic_cast<BatchEventEmitter*>(emitter)) {
      batch->emit_app_events(std::move(out));
      return;
    }
    for (auto& event : out) emitter->emit_app_event(std::move(event));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AppEvent> events_;
};

// A connection's stored facts as a caller read them once for many
// statements (a script), so that the store is not asked per statement.
struct KnownConnectionFacts {
  std::string name;
  bool read_only = false;
};

// What a script's statement travels with beyond its options: the facts
// read once, and where its log event waits to be sent with the others.
struct ScriptStatementContext {
  std::shared_ptr<const KnownConnectionFacts> known_connection;  // none: read from the store
  std::shared_ptr<ExecutionLogBatch> log_batch;                  // none: the event is sent at once
};

}  // namespace korvanest::domain
