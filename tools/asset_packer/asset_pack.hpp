// The in-memory form of a packed asset folder, before it is written as C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "perfect_hash_builder.hpp"

namespace korvanest::tools::asset_packer {

struct PackedFile {
  std::string path;     // "/" + path relative to the folder, "/" separators
  std::size_t stream;   // index into AssetPack::streams
  std::size_t size;     // uncompressed size
};

struct PackedPage {
  std::string path;
  std::vector<std::string> digests;  // one per inline script, in document order
};

struct AssetPack {
  std::vector<std::string> streams;        // one per distinct file content
  std::vector<PackedFile> files;           // in slot order of `index`
  std::vector<std::string> global_digests; // one per ".js" file, by path
  std::vector<PackedPage> pages;           // in slot order of `page_index`
  PerfectHash index;
  PerfectHash page_index;
  // Every file and folder read, for the build system's dependency file.
  std::vector<std::filesystem::path> inputs;
};

struct PackOptions {
  int quality = 11;  // Brotli quality, 0..11
};

// One complete Brotli stream with a 22-bit window. Input that does not
// shrink is still encoded (as uncompressed meta-blocks).
std::string brotli_compress(std::string_view data, std::string_view path_hint, int quality);

// Reads the whole folder; throws std::runtime_error naming the file or folder
// that could not be read.
AssetPack pack_folder(const std::filesystem::path& folder, const PackOptions& options = {});

}  // namespace korvanest::tools::asset_packer
