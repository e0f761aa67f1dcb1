// The fixture folder packed at build time, and its files as read from disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "korvanest_test_fixture_assets.hpp"

namespace korvanest::testing {

inline const std::filesystem::path kFixtureDir = KORVANEST_ASSET_FIXTURE_DIR;

inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Asset path ("/...") -> file bytes, for every file of the fixture folder.
inline std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kFixtureDir)) {
    if (!entry.is_regular_file()) continue;
    std::string path = "/";
    path += entry.path().lexically_relative(kFixtureDir).generic_string();
    files[path] = read_bytes(entry.path());
  }
  return files;
}

}  // namespace korvanest::testing
