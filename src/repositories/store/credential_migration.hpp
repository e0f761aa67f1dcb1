// One-time encryption of secrets that older versions stored in plain text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repositories/store/storage.hpp"

namespace korvanest::repositories::store {

struct SkippedConnection {
  std::string id;
  std::string message;  // "Failed to parse config for connection {id}: {error}"
};

struct CredentialMigrationReport {
  bool ran = false;  // false when the store was already migrated
  std::size_t rewritten = 0;
  // Rows left exactly as they were because their configuration does not
  // read; the store stays marked as not migrated so a later start retries.
  std::vector<SkippedConnection> skipped;
};

// Encrypts every plain secret of every saved connection in one transaction
// and records the key-check token and the done-flag. Values already carrying
// the "enc:" prefix are left as they are. Needs the storage's cipher.
CredentialMigrationReport migrate_credentials(const Storage& storage);

// Whether the stored key-check token verifies under the storage's cipher;
// nullopt when there is no token, no cipher, or it cannot be read.
std::optional<bool> check_key_token(const Storage& storage);

}  // namespace korvanest::repositories::store
