/*
 * Brings the local store up in a fixed order, with the schema migrated before the credential rows
 * are touched. A null cipher travels through as the sign to skip the credential steps.
 */
#include "repositories/store/store_setup.hpp"

#include <ostream>

#include "repositories/store/credential_cipher.hpp"
#include "repositories/store/credential_migration.hpp"
#include "repositories/store/migrations.hpp"

namespace korvanest::repositories::store {

// Only AppError is turned into a null cipher; other exceptions reach the caller.
std::shared_ptr<const CredentialCipher> load_store_cipher(const std::filesystem::path& folder) {
  try {
    return CredentialCipher::create(load_or_create_master_key(folder));
  } catch (const AppError&) {
    // Without a cipher the store refuses to keep secrets; that is all.
    return nullptr;
  }
}

Storage open_local_store(const std::filesystem::path& folder, std::ostream& out, std::ostream& warnings) {
  return open_local_store(folder, load_store_cipher(folder), out, warnings);
}

// The cipher is copied into the storage rather than moved, because it is tested again after the
// migrations. Skipped rows are only warned about and do not stop start-up.
Storage open_local_store(const std::filesystem::path& folder, std::shared_ptr<const CredentialCipher> cipher,
                         std::ostream& out, std::ostream& warnings) {
  Storage storage = Storage::open((folder / kStoreFileName).string(), cipher);
  run_migrations(storage, out);
  if (cipher) {
    const CredentialMigrationReport report = migrate_credentials(storage);
    for (const SkippedConnection& s : report.skipped) {
      warnings << "Credential migration left a connection unchanged: " << s.message << "\n" << std::flush;
    }
    // Values that no longer decrypt are dropped where they are read.
    (void)check_key_token(storage);
  }
  return storage;
}

}  // namespace korvanest::repositories::store
