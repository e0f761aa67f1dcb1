// The rows of the connections table as typed saved-connection records: every
// statement the saved-connection commands run against the table.
//
// Secrets: every write encrypts them before they reach the row (and refuses
// them without a cipher); every read decrypts them for the caller, which
// removes them before anything leaves for the front end. Reads "for secret
// use" fail on a secret that does not decrypt; the other reads drop it and
// mark the configuration credentialsNeedReentry.
//
// All operations block on the store lock; call them off the event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connection/saved_connection.hpp"
#include "repositories/connection/connection_form.hpp"
#include "repositories/store/row_mapping.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::repositories::connection {

using domain::connection::SavedConnection;
using store::Storage;

// The row reader's check of the config column: the strict configuration
// reader (its refusal becomes "Failed to parse connection config: ...").
void check_connection_config(const json& config);

// A row record (secrets as the caller left them) as the typed record.
SavedConnection to_saved_connection(store::StoredConnection row);

// The configuration in the JSON form the store keeps.
json connection_config_to_json(const ConnectionConfig& config);

// --- reads, each ordered by order_index
std::vector<SavedConnection> list_all_connections(const Storage& storage);
std::vector<SavedConnection> list_ungrouped_connections(const Storage& storage);
std::vector<SavedConnection> list_connections_by_group(const Storage& storage, std::string_view group_id);
std::optional<SavedConnection> get_connection_by_id(const Storage& storage, std::string_view id);
std::vector<SavedConnection> list_connections_for_secret_use(const Storage& storage);
std::optional<SavedConnection> get_connection_for_secret_use(const Storage& storage, std::string_view id);
bool connection_exists(const Storage& storage, std::string_view id);

// --- writes

// Inserts the form as a new row (fresh id, order key after the last
// connection of its group, status inactive, equal time stamps) in one
// transaction. Answers the record with the form's settings as received.
SavedConnection insert_connection(const Storage& storage, const ConnectionFormData& form);

// Replaces every column the form carries; secrets the form leaves out keep
// their stored values (see merge_stored_secrets). CONN_002 when no row has
// the id (nothing changed). Answers the row as committed, decrypted.
SavedConnection update_stored_connection(const Storage& storage, std::string_view id, const ConnectionFormData& form);

// Deletes the row; rows that point at it through a cascading key go with
// it. An unknown id succeeds.
void delete_connection_row(const Storage& storage, std::string_view id);

}  // namespace korvanest::repositories::connection
