#include "app/command_table.hpp"

#include <unordered_map>

#include "api/app_info.hpp"
#include "api/filesystem.hpp"
#include "api/settings.hpp"

namespace korvanest::app {
namespace {

constexpr CommandEntry sync(std::string_view name, SyncHandler h) { return {name, h, nullptr}; }
constexpr CommandEntry task(std::string_view name, AsyncHandler h) { return {name, nullptr, h}; }

// One line per command, grouped by area. Each area adds its own lines here.
const CommandEntry kCommands[] = {
    // application information (answer at once)
    sync("app_get_info", api::app_get_info),
    sync("app_get_install_location", api::app_get_install_location),
    sync("app_get_version", api::app_get_version),
    sync("files_get_size", api::files_get_size),
    // files
    task("files_detect_format", api::files_detect_format),
    task("files_exist", api::files_exist),
    task("files_open_folder", api::files_open_folder),
    task("files_reveal_in_folder", api::files_reveal_in_folder),
    // user settings
    task("settings_delete", api::settings_delete),
    task("settings_get", api::settings_get),
    task("settings_list", api::settings_list),
    task("settings_reset", api::settings_reset),
    task("settings_set", api::settings_set),
    task("settings_set_many", api::settings_set_many),
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandEntry*> m;
    for (const auto& e : kCommands) m.emplace(e.name, &e);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace korvanest::app
