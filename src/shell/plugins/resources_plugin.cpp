// Releasing a handle the page holds (an open file, a line reader).
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::plugins {
namespace {

// Takes only "close" and returns false for other operations, leaving those calls unanswered.
class ResourcesPlugin final : public Plugin {
 public:
  explicit ResourcesPlugin(std::shared_ptr<ResourceTable> resources) : resources_(std::move(resources)) {}

  bool serve(PluginCall& call) override {
    if (call.operation() != "close") return false;
    const auto rid = call.u64_arg("rid");
    // Closing drops only the table's share, so code that already got the object keeps it alive. A
    // second close of the same id is rejected.
    if (!resources_->close(rid)) {
      call.reject("resource id " + std::to_string(rid) + " is invalid");
      return true;
    }
    call.resolve(nullptr);
    return true;
  }

 private:
  std::shared_ptr<ResourceTable> resources_;
};

}  // namespace

std::unique_ptr<Plugin> make_resources_plugin(std::shared_ptr<ResourceTable> resources) {
  return std::make_unique<ResourcesPlugin>(std::move(resources));
}

}  // namespace korvanest::shell::plugins
