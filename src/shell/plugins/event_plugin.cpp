// Events the page sends: delivered like the program's own events. Listening
// happens in the page's bridge, which keeps its listeners itself.
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::plugins {
namespace {

class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(Shell* shell) : shell_(shell) {}

  bool serve(PluginCall& call) override {
    const auto& op = call.operation();
    if (op == "emit" || op == "emit_to") {
      const std::string event = call.string_arg("event");
      if (!is_valid_event_name(event)) {
        call.reject(kInvalidEventNameMessage);
        return true;
      }
      const json* payload = call.find("payload");
      if (!shell_ || !shell_->emit(event, payload ? *payload : json(nullptr))) {
        call.reject("failed to emit event " + event);
        return true;
      }
      call.resolve(nullptr);
    } else if (op == "listen" || op == "unlisten") {
      call.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  Shell* shell_;
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin(Shell* shell) { return std::make_unique<EventPlugin>(shell); }

}  // namespace korvanest::shell::plugins
