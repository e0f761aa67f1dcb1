// Restarting the program (after an update). Ending it from the page is not
// admitted; the page closes the window instead.
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::plugins {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  explicit ProcessPlugin(std::function<void()> restart) : restart_(std::move(restart)) {}

  bool serve(PluginCall& call) override {
    if (call.operation() != "restart") return false;
    if (!restart_) {
      call.reject("restarting is not available");
      return true;
    }
    // Answer first: the restart ends this page.
    call.resolve(nullptr);
    restart_();
    return true;
  }

 private:
  std::function<void()> restart_;
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin(std::function<void()> restart) {
  return std::make_unique<ProcessPlugin>(std::move(restart));
}

}  // namespace korvanest::shell::plugins
