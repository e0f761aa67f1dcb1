#include <exception>

#include "app/application.hpp"
#include "domain/execution_log_batch.hpp"
#include "shell/batch_events.hpp"

namespace korvanest::app {
namespace {

using json = domain::json;

class ShellEventEmitter final : public domain::EventEmitter, public domain::BatchEventEmitter {
 public:
  explicit ShellEventEmitter(shell::Shell& shell) : shell_(shell) {}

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
        if (!shell::is_valid_event_name(name)) continue;
        out.emplace_back(std::move(name), domain::app_event_payload(event));
      }
      if (auto* batch = dynamic_cast<shell::BatchEventSink*>(&shell_)) return batch->emit_many(out);
      bool all = true;
      for (const auto& [name, payload] : out) all = shell_.emit(name, payload) && all;
      return all;
    } catch (...) {
      return false;
    }
  }

  bool emit_json_event(std::string_view name, const json& payload) override {
    if (!shell::is_valid_event_name(name)) return false;
    try {
      return shell_.emit(name, payload);
    } catch (...) {
      return false;
    }
  }

 private:
  shell::Shell& shell_;
};

}  // namespace

std::shared_ptr<domain::EventEmitter> make_shell_event_emitter(shell::Shell& shell) {
  return std::make_shared<ShellEventEmitter>(shell);
}

}  // namespace korvanest::app
