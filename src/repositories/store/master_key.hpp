// The master key file credential.key: 32 random bytes beside the store,
// created owner-only and exclusively, never followed through a symbolic link,
// never overwritten or repaired. Read at most once per folder and process.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvanest::repositories::store {

using MasterKey = std::array<std::uint8_t, 32>;

inline constexpr const char* kMasterKeyFileName = "credential.key";

// Finds or creates the key of the application data folder; ENC_003 on any
// folder or file failure.
MasterKey load_or_create_master_key(const std::filesystem::path& folder);

// The key in `file`; nullopt when no file exists; ENC_003 otherwise.
std::optional<MasterKey> load_master_key_file(const std::filesystem::path& file);

}  // namespace korvanest::repositories::store
