#include "repositories/store/store_setup.hpp"

#include <ostream>

#include "repositories/store/credential_cipher.hpp"
#include "repositories/store/credential_migration.hpp"
#include "repositories/store/migrations.hpp"

namespace korvanest::repositories::store {

Storage open_local_store(const std::filesystem::path& folder, std::ostream& out, std::ostream& warnings) {
  std::shared_ptr<const CredentialCipher> cipher;
  try {
    cipher = CredentialCipher::create(load_or_create_master_key(folder));
  } catch (const AppError&) {
    // Without a cipher the store refuses to keep secrets; that is all.
  }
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
