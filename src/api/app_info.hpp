// The four commands that answer at once on the calling thread.
#pragma once

#include "api/command_call.hpp"

namespace korvanest::api {

inline constexpr const char* kAppVersion = "0.10.0";
inline constexpr const char* kAppName = "app";
inline constexpr const char* kAppDescription = "Korvanest - A flexible database management desktop application";
inline constexpr const char* kAppAuthor = "Korvanest <hello@korvanest.app>";

json app_get_version(CommandCall& call);
json app_get_info(CommandCall& call);
json app_get_install_location(CommandCall& call);
json files_get_size(CommandCall& call);

// True when one whole component of the path is exactly "AppTranslocation".
bool path_is_translocated(std::string_view path);

}  // namespace korvanest::api
