#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "shell/gtk/accelerator.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/gtk_dialogs.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/held_answer.hpp"
#include "shell/gtk/held_answer_message.hpp"
#include "shell/gtk/platform_setup.hpp"
#include "shell/gtk/title_buttons.hpp"
#include "shell/plugins/os_info.hpp"
#include "shell/plugins/plugin_host.hpp"

namespace korvanest::shell::gtk {
namespace {

constexpr const char* kScheme = "korvanest";
constexpr const char* kStartUri = "korvanest://localhost/";

// Decided with the process's environment, before the toolkit starts: the
// environment set for it must agree with the view's settings.
std::atomic<int> g_without_compositing{-1};

bool without_compositing() {
  const int decided = g_without_compositing.load();
  return decided < 0 ? draw_without_compositing() : decided == 1;
}

}  // namespace

bool is_local_uri(const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri);
  if (u.substr(0, kOrigin.size()) != kOrigin) return false;
  const auto rest = u.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// ---- run and exit ----

int GtkShell::Impl::run(AppHooks hooks) {
  hooks_ = std::move(hooks);
  // The desktop knows the program by its identifier: the window's class (X11)
  // and application id (Wayland) are the desktop entry's name and its
  // StartupWMClass, so the task switcher shows the entry's name and icon.
  // The name must be set before the display is opened; opening it sets the
  // class from the name (capitalised), so the class comes after.
  g_set_prgname(context_.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) fatal("Failed to setup app: cannot open the display");
  gdk_set_program_class(context_.identifier.c_str());
  // The installed icon has the same name; every window of the program takes it.
  gtk_window_set_default_icon_name(context_.identifier.c_str());
  // The window, setup and the ready event come once the loop runs.
  g_idle_add(
      [](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->start();
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_main();
  teardown();
  return exit_code_;
}

void GtkShell::Impl::start() {
  // The web process and the first page load take longest: they are asked for
  // first and run while the window and the services are built. The page's
  // calls are dispatched by this loop, which runs only after setup, so no
  // call meets missing services.
  create_view();
  webkit_web_view_load_uri(view_, kStartUri);
  // A variant other than the system's makes the toolkit parse its theme
  // again (some 50 ms): done while the web process starts, which takes the
  // page's colour scheme from it before the page is read.
  apply_dark_variant();
  create_window();
  try {
    if (hooks_.setup) hooks_.setup(owner_);
  } catch (const std::exception& e) {
    fatal(std::string("Failed to setup app: error encountered during setup hook: ") + e.what());
  } catch (...) {
    fatal("Failed to setup app: error encountered during setup hook: unknown error");
  }
  if (hooks_.on_run_event) hooks_.on_run_event(owner_, RunEvent::Ready);
}

void GtkShell::Impl::begin_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  report_geometry();
  // The handler may block (closing connections); the loop waits for it.
  if (hooks_.on_run_event) {
    hooks_.on_run_event(owner_, RunEvent::ExitRequested);
    hooks_.on_run_event(owner_, RunEvent::Exit);
  }
  gtk_main_quit();
}

void GtkShell::Impl::teardown() {
  if (geometry_timer_ != 0) g_source_remove(geometry_timer_);
  geometry_timer_ = 0;
  if (collection_timer_ != 0) g_source_remove(collection_timer_);
  collection_timer_ = 0;
  queue_->close();
  queue_->set_script_runner(nullptr);
  page_->mark_gone();
  view_link_->view = nullptr;
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  view_ = nullptr;
  plugins_.reset();
  dialogs_.reset();
  if (accel_) g_object_unref(accel_);
  accel_ = nullptr;
  if (content_) g_object_unref(content_);
  content_ = nullptr;
  if (web_context_) g_object_unref(web_context_);
  web_context_ = nullptr;
}

void GtkShell::Impl::fatal(const std::string& message) {
  if (options_.on_fatal) options_.on_fatal(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(101);
}

// ---- window and view ----

void GtkShell::Impl::create_view() {
  // The system's variant, read before the program sets its own.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &system_prefers_dark_, nullptr);
  dark_ = context_.window.dark_at_start || system_prefers_dark_;
  web_context_ = create_web_context();
  content_ = create_content_manager();
  WebKitSettings* view_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(view_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(view_settings,
                                                              g_getenv("KORVANEST_WEBVIEW_CONSOLE") != nullptr);
  // Where GL could only run on the CPU, compositing layers in GL textures
  // buys nothing: the page is painted straight into the window's buffer,
  // with less memory and a sooner first frame. With a GPU, WebKit decides.
  if (without_compositing())
    webkit_settings_set_hardware_acceleration_policy(view_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "settings", view_settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(view_settings);
  view_link_->view = view_;
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<Impl*>(self)->request_exit(0);
                   }),
                   this);
}

void GtkShell::Impl::create_window() {
  const WindowConfig& config = context_.window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  gtk_window_set_resizable(window_, config.resizable);
  if (config.decorations_hidden) {
    // An empty, never shown title bar: GTK draws the frame (resize edges,
    // shadow) itself and the page draws the title strip and its buttons.
    GtkWidget* bar = gtk_event_box_new();
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_window_set_titlebar(window_, bar);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->begin_exit(0);
                     return TRUE;  // the window goes when the loop has ended
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                     auto* impl = static_cast<Impl*>(self);
                     impl->window_state_ = event->new_window_state;
                     impl->schedule_geometry_report();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->note_geometry();
                     return FALSE;
                   }),
                   this);
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_);

  // Without the desktop's title bar the page draws the strip, and the
  // desktop's own buttons lie over its corners, as its theme draws them.
  if (config.decorations_hidden) {
    gtk_container_add(GTK_CONTAINER(window_), with_title_buttons(GTK_WIDGET(view_), desktop_title_buttons()));
  } else {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  create_plugins();
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

WebKitWebContext* GtkShell::Impl::create_web_context() {
  WebKitWebsiteDataManager* data = nullptr;
  try {
    // The page's local storage lives beside the program's own data.
    const std::string base = (resolve_app_data_dir(context_.identifier) / "webview").string();
    const char* cache_home = g_get_user_cache_dir();
    const std::string cache = std::string(cache_home) + "/" + context_.identifier + "/webview";
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } catch (const std::exception&) {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One local page that never navigates away and reads its files from this
  // process: no back-forward page cache and no large memory cache of
  // resources, which a browser keeps for pages it may show again.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The extension that takes large answers into the page. Without its folder
  // (an executable copied elsewhere) or when it fails to load, every answer
  // is the call's reply.
  if (const auto folder = extension_folder()) {
    webkit_web_context_set_web_extensions_directory(ctx, folder->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_new_string(kExtensionProtocol));
  }

  webkit_web_context_register_uri_scheme(
      ctx, kScheme, +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return ctx;
}

WebKitUserContentManager* GtkShell::Impl::create_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto os = plugins::os_info();
  // Where the desktop's window buttons lie over the page's title strip.
  if (context_.window.decorations_hidden) os["titleButtons"] = title_buttons_json(desktop_title_buttons());
  const std::string source = bridge_script(invoke_key_, os);
  // Top frame only: frames inside the page never learn the invoke key.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->on_message(value, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);
  return content;
}

void GtkShell::Impl::create_plugins() {
  dialogs_ = std::make_unique<GtkDialogs>(window_);
  plugins::PluginServices services;
  services.shell = &owner_;
  services.dialogs = dialogs_.get();
  services.clipboard = &clipboard_;
  services.window = this;
  services.restart = [this] {
    restart_ = true;
    request_exit(0);
  };
  services.identity = {context_.product_name, context_.version, context_.identifier};
  if (!context_.updater.endpoints.empty()) services.updater.endpoint = context_.updater.endpoints.front();
  services.updater.pubkey = context_.updater.pubkey;
  services.updater.current_version = context_.version;
  services.updater.package_hosts = plugins::updater::default_package_hosts();
  plugins_ = std::make_unique<plugins::PluginHost>(std::move(services));
}

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links meant for a new window go to the system browser through the page's script.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only the program's own pages ever load in the window.
  if (is_local_uri(uri) || (uri && std::string_view(uri) == "about:blank")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: the old page's channels are gone with it, and a script
  // it was running is not waited for.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(self)->end_page();
}

void GtkShell::Impl::end_page() {
  const std::uint64_t ended = page_->generation();
  page_->next_generation();
  queue_->release_scripts();
  if (hooks_.on_page_ended) hooks_.on_page_ended(ended);
}

void GtkShell::Impl::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                               gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->end_page();
  std::fprintf(stderr, "korvanest: the web view's process ended (%s)\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
  if (impl->crash_reloads_++ < 3) webkit_web_view_load_uri(view, kStartUri);
}

void GtkShell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->context_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(impl->context_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver's browsing context is the main window's view.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<Impl*>(data)->view_;
                   }),
                   impl);
}

// ---- menu ----

void GtkShell::Impl::install_menu(std::vector<Submenu> menu, MenuHandler handler) {
  menu_ = std::move(menu);
  menu_handler_ = std::move(handler);
  if (!accel_) return;
  // No menu bar is shown (the page draws its own chrome); the program's own
  // items keep their keyboard shortcuts.
  for (const auto& submenu : menu_) {
    for (const auto& item : submenu.items) {
      if (item.kind != MenuItem::Kind::Custom || item.accelerator.empty()) continue;
      const auto accel = parse_accelerator(item.accelerator);
      if (!accel) continue;  // an accelerator the shell cannot read: the item has none
      GClosure* closure = g_cclosure_new(
          G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
            auto* target = static_cast<AccelTarget*>(data);
            target->impl->menu_activated(target->item_id);
            return TRUE;
          }),
          new AccelTarget{this, item.id}, +[](gpointer data, GClosure*) { delete static_cast<AccelTarget*>(data); });
      gtk_accel_group_connect(accel_, accel->keyval, accel->modifiers, GTK_ACCEL_VISIBLE, closure);
    }
  }
}

// ---- GtkShell ----

GtkShell::GtkShell(ApplicationContext context, GtkShellOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(context), std::move(options))) {}

GtkShell::~GtkShell() = default;

void GtkShell::prepare_process_environment() { g_without_compositing = prepare_window_environment() ? 1 : 0; }

int GtkShell::run(AppHooks hooks) { return impl_->run(std::move(hooks)); }
bool GtkShell::restart_requested() const { return impl_->restart_requested(); }
void GtkShell::install_menu(std::vector<Submenu> menu, MenuHandler on_menu_event) {
  impl_->install_menu(std::move(menu), std::move(on_menu_event));
}
bool GtkShell::emit(std::string_view event, const json& payload) { return impl_->emit(event, payload); }
bool GtkShell::emit_many(const std::vector<std::pair<std::string, json>>& events) { return impl_->emit_many(events); }
std::shared_ptr<Channel> GtkShell::channel_from_arg(const json& arg) { return impl_->channel_from_arg(arg); }
void GtkShell::request_exit(int code) { impl_->request_exit(code); }
void GtkShell::restore_window_geometry(const WindowGeometry& geometry) {
  impl_->restore_window_geometry(geometry);
}

}  // namespace korvanest::shell::gtk
