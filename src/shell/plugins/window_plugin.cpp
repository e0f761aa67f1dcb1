// Window controls for the title strip the page draws itself.
#include "shell/plugins/collection_pacer.hpp"
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::plugins {
namespace {

json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }

// Collections the page asks for run at most this often.
constexpr auto kCollectionInterval = std::chrono::seconds(5);

// Tries three groups of operations in turn. Each helper returns false without answering when the
// name is not its own, so a call is answered by the first group that knows it.
class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(WindowControl* window) : window_(window) {}

  bool serve(PluginCall& call) override {
    // Without a window every operation is rejected here, unknown names included, so the helpers
    // below can use the pointer unchecked.
    if (!window_) {
      call.reject("the window is not available");
      return true;
    }
    return action(call) || query(call) || collect(call);
  }

 private:
  bool action(PluginCall& call) {
    const auto& op = call.operation();
    if (op == "minimize") {
      window_->minimize();
    } else if (op == "maximize") {
      window_->maximize();
    } else if (op == "unmaximize") {
      window_->unmaximize();
    } else if (op == "internal_toggle_maximize") {
      // The state is read at the moment of the call, so the toggle follows changes made outside
      // the page.
      if (window_->state().maximized) window_->unmaximize();
      else window_->maximize();
    } else if (op == "close") {
      window_->close();
    } else if (op == "start_dragging") {
      window_->start_dragging();
    } else if (op == "set_theme") {
      auto theme = call.optional_string("value");
      // "value" takes precedence over "theme". With neither given, set_theme receives an empty
      // optional.
      if (!theme) theme = call.optional_string("theme");
      if (theme && *theme != "dark" && *theme != "light") call.fail_arg("value", "expected \"dark\", \"light\" or null");
      window_->set_theme(theme);
    } else {
      // Leaves before the shared resolve below, so that query can still answer the call.
      return false;
    }
    call.resolve(nullptr);
    return true;
  }

  bool query(PluginCall& call) {
    const auto& op = call.operation();
    // One snapshot serves the whole answer, so width and height come from the same moment. Some
    // names, such as is_closable and is_always_on_top, have fixed answers that do not depend on
    // it.
    const WindowState s = window_->state();
    json answer;
    if (op == "is_maximized") answer = s.maximized;
    else if (op == "is_minimized") answer = s.minimized;
    else if (op == "is_fullscreen") answer = s.fullscreen;
    else if (op == "is_focused") answer = s.focused;
    else if (op == "is_visible") answer = s.visible;
    else if (op == "is_decorated") answer = s.decorated;
    else if (op == "is_resizable" || op == "is_maximizable") answer = s.resizable;
    else if (op == "is_minimizable" || op == "is_closable" || op == "is_enabled") answer = true;
    else if (op == "is_always_on_top") answer = false;
    else if (op == "title") answer = s.title;
    else if (op == "theme") answer = s.theme;
    else if (op == "inner_size") answer = size_json(s.inner_width, s.inner_height);
    else if (op == "outer_size") answer = size_json(s.outer_width, s.outer_height);
    else if (op == "scale_factor") answer = s.scale_factor;
    else if (op == "get_all_windows") answer = json::array({"main"});
    else return false;
    call.resolve(std::move(answer));
    return true;
  }

  // The page has let go of something large. Answers the milliseconds until
  // the collection that covers it, or null when one already due does.
  bool collect(PluginCall& call) {
    if (call.operation() != "collect_garbage") return false;
    const auto wait = pacer_.request(CollectionPacer::Clock::now());
    if (!wait) {
      call.resolve(nullptr);
      return true;
    }
    // Rounded up, so the collection never runs before the interval is over.
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(*wait);
    // The window and the page get the same rounded delay: a wait of 1200.4 ms becomes 1201 for
    // both.
    window_->collect_garbage(delay);
    call.resolve(delay.count());
    return true;
  }

  // Not owned and possibly null; a window that is given must outlive the plugin.
  WindowControl* window_;
  // Kept for the plugin's lifetime, because spacing out requests needs a memory of earlier ones.
  CollectionPacer pacer_{kCollectionInterval};
};

}  // namespace

std::unique_ptr<Plugin> make_window_plugin(WindowControl* window) { return std::make_unique<WindowPlugin>(window); }

}  // namespace korvanest::shell::plugins
