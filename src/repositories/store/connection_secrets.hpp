// The store-side rules for the secrets of a saved connection, on the JSON form
// of its configuration and the fields of kSecretFields:
// - the configuration that comes back from an edit form keeps untouched
//   secrets, drops cleared ones and encrypts new ones (merge_stored_secrets);
// - a connection string shown with "***" in place of its passwords gets them
//   back only while it still points at the same server and account;
// - without a cipher, no secret is ever written or read in plain text;
// - the read path answers plain secrets and drops (and flags) what does not
//   decrypt.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "repositories/store/credential_cipher.hpp"
#include "repositories/store/row_mapping.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::repositories::store {

using CipherRef = std::shared_ptr<const CredentialCipher>;

// The configuration to store for an edit: `incoming` in edit form (a secret
// left out keeps the stored one, "" removes it, other text replaces it),
// `stored` as read from the row. `stored_plain_connection_string` may be
// given by callers that decrypted it; otherwise the cipher decrypts it.
json merge_stored_secrets(const CipherRef& cipher, const json& incoming, const json& stored,
                          const std::optional<std::string>& stored_plain_connection_string = std::nullopt);

// The incoming string with every "***" put back from the stored plain string:
// URL passwords (the whole stored user-info for redis and rediss) and
// password-like key=value values. VALID_007 when something cannot be put back
// or when the host, port or user differ from the stored string.
std::string restore_redacted_connection_string(std::string_view incoming, std::string_view stored_plain);

// Whether the string holds the marker where a password would be.
bool is_redacted_connection_string(std::string_view text);

// ENC_003 when any secret field is present (even empty).
void check_plaintext_credentials_allowed(const json& config);

// The configuration to write for a connection without a stored predecessor:
// encrypted with a cipher; without one it must hold no secret.
json protect_new_connection_config(const CipherRef& cipher, const json& config);
// The configuration to write for an edit: merged, and checked when no cipher.
json protect_edited_connection_config(const CipherRef& cipher, const json& incoming, const json& stored);

// The record with plain secrets (lenient); without a cipher ENC_003 when the
// configuration holds any secret.
StoredConnection unprotect_connection_secrets(const CipherRef& cipher, StoredConnection connection);

// Reads one connection by id with its secrets decrypted; nullopt when no row.
std::optional<StoredConnection> get_connection_by_id(const Storage& storage, std::string_view id,
                                                     const ConfigCheck& check = default_config_check);

// The configuration as the front end may see it: every secret removed, its
// presence flag set when it was present and not empty (credentials: present),
// the connection string redacted. Flags are written only when true.
json redact_connection_config_for_front_end(const json& config);

}  // namespace korvanest::repositories::store
