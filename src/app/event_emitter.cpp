/*
 * Passes application events to the shell as a name and a JSON payload, singly or in batches.
 * Payloads are built before the lock is taken; the shell pointer is then tested and used under a
 * shared lock, so several threads can emit at once. Exceptions raised on the way are turned into a
 * false result.
 */
#include <exception>
#include <shared_mutex>

#include "app/application.hpp"
#include "domain/execution_log_batch.hpp"
#include "shell/batch_events.hpp"

namespace korvanest::app {
namespace {

using json = domain::json;

// Forwards events to the shell until the shell's run ends: work still going
// on then (a connect waiting for its server, a close) emits into nothing
// rather than into a shell that is gone.
class ShellEventEmitter final : public ShellEmitter, public domain::BatchEventEmitter {
 public:
  explicit ShellEventEmitter(shell::Shell& shell) : shell_(&shell) {}

  // Waits for emits in progress, since they hold the lock shared throughout the shell call. Must
  // not be called from within an emit on the same thread, which already holds the mutex.
  void detach() override {
    std::unique_lock lock(mutex_);
    shell_ = nullptr;
  }

  bool emit_app_event(domain::AppEvent event) override {
    try {
      return emit_json_event(domain::app_event_name(event), domain::app_event_payload(event));
    } catch (...) {
      return false;
    }
  }

  bool emit_app_events(std::vector<domain::AppEvent> events) override {
    try {
      std::vector<std::pair<std::string, json>> out;
      out.reserve(events.size());
      for (const auto& event : events) {
        std::string name(domain::app_event_name(event));
        // A bad name is dropped without making the result false, unlike in emit_json_event.
        if (!shell::is_valid_event_name(name)) continue;
        out.emplace_back(std::move(name), domain::app_event_payload(event));
      }
      std::shared_lock lock(mutex_);
      if (!shell_) return false;
      if (auto* batch = dynamic_cast<shell::BatchEventSink*>(shell_)) return batch->emit_many(out);
      bool all = true;
      // The emit stands left of && so that one failure does not stop later events.
      for (const auto& [name, payload] : out) all = shell_->emit(name, payload) && all;
      return all;
    } catch (...) {
      return false;
    }
  }

  bool emit_json_event(std::string_view name, const json& payload) override {
    if (!shell::is_valid_event_name(name)) return false;
    try {
      std::shared_lock lock(mutex_);
      return shell_ && shell_->emit(name, payload);
    } catch (...) {
      return false;
    }
  }

 private:
  std::shared_mutex mutex_;
  shell::Shell* shell_;
};

}  // namespace

std::shared_ptr<ShellEmitter> make_shell_event_emitter(shell::Shell& shell) {
  return std::make_shared<ShellEventEmitter>(shell);
}

}  // namespace korvanest::app
