// Plain text to and from the system clipboard.
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::plugins {
namespace {

class ClipboardPlugin final : public Plugin {
 public:
  explicit ClipboardPlugin(ClipboardProvider* clipboard) : clipboard_(clipboard) {}

  bool serve(PluginCall& call) override {
    const auto& op = call.operation();
    if (op != "read_text" && op != "write_text") return false;
    if (!clipboard_) {
      call.reject("the clipboard is not available");
      return true;
    }
    if (op == "write_text") {
      clipboard_->write_text(call.string_arg("text"));
      call.resolve(nullptr);
      return true;
    }
    auto responder = call.responder();
    // An empty clipboard reads as empty text, so a paste does nothing rather than fail.
    clipboard_->read_text([responder](std::optional<std::string> text) { responder->resolve(text.value_or("")); });
    return true;
  }

 private:
  ClipboardProvider* clipboard_;
};

}  // namespace

std::unique_ptr<Plugin> make_clipboard_plugin(ClipboardProvider* clipboard) {
  return std::make_unique<ClipboardPlugin>(clipboard);
}

}  // namespace korvanest::shell::plugins
