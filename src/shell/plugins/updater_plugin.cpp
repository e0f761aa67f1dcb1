// Self-update. This build has no update service: every operation says so.
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::plugins {
namespace {

constexpr const char* kNotAvailable = "Updates are not available in this build";

class UpdaterPlugin final : public Plugin {
 public:
  bool serve(PluginCall& call) override {
    const auto& op = call.operation();
    if (op != "check" && op != "download" && op != "download_and_install" && op != "install") return false;
    call.reject(kNotAvailable);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace korvanest::shell::plugins
