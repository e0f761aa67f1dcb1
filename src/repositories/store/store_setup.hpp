// The start-up steps of the store, in order: the master key and cipher (a
// failure there only means running without a cipher), opening the store,
// the schema migrations and, with a cipher, the credential migration.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>

#include "repositories/store/storage.hpp"

namespace korvanest::repositories::store {

class CredentialCipher;

// Opens `folder`/korvanest.db ready for use. Migration lines go to `out`,
// rows the credential migration had to leave alone are reported on `warnings`.
// Throws AppError when the store cannot be opened or migrated.
Storage open_local_store(const std::filesystem::path& folder, std::ostream& out, std::ostream& warnings);

// The first step alone: the cipher from the folder's master key (made on first
// use), or null when none can be had. Its key derivation is slow by design, so
// a caller may run it ahead, on a thread of its own, and hand the result to:
std::shared_ptr<const CredentialCipher> load_store_cipher(const std::filesystem::path& folder);
Storage open_local_store(const std::filesystem::path& folder, std::shared_ptr<const CredentialCipher> cipher,
                         std::ostream& out, std::ostream& warnings);

}  // namespace korvanest::repositories::store
