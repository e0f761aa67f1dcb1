/*
 * Turns a folder of web assets into an in-memory pack of Brotli streams, file and page tables and
 * script digests for a content security policy. pack_folder lists the files in sorted order, reads
 * each one, takes its digests, and compresses each distinct content once. It then builds one
 * perfect hash over all paths and one over the page paths, and arranges both tables in the slot
 * order of their hash. The tables and the hashes therefore belong together and must not be
 * reordered apart.
 */
#include "asset_pack.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "csp_digest.hpp"
#include "shell/asset_kinds.hpp"

namespace korvanest::tools::asset_packer {
namespace fs = std::filesystem;
namespace {

// Fixed seeds: the same folder always packs to the same source text.
constexpr std::uint64_t kAssetIndexSeed = 0x6b6f7276616e6573ULL;
constexpr std::uint64_t kPageIndexSeed = 0x7061676564696773ULL;

struct EncoderDeleter {
  void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

// Chooses the encoder mode from the file name alone, ignoring case, so LOGO.SVG counts as text.
// The mode only tunes compression; a name not listed, such as a .png, gets the generic mode and
// still decodes the same.
BrotliEncoderMode mode_for(std::string_view path) {
  using shell::ends_with_ascii_nocase;
  for (std::string_view ext : {".woff2", ".woff", ".ttf", ".otf"}) {
    if (ends_with_ascii_nocase(path, ext)) return BROTLI_MODE_FONT;
  }
  for (std::string_view ext : {".html", ".htm", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map", ".xml"}) {
    if (ends_with_ascii_nocase(path, ext)) return BROTLI_MODE_TEXT;
  }
  return BROTLI_MODE_GENERIC;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return data;
}

struct SourceFile {
  std::string path;
  fs::path file;
};

// Fills two lists: the regular files to pack, and in inputs the root, the folders below it and
// those same files. Throws if the folder is missing or cannot be walked, so a partial listing is
// never returned.
std::vector<SourceFile> list_files(const fs::path& folder, std::vector<fs::path>& inputs) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw std::runtime_error("input folder not found: " + folder.string());
  inputs.push_back(folder);
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) throw std::runtime_error("cannot read folder " + folder.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw std::runtime_error("cannot read folder " + folder.string() + ": " + ec.message());
    const fs::directory_entry& entry = *it;
    if (entry.is_directory()) {
      inputs.push_back(entry.path());
    } else if (entry.is_regular_file()) {
      std::string path = "/";
      path += entry.path().lexically_relative(folder).generic_string();
      // Paths are relative to the folder, with a leading slash and forward slashes on each
      // platform: js/app.js inside the folder becomes /js/app.js.
      files.push_back({std::move(path), entry.path()});
      inputs.push_back(entry.path());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can see the error. Without this test a broken walk would look complete.
  if (ec) throw std::runtime_error("cannot read folder " + folder.string() + ": " + ec.message());
  // Directory order is unspecified. Sorting makes stream numbers and digest order depend only on
  // the folder's content.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  std::sort(inputs.begin(), inputs.end());
  return files;
}

// slot_keys holds, for each slot, the position of its item in the input: with 2, 0, 1 the items A,
// B, C come out as C, A, B. Items are moved out, so each position may appear only once.
template <typename T>
std::vector<T> in_slot_order(std::vector<T> items, const PerfectHash& index) {
  std::vector<T> ordered;
  ordered.reserve(items.size());
  for (std::size_t key : index.slot_keys) ordered.push_back(std::move(items[key]));
  return ordered;
}

template <typename T>
std::vector<std::string> paths_of(const std::vector<T>& items) {
  std::vector<std::string> paths;
  for (const T& item : items) paths.push_back(item.path);
  return paths;
}

}  // namespace

std::string brotli_compress(std::string_view data, std::string_view path_hint, int quality) {
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> state(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) throw std::runtime_error("cannot create a Brotli encoder");
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, 22);
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_MODE, mode_for(path_hint));
  // The parameter is 32 bits wide, so the size is capped at 1 GiB. It is only a hint: larger input
  // is still compressed in full.
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 1u << 30)));

  // The library gives its bound for quality 2 and above and returns 0 if the bound does not fit,
  // so the loop below can still grow the buffer.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t available_in = data.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  // The buffer holds the worst case, so a single finishing call completes.
  while (!BrotliEncoderIsFinished(state.get())) {
    if (available_out == 0) {
      const std::size_t used = out.size();
      out.resize(out.size() * 2);
      available_out = out.size() - used;
      // Resizing may move the buffer, so the write position is worked out again from the bytes
      // already used.
      next_out = reinterpret_cast<std::uint8_t*>(out.data()) + used;
    }
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out,
                                     &next_out, nullptr)) {
      throw std::runtime_error("Brotli compression failed");
    }
  }
  // Cuts off the unused tail: a buffer of 1000 bytes with 700 still available keeps 300.
  out.resize(out.size() - available_out);
  return out;
}

AssetPack pack_folder(const fs::path& folder, const PackOptions& options) {
  AssetPack pack;
  const std::vector<SourceFile> sources = list_files(folder, pack.inputs);

  std::map<std::string, std::size_t> stream_of_content;
  std::vector<PackedFile> files;
  std::vector<PackedPage> pages;
  for (const SourceFile& source : sources) {
    std::string data = read_file(source.file);
    // Digests are taken here because data is moved into the map further down.
    if (shell::is_script_path(source.path)) pack.global_digests.push_back(csp_sha256_source(data));
    if (shell::is_page_path(source.path)) {
      PackedPage page{source.path, {}};
      for (const std::string& script : inline_script_texts(data)) page.digests.push_back(csp_sha256_source(script));
      // A page without inline scripts is still listed, with no digests.
      pages.push_back(std::move(page));
    }
    // Read before the move below, which may leave data empty.
    const std::size_t size = data.size();
    // The map is keyed by full content and stores a stream number; the next free number is used
    // only if the content is new. With files A, B and C where C equals A, the numbers are 0, 1, 0
    // and two streams are kept. A shared stream is compressed in the mode of the first path that
    // had the content.
    auto [it, fresh] = stream_of_content.try_emplace(std::move(data), pack.streams.size());
    if (fresh) pack.streams.push_back(brotli_compress(it->first, source.path, options.quality));
    files.push_back(PackedFile{source.path, it->second, size});
  }

  // The paths are copied for the hash first, since the next line moves the files out of their
  // list.
  pack.index = build_perfect_hash(paths_of(files), kAssetIndexSeed);
  pack.files = in_slot_order(std::move(files), pack.index);
  pack.page_index = build_perfect_hash(paths_of(pages), kPageIndexSeed);
  pack.pages = in_slot_order(std::move(pages), pack.page_index);
  return pack;
}

}  // namespace korvanest::tools::asset_packer
