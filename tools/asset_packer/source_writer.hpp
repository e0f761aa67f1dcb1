// Writes a packed asset set as C++ source: constant arrays and one accessor.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "asset_pack.hpp"

namespace korvanest::tools::asset_packer {

// True for a C++ name, optionally qualified ("ns::name").
bool is_valid_symbol(std::string_view symbol);

// The .cpp that defines `const korvanest::shell::EmbeddedAssetSet& <symbol>()`.
std::string write_source(const AssetPack& pack, std::string_view symbol);

// A header declaring the accessor.
std::string write_header(std::string_view symbol);

// A make-style dependency file: the output depends on every input read,
// folders included so that added or removed files trigger a new run.
std::string write_depfile(const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs);

}  // namespace korvanest::tools::asset_packer
