// Connection tests: a form's settings are opened under a test id exactly as a
// connect would open them, then closed and forgotten again.
#include <filesystem>

#include "repositories/store/connection_secrets.hpp"
#include "services/connections/connection_service.hpp"
#include "services/connections/connection_validation.hpp"
#include "services/lifecycle/lifecycle_service.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::lifecycle {
namespace store = repositories::store;
using domain::connection::ConnectionConfig;

namespace {

// Gives the config column as stored, its secrets not yet decrypted; nullopt when no connection has
// this id.
std::optional<std::string> read_stored_config_text(const store::Storage& storage, const std::string& id) {
  return storage.with_connection([&](store::Database& database) -> std::optional<std::string> {
    auto stmt = database.prepare("SELECT config FROM connections WHERE id = ?1");
    stmt.bind_all(id);
    if (!stmt.step()) return std::nullopt;
    return stmt.text(0);
  });
}

// The stored connection string in plain text; one that does not decrypt
// counts as absent.
std::optional<std::string> resolve_config_secret(const store::CipherRef& cipher,
                                                 const std::optional<std::string>& stored) {
  // Without a cipher the stored text is returned unchanged.
  if (!stored || !cipher) return stored;
  try {
    return cipher->decrypt_credential(*stored);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether merging would take a secret from the stored configuration: the
// form leaves it out, or masks a connection-string password with "***".
bool borrows_stored_secret(const json& incoming, const json& stored) {
  for (const auto& field : store::kSecretFields) {
    if (store::secret_value(incoming, field) == nullptr && store::secret_value(stored, field) != nullptr) return true;
  }
  const auto cs = incoming.find("connectionString");
  if (cs != incoming.end() && cs->is_string() && store::is_redacted_connection_string(cs->get<std::string>())) {
    return true;
  }
  // A null connectionString counts as left out. If the form sends null and the store holds a
  // string, merging would take the stored one, so the answer is true; if neither has one, it is
  // false.
  const bool form_has_cs = cs != incoming.end() && !cs->is_null();
  return !form_has_cs && stored.contains("connectionString") && !stored["connectionString"].is_null();
}

// The form's configuration with the stored secrets merged in, decrypted.
ConnectionConfig merge_with_stored(const store::CipherRef& cipher, const ConnectionConfig& form,
                                   const std::string& stored_text) {
  ConnectionConfig stored;
  json stored_json;
  try {
    // Parsed twice on purpose: the typed form is compared by same_secret_peer, the raw JSON is
    // what the merge and borrows_stored_secret read.
    stored = domain::connection::parse_connection_config_json(stored_text);
    stored_json = json::parse(stored_text);
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::SYS_002, e.what());
  }
  // Serialized and parsed again so that the form has the same JSON shape as the stored
  // configuration.
  const json incoming = json::parse(domain::connection::serialize_connection_config(form));
  json merged;
  // Stored secrets are used only towards the server, user and SSH server they were saved for. For
  // any other target the form must bring its own, or the test is refused before anything is
  // opened.
  if (same_secret_peer(form, stored)) {
    const auto plain_cs = resolve_config_secret(cipher, stored.connection_string);
    merged = store::merge_stored_secrets(cipher, incoming, stored_json, plain_cs);
  } else {
    if (borrows_stored_secret(incoming, stored_json)) {
      throw AppError::from_message(
          ErrorCode::VALID_007,
          "The server, user or SSH server differs from the saved connection, so its saved passwords and keys "
          "are not used: enter them again to test these settings");
    }
    // Nothing is taken from the store; empty secrets still mean "none".
    merged = store::merge_stored_secrets(cipher, incoming, json::object());
  }
  // Runs after either branch, because opening the connection needs plain values; without a cipher
  // the merged values stay as they are.
  if (cipher) merged = cipher->decrypt_connection_secrets(merged);
  try {
    return domain::connection::deserialize_connection_config_value(merged);
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::SYS_002, e.what());
  }
}

void validate_test_request(const TestConnectionRequest& request) {
  // A type without a rule of its own falls back to the host check.
  if (auto rule = connections::validator_for_database_type(request.type)) {
    rule(request.config);
  } else {
    connections::check_host_rule(request.config);
  }
}

// Opening a SQLite file creates it when it is missing; a test must neither
// create one nor call a file that is not there a success.
void require_existing_sqlite_file(const TestConnectionRequest& request) {
  if (request.type != domain::DatabaseType::Sqlite || !request.config.file_path) return;
  const std::string& path = *request.config.file_path;
  // ":memory:" names no file, and a "file:" URI is not a plain path: for "file:data.db?mode=ro",
  // exists() would look for a file of that whole name.
  if (path == ":memory:" || path.rfind("file:", 0) == 0) return;
  std::error_code error;
  // The error_code overload does not throw. A path that cannot be examined, for instance for lack
  // of permission, also gives false and is reported as missing.
  if (!std::filesystem::exists(path, error)) {
    throw AppError(ErrorCode::CONN_004, "SQLite file does not exist: " + path);
  }
}

}  // namespace

// Decides whether saved secrets may go with the form's settings. Passwords are not compared, as
// they are what would be borrowed. A form on port 5433 against a saved 5432 is already another
// peer.
bool same_secret_peer(const ConnectionConfig& form, const ConnectionConfig& stored) {
  if (form.host != stored.host || form.port != stored.port) return false;
  // A missing auth block and a missing username both give nullopt and so compare equal; an empty
  // username differs from a missing one.
  const auto user = [](const ConnectionConfig& c) { return c.auth ? c.auth->username : std::nullopt; };
  if (user(form) != user(stored)) return false;
  const bool form_tunnel = uses_ssh_tunnel(form);
  // "localhost" reached through a tunnel is the SSH server's own machine, not this one. Past this
  // test both sides agree on the tunnel, which is what lets both ssh_tunnel values be dereferenced
  // below.
  if (form_tunnel != uses_ssh_tunnel(stored)) return false;  // the same host name means another machine
  if (!form_tunnel) return true;
  const auto& a = *form.ssh_tunnel;
  const auto& b = *stored.ssh_tunnel;
  return a.host == b.host && a.port == b.port && a.username == b.username;
}

Task<void> LifecycleService::test_with_stored_secrets(TestConnectionRequest request, std::optional<std::string> test_id,
                                                      std::optional<std::string> connection_id) {
  if (connection_id) {
    // Storage and id are captured by value, so the blocking read does not refer to this
    // coroutine's variables.
    auto read = [storage = storage_, id = *connection_id] { return read_stored_config_text(storage, id); };
    auto reading = run_blocking(std::move(read));
    const std::optional<std::string> stored = co_await std::move(reading);
    // An id with no stored row is no error: the form is then tested as it came.
    if (stored) request.config = merge_with_stored(storage_.cipher(), request.config, *stored);
  }
  auto testing = test(std::move(request), std::move(test_id));
  co_await std::move(testing);
}

Task<void> LifecycleService::test(TestConnectionRequest request, std::optional<std::string> test_id) {
  // Both checks throw before anything is opened or registered, so a refused request needs no
  // release.
  validate_test_request(request);
  require_existing_sqlite_file(request);
  // The caller's id becomes the key that cancel_test aborts and releases by. A generated key is
  // not handed back, so a caller who wants to cancel has to pass an id.
  const std::string key = test_id ? *test_id : "test_" + new_uuid_string();
  SavedConnection transient;
  // A fresh id, apart from the key, so the test does not run under the saved connection's id.
  transient.id = new_uuid_string();
  transient.name = request.name;
  transient.database_type = request.type;
  transient.config = std::move(request.config);
  transient.created_at = transient.updated_at = now_utc();

  // The failure is kept and thrown at the end, because C++ allows no co_await inside a catch
  // handler and the release must run after success and failure alike.
  std::optional<AppError> failure;
  try {
    auto opening = open_transient(key, std::move(transient));
    co_await std::move(opening);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    // An AppError keeps its own code; other exceptions become CONN_009.
    failure = AppError(ErrorCode::CONN_009, std::string("Failed to create provider: ") + e.what());
  }
  auto releasing = release_transient(key);
  co_await std::move(releasing);
  if (failure) throw *failure;
}

Task<void> LifecycleService::cancel_test(std::string test_id) {
  // The opening is aborted first, while test_id is still intact; the next line moves it away. The
  // aborted test() also releases its key when it ends, so release_transient can be called twice
  // for one key.
  abort_opening(test_id);
  auto releasing = release_transient(std::move(test_id));
  co_await std::move(releasing);
}

}  // namespace korvanest::services::lifecycle
