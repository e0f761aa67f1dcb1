#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace korvanest::shell {
namespace {

// Slot lookup shared by both maps: the slot's stored path must equal the key.
template <typename Entry>
const Entry* phf_find(std::uint64_t key, std::span<const PhfDisplacement> pairs, std::span<const Entry> entries,
                      std::string_view path) {
  if (entries.empty() || pairs.empty()) return nullptr;
  const std::size_t slot = phf_slot(phf_hashes(key, path), pairs.data(), pairs.size(), entries.size());
  const Entry& entry = entries[slot];
  return entry.path == path ? &entry : nullptr;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::span<const CspDigest> PageDigestMap::find(std::string_view page_path) const {
  const PageDigestEntry* entry = phf_find(key, displacements, entries, page_path);
  return entry ? entry->digests : std::span<const CspDigest>{};
}

const AssetEntry* EmbeddedAssetSet::find(std::string_view path) const {
  return phf_find(index_key, displacements, entries, path);
}

std::optional<std::string> EmbeddedAssetSet::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return decode_asset_stream(entry->stream);
}

std::vector<CspDigest> EmbeddedAssetSet::csp_digests(std::string_view page_path) const {
  std::vector<CspDigest> digests(global_digests.begin(), global_digests.end());
  const std::span<const CspDigest> own = page_digests.find(page_path);
  digests.insert(digests.end(), own.begin(), own.end());
  return digests;
}

std::optional<std::string> decode_asset_stream(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  // Decode straight into the result, growing it geometrically; the packed
  // streams are typically a quarter of the file, hence the first guess.
  std::string out(std::max<std::size_t>(stream.size() * 4, 4096), '\0');
  std::size_t produced = 0;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t available_out = out.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // Bytes after the end of the stream mean the data is not what was packed;
    // needing more input means it was cut short.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    out.resize(produced);
    return out;
  }
}

}  // namespace korvanest::shell
