// Opening web pages with the system's opener, within the grant's URL scope.
#include "shell/plugins/plugin_host.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"

namespace korvanest::shell::plugins {
namespace {

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(std::string program) : program_(std::move(program)) {}

  bool serve(PluginCall& call) override {
    if (call.operation() != "open_url") return false;
    const std::string url = call.string_arg("url");
    const auto with = call.optional_string("with");
    static const Scope kNothing;
    if (auto refusal = check_open_url(call.command_scope ? *call.command_scope : kNothing, url, with)) {
      call.reject(*refusal);
      return true;
    }
    // The URL is one argument: the opener never reads it as an option, and
    // the scope only admits "https://" texts.
    const int err = spawn_detached_process(program_, {url});
    if (err != 0) {
      call.reject("Failed to open url " + url + ": " + os_error_text(err));
      return true;
    }
    call.resolve(nullptr);
    return true;
  }

 private:
  std::string program_;
};

}  // namespace

std::unique_ptr<Plugin> make_opener_plugin(std::string opener_program) {
  return std::make_unique<OpenerPlugin>(std::move(opener_program));
}

}  // namespace korvanest::shell::plugins
