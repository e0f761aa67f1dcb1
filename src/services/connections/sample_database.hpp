// The sample database: a small SQLite file shipped with the program and
// copied once into the user's data folder, where the user may change it.
#pragma once

#include <filesystem>
#include <string>

namespace korvanest::services::connections {

// Relative to the application's resource directory.
inline constexpr const char* kSampleDatabaseResource = "resources/korvanest-sample.db";
inline constexpr const char* kSamplesFolder = "samples";
inline constexpr const char* kSampleDatabaseFileName = "korvanest-sample.db";

// The folder of the running executable, where the program's resources lie
// (the build places them there, and so does the install). Throws
// std::runtime_error when the executable cannot be located.
std::filesystem::path default_resource_dir();

// Makes sure "<app data>/samples/korvanest-sample.db" exists and answers its
// path (UTF-8, invalid sequences replaced). An entry already there is kept
// whatever it holds. The copy is written under a temporary name and renamed
// into place only when complete, so a failed copy leaves nothing behind.
// An empty `resource_dir` means default_resource_dir(). Failures are SYS_001:
// "Sample database resource not found: ", "Could not resolve app data dir: ",
// "Could not create samples dir: ", "Could not copy sample database: ",
// each followed by the cause.
std::string ensure_sample_database(const std::filesystem::path& resource_dir,
                                   const std::filesystem::path& app_data_dir);

}  // namespace korvanest::services::connections
