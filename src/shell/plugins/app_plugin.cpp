// Application information for the page: names and versions.
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::plugins {
namespace {

class AppPlugin final : public Plugin {
 public:
  explicit AppPlugin(AppIdentity identity) : identity_(std::move(identity)) {}

  bool serve(PluginCall& call) override {
    const auto& op = call.operation();
    if (op == "version" || op == "shell_version") {
      call.resolve(identity_.version);
    } else if (op == "name") {
      call.resolve(identity_.product_name);
    } else if (op == "identifier") {
      call.resolve(identity_.identifier);
    } else if (op == "bundle_type") {
      call.resolve(nullptr);  // not run from an installer package
    } else if (op == "supports_multiple_windows") {
      call.resolve(false);
    } else if (op == "register_listener" || op == "remove_listener") {
      call.resolve(nullptr);  // nothing of the application notifies the page this way
    } else {
      return false;
    }
    return true;
  }

 private:
  AppIdentity identity_;
};

}  // namespace

std::unique_ptr<Plugin> make_app_plugin(AppIdentity identity) { return std::make_unique<AppPlugin>(std::move(identity)); }

}  // namespace korvanest::shell::plugins
