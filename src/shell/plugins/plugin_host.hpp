// Serves the page's "plugin:<name>|<op>" calls: the ACL first, then the
// plug-in. Both shells route plug-in calls through one PluginHost so that the
// headless shell answers them as the real window does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/acl.hpp"
#include "shell/plugins/plugin.hpp"
#include "shell/plugins/providers.hpp"
#include "shell/plugins/resource_table.hpp"
#include "shell/plugins/updater_core.hpp"

namespace korvanest::shell::plugins {

struct AppIdentity {
  std::string product_name = "korvanest";
  std::string version = "0.10.0";
  std::string identifier = "com.korvanest.desktop";
};

// What the plug-ins are built over. Pointers are borrowed and must outlive
// the host; a null provider makes its operations fail with a plain message.
struct PluginServices {
  Shell* shell = nullptr;
  DialogProvider* dialogs = nullptr;
  ClipboardProvider* clipboard = nullptr;
  WindowControl* window = nullptr;
  // Ends the program through its exit handling and starts it again.
  std::function<void()> restart;
  AppIdentity identity;
  // The self-update settings; no public key means no updates.
  updater::UpdaterSettings updater;
  // The system opener; one argument, the URL.
  std::string opener_program = "/usr/bin/xdg-open";
};

class PluginHost {
 public:
  explicit PluginHost(PluginServices services, const Acl& acl = Acl::builtin());
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // False when the name does not begin with "plugin:" (not ours to answer).
  // Otherwise the call is answered through the responder: refused by the ACL,
  // "Command <name> not found" for an operation no plug-in has, or served.
  // With an argument fault from the shell's reader the operation answers
  // with its argument error and does not run.
  bool handle(std::string_view name, json args, std::shared_ptr<Responder> responder, std::string_view window_label,
              bool is_local_page, const ArgFault* args_fault = nullptr);

  AdmittedPaths& admitted_paths() { return *admitted_; }
  ResourceTable& resources() { return *resources_; }

 private:
  const Acl& acl_;
  PluginServices services_;
  std::shared_ptr<AdmittedPaths> admitted_;
  std::shared_ptr<ResourceTable> resources_;
  std::map<std::string, std::unique_ptr<Plugin>, std::less<>> plugins_;
};

// The plug-ins, one per name the page calls.
std::unique_ptr<Plugin> make_app_plugin(AppIdentity identity);
std::unique_ptr<Plugin> make_event_plugin(Shell* shell);
std::unique_ptr<Plugin> make_path_plugin(AppIdentity identity);
std::unique_ptr<Plugin> make_window_plugin(WindowControl* window);
std::unique_ptr<Plugin> make_process_plugin(std::function<void()> restart);
std::unique_ptr<Plugin> make_dialog_plugin(DialogProvider* dialogs, std::shared_ptr<AdmittedPaths> admitted);
std::unique_ptr<Plugin> make_clipboard_plugin(ClipboardProvider* clipboard);
std::unique_ptr<Plugin> make_fs_plugin(std::shared_ptr<AdmittedPaths> admitted, std::shared_ptr<ResourceTable> resources);
std::unique_ptr<Plugin> make_opener_plugin(std::string opener_program);
std::unique_ptr<Plugin> make_updater_plugin(updater::UpdaterSettings settings, std::shared_ptr<ResourceTable> resources);
std::unique_ptr<Plugin> make_resources_plugin(std::shared_ptr<ResourceTable> resources);

}  // namespace korvanest::shell::plugins
