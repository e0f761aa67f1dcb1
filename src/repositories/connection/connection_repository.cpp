/*
 * Stores saved connections in the connections table and reads them back with their secrets
 * restored. On the way in, a form's config loses its presence flags, becomes JSON, goes through
 * the store's protect step and is written as text. On the way out, a row becomes a
 * StoredConnection, passes one of two decrypt steps and ends as a SavedConnection. Ordinary reads
 * use the lenient step, and the reads for secret use take the strict one. Both depend on whether
 * the Storage holds a cipher.
 */
#include "repositories/connection/connection_repository.hpp"

#include "domain/connection/json_error.hpp"
#include "repositories/store/connection_secrets.hpp"
#include "repositories/store/credential_cipher.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace korvanest::repositories::connection {
namespace {

using domain::connection::SharedText;
using store::Database;
using store::Statement;
using store::StoredConnection;

// Ends without a blank, so each suffix added by a caller must begin with one.
const std::string kSelectConnections = std::string("SELECT ") + store::kConnectionColumns + " FROM connections";

// Keys go up in steps of 100 within a group. An empty group has no MAX, so -100 + 100 gives 0; a
// group whose highest key is 200 gives 300. IS is used instead of = because the group may be null,
// and = never matches NULL in SQL.
constexpr const char* kNextOrderKey =
    "SELECT COALESCE(MAX(order_index), -100) + 100 FROM connections WHERE group_id IS ?1";
// last_connected is not listed, so a new row takes that column's default.
constexpr const char* kInsert =
    "INSERT INTO connections (id, name, database_type, config, group_id, color, icon, favorite, read_only, notes, "
    "tags, status, order_index, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
// Status, order_index, created_at and last_connected are not touched. A connection moved to
// another group therefore keeps its old order_index.
constexpr const char* kUpdate =
    "UPDATE connections SET name = ?2, database_type = ?3, config = ?4, group_id = ?5, color = ?6, icon = ?7, "
    "favorite = ?8, read_only = ?9, notes = ?10, tags = ?11, updated_at = ?12 WHERE id = ?1";

// The JSON writer fails only on text that is not UTF-8.
std::string dump_json(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    throw AppError(ErrorCode::SYS_002, e.what());
  }
}

// Unset tags stay unset, while an empty list is stored as "[]".
std::optional<std::string> tags_text(const std::optional<std::vector<std::string>>& tags) {
  if (!tags) return std::nullopt;
  return dump_json(json(*tags));
}

domain::connection::SavedConnectionStatus status_of(store::ConnectionStatus status) {
  switch (status) {
    case store::ConnectionStatus::Active: return domain::connection::SavedConnectionStatus::Active;
    case store::ConnectionStatus::Error: return domain::connection::SavedConnectionStatus::Error;
    // Everything but Active and Error reads as Inactive, including a status later added to the
    // store's enum without a case here.
    default: return domain::connection::SavedConnectionStatus::Inactive;
  }
}

// The read-side secret steps on a stored configuration.
StoredConnection decrypt_lenient(const Storage& storage, StoredConnection row) {
  return store::unprotect_connection_secrets(storage.cipher(), std::move(row));
}

StoredConnection decrypt_strict(const Storage& storage, StoredConnection row) {
  if (storage.cipher()) {
    row.config = storage.cipher()->decrypt_connection_secrets(row.config);
  } else {
    // Without a cipher nothing is decrypted. The check's result is not used, so it can stop the
    // read only by throwing.
    store::check_plaintext_credentials_allowed(row.config);
  }
  return row;
}

// Rows are read under the lock; decryption runs after it is released.
template <class Decrypt, class... A>
std::vector<SavedConnection> read_list(const Storage& storage, const std::string& sql, Decrypt decrypt,
                                       const A&... args) {
  auto rows = storage.with_connection([&](Database& db) {
    return store::query_rows(
        db, sql, [](const Statement& s) { return store::read_connection(s, check_connection_config); }, args...);
  });
  std::vector<SavedConnection> out;
  out.reserve(rows.size());
  // Keeps the order of the query. An exception from decrypting or converting one row ends the
  // whole list.
  for (auto& row : rows) out.push_back(to_saved_connection(decrypt(storage, std::move(row))));
  return out;
}

template <class Decrypt>
std::optional<SavedConnection> read_one(const Storage& storage, std::string_view id, Decrypt decrypt) {
  // The return type is spelled out because the lambda returns both nullopt and a StoredConnection,
  // from which no single type could be deduced.
  auto row = storage.with_connection([&](Database& db) -> std::optional<StoredConnection> {
    Statement s = db.prepare(kSelectConnections + " WHERE id = ?1");
    s.bind_all(id);
    if (!s.step()) return std::nullopt;
    return store::read_connection(s, check_connection_config);
  });
  // Nullopt means only that no row has this id; a row that cannot be read or converted throws.
  if (!row) return std::nullopt;
  return to_saved_connection(decrypt(storage, std::move(*row)));
}

// The stored form keeps no presence flags; they are computed on the way out.
void clear_secret_flags(ConnectionConfig& config) {
  if (config.auth) {
    auto& a = *config.auth;
    a.has_password = a.has_api_key = a.has_token = a.has_private_key = a.has_certificate = false;
    a.has_secret_access_key = a.has_session_token = a.has_credentials = false;
  }
  if (config.ssh_tunnel) {
    auto& s = *config.ssh_tunnel;
    s.has_password = s.has_private_key = s.has_passphrase = false;
  }
  if (config.ssl) config.ssl->has_client_key_password = config.ssl->has_client_key = false;
}

// Works on the caller's Database, so update_stored_connection reads the old config in the same
// transaction that replaces it. The JSON is returned as stored, with no decrypt step applied. A
// missing row gives nullopt, and text that does not parse gives SYS_002.
std::optional<json> read_stored_config(Database& db, std::string_view id) {
  Statement s = db.prepare("SELECT config FROM connections WHERE id = ?1");
  s.bind_all(id);
  if (!s.step()) return std::nullopt;
  const std::string text = s.text(0);
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw AppError(ErrorCode::SYS_002, e.what());
  }
}

}  // namespace

// Deserializes only for the exception a misfit config raises, and drops the result. The read
// functions pass it to store::read_connection as its check.
void check_connection_config(const json& config) { (void)domain::connection::deserialize_connection_config_value(config); }

// Goes through text because the domain serializer writes a string, while the protect functions
// take a json value.
json connection_config_to_json(const ConnectionConfig& config) {
  try {
    return json::parse(domain::connection::serialize_connection_config(config));
  } catch (const json::exception& e) {
    throw AppError(ErrorCode::SYS_002, e.what());
  }
}

SavedConnection to_saved_connection(StoredConnection row) {
  SavedConnection c;
  try {
    c.config = domain::connection::deserialize_connection_config_value(std::move(row.config));
  } catch (const domain::connection::JsonError& e) {
    // Turns the domain's JSON error into an AppError, the type the other failures raised here
    // have.
    throw domain::connection::json_error_to_app_error(e);
  }
  c.id = SharedText(std::move(row.id));
  c.name = std::move(row.name);
  c.database_type = row.type;
  if (row.group_id) c.group_id = SharedText(std::move(*row.group_id));
  c.color = std::move(row.color);
  c.icon = std::move(row.icon);
  c.favorite = row.favorite;
  c.read_only = row.read_only;
  c.last_connected = row.last_connected;
  c.notes = std::move(row.notes);
  c.tags = std::move(row.tags);
  c.status = status_of(row.status);
  c.order_index = row.order_index;
  c.created_at = row.created_at;
  c.updated_at = row.updated_at;
  return c;
}

// New keys are counted per group and start at 0, so ordering by order_index alone mixes the
// groups: the first connections of two groups can both have key 0.
std::vector<SavedConnection> list_all_connections(const Storage& storage) {
  return read_list(storage, kSelectConnections + " ORDER BY order_index", decrypt_lenient);
}

std::vector<SavedConnection> list_ungrouped_connections(const Storage& storage) {
  return read_list(storage, kSelectConnections + " WHERE group_id IS NULL ORDER BY order_index", decrypt_lenient);
}

std::vector<SavedConnection> list_connections_by_group(const Storage& storage, std::string_view group_id) {
  return read_list(storage, kSelectConnections + " WHERE group_id = ?1 ORDER BY order_index", decrypt_lenient,
                   group_id);
}

std::optional<SavedConnection> get_connection_by_id(const Storage& storage, std::string_view id) {
  return read_one(storage, id, decrypt_lenient);
}

// Same query as list_all_connections; only the decrypt step differs.
std::vector<SavedConnection> list_connections_for_secret_use(const Storage& storage) {
  return read_list(storage, kSelectConnections + " ORDER BY order_index", decrypt_strict);
}

std::optional<SavedConnection> get_connection_for_secret_use(const Storage& storage, std::string_view id) {
  return read_one(storage, id, decrypt_strict);
}

// Reads no config, so a row whose config cannot be parsed or decrypted still counts as existing.
bool connection_exists(const Storage& storage, std::string_view id) {
  return storage.with_connection([&](Database& db) {
    Statement s = db.prepare("SELECT 1 FROM connections WHERE id = ?1");
    s.bind_all(id);
    return s.step();
  });
}

SavedConnection insert_connection(const Storage& storage, const ConnectionFormData& form) {
  // The flags are cleared on a copy because the caller's form is const and its config is returned
  // unchanged below.
  ConnectionConfig copy = form.config;
  clear_secret_flags(copy);
  // Done before the transaction opens, so a config that cannot be turned into JSON fails without
  // touching the store.
  const json config = connection_config_to_json(copy);
  return storage.with_transaction([&](Database& db) {
    const SystemTime now = now_utc();
    std::string id = new_uuid_string();
    const std::string config_text = dump_json(store::protect_new_connection_config(storage.cipher(), config));
    // Read in the same transaction as the INSERT, so that the key still follows the group's
    // highest one when the row is written.
    const std::int32_t order =
        db.query_row(kNextOrderKey, [](const Statement& s) { return s.int32(0); }, form.group_id);
    const std::optional<std::string> tags = tags_text(form.tags);
    // One instant serves both time columns and the returned object, so created_at equals
    // updated_at on a new row.
    const std::string stamp = format_datetime_rfc3339(now);
    Statement s = db.prepare(kInsert);
    s.bind_all(id, form.name, domain::database_type_wire_name(form.database_type), config_text, form.group_id,
               form.color, form.icon, form.favorite.value_or(false), form.read_only.value_or(false), form.notes, tags,
               "inactive", order, stamp, stamp);
    s.run();

    // Built from the form, not read back from the row. A column added to kInsert needs its member
    // set here too, or the result will differ from a later read.
    SavedConnection out;
    out.id = SharedText(std::move(id));
    out.name = form.name;
    out.database_type = form.database_type;
    // Takes the form's config, not the copy: secrets and presence flags are returned as the caller
    // sent them, not in their stored form.
    out.config = form.config;
    if (form.group_id) out.group_id = SharedText(*form.group_id);
    out.color = form.color;
    out.icon = form.icon;
    out.favorite = form.favorite.value_or(false);
    out.read_only = form.read_only.value_or(false);
    out.notes = form.notes;
    out.tags = form.tags;
    out.status = domain::connection::SavedConnectionStatus::Inactive;
    out.order_index = order;
    out.created_at = now;
    out.updated_at = now;
    return out;
  });
}

SavedConnection update_stored_connection(const Storage& storage, std::string_view id, const ConnectionFormData& form) {
  ConnectionConfig copy = form.config;
  clear_secret_flags(copy);
  const json incoming = connection_config_to_json(copy);
  StoredConnection row = storage.with_transaction([&](Database& db) {
    const std::string stamp = format_datetime_rfc3339(now_utc());
    // An unknown id gives nullopt here and does not fail yet: the config is protected as a new
    // one, the UPDATE matches no row, and the read back below throws CONN_002.
    const std::optional<json> stored = read_stored_config(db, id);
    const json protected_config = stored
                                      ? store::protect_edited_connection_config(storage.cipher(), incoming, *stored)
                                      : store::protect_new_connection_config(storage.cipher(), incoming);
    const std::string config_text = dump_json(protected_config);
    const std::optional<std::string> tags = tags_text(form.tags);
    Statement s = db.prepare(kUpdate);
    // Replaces the whole form, not just the fields that were sent: an absent flag becomes false
    // even if it was stored as true, and an absent color or note overwrites the old one.
    s.bind_all(id, form.name, domain::database_type_wire_name(form.database_type), config_text, form.group_id,
               form.color, form.icon, form.favorite.value_or(false), form.read_only.value_or(false), form.notes, tags,
               stamp);
    s.run();
    // Read back because the form does not carry the columns kUpdate leaves alone, such as status
    // and order_index.
    Statement back = db.prepare(kSelectConnections + " WHERE id = ?1");
    back.bind_all(id);
    if (!back.step()) throw AppError::from_code(ErrorCode::CONN_002);
    return store::read_connection(back, check_connection_config);
  });
  // Runs after the transaction has ended, so an error from decrypting or converting the row does
  // not undo the update.
  return to_saved_connection(decrypt_lenient(storage, std::move(row)));
}

// An id that matches nothing deletes no row and is not reported; callers that need to know must
// ask connection_exists first.
void delete_connection_row(const Storage& storage, std::string_view id) {
  storage.with_connection([&](Database& db) {
    Statement s = db.prepare("DELETE FROM connections WHERE id = ?1");
    s.bind_all(id);
    s.run();
  });
}

}  // namespace korvanest::repositories::connection
