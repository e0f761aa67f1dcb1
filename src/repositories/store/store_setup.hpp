// The start-up steps of the store, in order: the master key and cipher (a
// failure there only means running without a cipher), opening the store,
// the schema migrations and, with a cipher, the credential migration.
#pragma once

#include <filesystem>
#include <iosfwd>

#include "repositories/store/storage.hpp"

namespace korvanest::repositories::store {

// Opens `folder`/korvanest.db ready for use. Migration lines go to `out`,
// rows the credential migration had to leave alone are reported on `warnings`.
// Throws AppError when the store cannot be opened or migrated.
Storage open_local_store(const std::filesystem::path& folder, std::ostream& out, std::ostream& warnings);

}  // namespace korvanest::repositories::store
