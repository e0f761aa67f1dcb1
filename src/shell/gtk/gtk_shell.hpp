// The real window: GTK 3 with a WebKitGTK web view showing the packed front
// end from the "korvanest" scheme. No network socket is opened.
//
// Threads: run() and everything GTK happens on the calling (main) thread.
// emit, channel sends, responders and request_exit may be called from any
// thread; their work is queued to the main thread in order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/batch_events.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace korvanest::shell::gtk {

struct GtkShellOptions {
  // Lets WebKitWebDriver drive the window (the program's --automation).
  bool automation = false;
  // Reports a failure that ends the program (a setup error); must not return.
  // Without one the message goes to standard error and the process exits 101.
  std::function<void(const std::string& message)> on_fatal;
};

class GtkShell final : public Shell, public BatchEventSink {
 public:
  // What the toolkit and the web view read from the environment, set up for
  // them from what the system reports. Call first in the process, before any
  // thread starts.
  static void prepare_process_environment();

  GtkShell(ApplicationContext context, GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates the view and starts the page's load, creates the window, runs
  // setup, delivers the ready event and runs the loop until the program ends
  // (the page's calls are answered only from the loop); returns the exit status.
  int run(AppHooks hooks);
  // The page asked for a restart; the caller starts the program again.
  bool restart_requested() const;

  void install_menu(std::vector<Submenu> menu, MenuHandler on_menu_event) override;
  bool emit(std::string_view event, const json& payload) override;
  bool emit_many(const std::vector<std::pair<std::string, json>>& events) override;
  std::shared_ptr<Channel> channel_from_arg(const json& arg) override;
  void request_exit(int code) override;
  void restore_window_geometry(const WindowGeometry& geometry) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvanest::shell::gtk
