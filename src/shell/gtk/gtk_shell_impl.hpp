// What the window's files share and its header keeps private: the window's
// own class, and the check that a page is one of the program's own.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/gtk_dialogs.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/invoke_key.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/page_state.hpp"
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::gtk {

inline constexpr std::string_view kOrigin = "korvanest://localhost";

// A page of the program's own origin (served from the packed assets).
bool is_local_uri(const char* uri);

class GtkShell::Impl final : public plugins::WindowControl {
 public:
  Impl(GtkShell& owner, ApplicationContext context, GtkShellOptions options)
      : owner_(owner), context_(std::move(context)), options_(std::move(options)), invoke_key_(draw_invoke_key()) {
    // The queue runs scripts only until teardown closes it, on this thread.
    queue_->set_script_runner(
        [this](std::vector<ScriptPiece> pieces, std::uint64_t batch) { return run_scripts(std::move(pieces), batch); });
  }

  ~Impl() override { teardown(); }

  int run(AppHooks hooks);
  void install_menu(std::vector<Submenu> menu, MenuHandler handler);
  bool emit(std::string_view event, const json& payload);
  bool emit_many(const std::vector<std::pair<std::string, json>>& events);
  std::shared_ptr<Channel> channel_from_arg(const json& arg);
  void request_exit(int code) {
    queue_->post([this, code] { begin_exit(code); });
  }
  bool restart_requested() const { return restart_; }
  void menu_activated(const std::string& id) {
    if (menu_handler_) menu_handler_(id);
  }
  struct AccelTarget {
    Impl* impl;
    std::string item_id;
  };

  // WindowControl (main thread).
  plugins::WindowState state() const override;
  void minimize() override { gtk_window_iconify(window_); }
  void maximize() override { gtk_window_maximize(window_); }
  void unmaximize() override { gtk_window_unmaximize(window_); }
  void close() override { request_exit(0); }
  void start_dragging() override;
  void set_theme(const std::optional<std::string>& theme) override;
  void collect_garbage(std::chrono::milliseconds delay) override;
  void send_collect_garbage();

  void restore_window_geometry(const WindowGeometry& geometry);

 private:
  void start();
  void create_view();
  void apply_dark_variant();
  void create_window();
  WebKitWebContext* create_web_context();
  WebKitUserContentManager* create_content_manager();
  void create_plugins();
  void begin_exit(int code);
  void teardown();
  // Notes the window's place after a configure or state change and reports
  // it once the changes have settled (or at once, at exit).
  void note_geometry();
  void schedule_geometry_report();
  void report_geometry();
  [[noreturn]] void fatal(const std::string& message);

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void dispatch(std::string name, json args, std::optional<ArgFault> args_fault,
                const std::shared_ptr<Responder>& responder, bool local);
  void serve(WebKitURISchemeRequest* request);
  bool run_scripts(std::vector<ScriptPiece> pieces, std::uint64_t batch);
  // The page's document is gone: its channels close, a script it was
  // running is not waited for, and the program hears of it.
  void end_page();

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  GtkShell& owner_;
  ApplicationContext context_;
  GtkShellOptions options_;
  const std::string invoke_key_;
  // Two batches with the page (its process runs them in the order sent): it
  // starts on the next as soon as it is done with one, while this process
  // writes and sends the one after.
  const std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>(MainQueue::kDefaultBatchBytes, 2);
  std::shared_ptr<PageState> page_ = std::make_shared<PageState>();
  const std::shared_ptr<ViewLink> view_link_ = std::make_shared<ViewLink>();
  AppHooks hooks_;

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  std::unique_ptr<GtkDialogs> dialogs_;
  GtkClipboardText clipboard_;
  std::unique_ptr<plugins::PluginHost> plugins_;

  std::vector<Submenu> menu_;
  MenuHandler menu_handler_;
  GdkWindowState window_state_ = GdkWindowState(0);
  std::optional<WindowGeometry> normal_geometry_;  // the last place while neither maximised nor fullscreen
  std::optional<WindowGeometry> reported_geometry_;
  guint geometry_timer_ = 0;
  guint collection_timer_ = 0;
  gboolean system_prefers_dark_ = FALSE;
  bool dark_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  int crash_reloads_ = 0;
  std::atomic<bool> restart_{false};
};

}  // namespace korvanest::shell::gtk
