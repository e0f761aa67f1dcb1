// File commands: existence, backup-format detection, opening and revealing.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> files_exist(CommandCall& call);
Task<json> files_detect_format(CommandCall& call);
Task<json> files_open_folder(CommandCall& call);
Task<json> files_reveal_in_folder(CommandCall& call);

// The extension of a path's last component ("" for "backup.", none for ".bak").
std::optional<std::string> path_extension(std::string_view path);
// The backup format for a database type (already parsed) and an extension.
std::string detect_backup_format(std::string_view database_type, const std::optional<std::string>& extension,
                                 bool is_directory);

// The programs used to show files; absolute paths, never looked up.
inline constexpr const char* kOpenerProgram = "/usr/bin/xdg-open";
inline constexpr const char* kDbusSendProgram = "/usr/bin/dbus-send";

}  // namespace korvanest::api
