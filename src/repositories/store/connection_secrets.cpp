/*
 * Decides what happens to a connection's secrets when its JSON configuration is created, edited,
 * read back or shown. An edit goes through merge_stored_secrets, which combines the incoming form
 * with the stored row block by block and then treats the connection string on its own, because its
 * passwords sit inside a longer text. A string that still holds the redaction marker is completed
 * from the stored plain text and then compared with the old target. A null cipher means that
 * encryption is unavailable; the save and read paths then refuse a configuration that holds
 * secrets.
 */
#include "repositories/store/connection_secrets.hpp"

#include <algorithm>

#include "domain/connection/connection_secrets.hpp"
#include "support/redact.hpp"

namespace korvanest::repositories::store {
namespace {

constexpr const char* kNoStoredPassword = "stored connection string has no password to restore into the redacted URI";
constexpr const char* kUnparsable = "redacted connection string could not be parsed to restore the password";
constexpr const char* kNotSentinel = "redacted connection string userinfo did not match the redaction sentinel";
constexpr const char* kTargetChanged =
    "connection string host, port or user changed; enter the password again";

// Because this never returns, callers may use an optional or pointer directly after the check that
// calls it.
[[noreturn]] void invalid_secret(const char* message) { throw AppError(ErrorCode::VALID_007, message); }

bool is_unsupported(const json& v) {
  return v.is_string() && is_unsupported_encrypted_value(v.get_ref<const std::string&>());
}

// A missing block, a missing key and JSON null all count as absent, so a form that sends null
// keeps the stored value just as one that leaves the key out. The pointer aims into the block and
// lasts only while that JSON is unchanged.
const json* field_of(const json* block, std::string_view field) {
  if (!block || !block->is_object()) return nullptr;
  auto it = block->find(field);
  if (it == block->end() || it->is_null()) return nullptr;
  return &*it;
}

// The field rule of an edit: absent keeps the stored value (unless this
// program cannot read it), "" removes, anything else is a new value.
std::optional<json> merge_text_field(const CipherRef& cipher, const json* incoming, const json* stored) {
  // The stored value is copied in its stored form, without a decrypt and encrypt round. A value
  // such as "enc:v1:abc" gives nullopt, which makes put erase the field.
  if (!incoming) {
    if (!stored || is_unsupported(*stored)) return std::nullopt;
    return *stored;
  }
  if (incoming->is_string()) {
    const std::string& text = incoming->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    // Without a cipher the new text stays plain here; protect_edited_connection_config refuses the
    // merged result afterwards.
    return cipher ? json(cipher->encrypt_credential(text)) : json(text);
  }
  return *incoming;  // not text: the configuration reader refuses it
}

// Credentials may be any JSON value, so a new one is first turned into compact text: the object
// {"a": 1} is stored as the encryption of {"a":1}. Decryption parses that text back into JSON.
std::optional<json> merge_credentials(const CipherRef& cipher, const json* incoming, const json* stored) {
  if (!incoming) {
    if (!stored || is_unsupported(*stored)) return std::nullopt;
    return *stored;
  }
  std::string text;
  // dump throws on strings that are not valid UTF-8; the catch turns that into the same error code
  // that failed encryption uses.
  try {
    text = incoming->dump();
  } catch (const json::exception& e) {
    throw AppError(ErrorCode::ENC_001, std::string("Failed to serialize credentials: ") + e.what());
  }
  return cipher ? json(cipher->encrypt_credential(text)) : json(text);
}

// Nullopt means removal. Erasing a key that does not exist does nothing, so this also works for
// fields that neither side had.
void put(json& block, std::string_view field, std::optional<json> value) {
  if (value) block[std::string(field)] = std::move(*value);
  else block.erase(std::string(field));
}

// A stored block taken over whole, without values this program cannot read.
json without_unsupported(const json& block, std::string_view block_name) {
  json out = block;
  for (const SecretField& f : kSecretFields) {
    if (f.block != block_name) continue;
    auto it = out.find(f.field);
    if (it != out.end() && is_unsupported(*it)) out.erase(it);
  }
  return out;
}

// Merges one named block into `out`. A block present in the form is merged field by field; an
// absent one is either taken over from the row or removed, as keep_stored_when_absent says.
void merge_block(const CipherRef& cipher, json& out, const json& incoming, const json& stored,
                 std::string_view name, bool keep_stored_when_absent) {
  // secret_block reports a block of the wrong type as absent. Without this test, a form sending
  // "auth": 5 would quietly get the stored block back instead of being refused.
  if (auto raw = incoming.find(name); raw != incoming.end() && !raw->is_null() && !raw->is_object()) {
    return;  // not a block at all: left for the configuration reader to refuse
  }
  const json* in_block = secret_block(incoming, name);
  const json* st_block = secret_block(stored, name);
  if (in_block) {
    // The copy starts from the form, so fields that are not secret take their new values, and
    // those left out of the form are gone. Only the secret fields look at the stored block.
    json block = *in_block;
    for (const SecretField& f : kSecretFields) {
      if (f.block != name) continue;
      const json* in_value = field_of(in_block, f.field);
      const json* st_value = field_of(st_block, f.field);
      put(block, f.field,
          f.json_value ? merge_credentials(cipher, in_value, st_value) : merge_text_field(cipher, in_value, st_value));
      block.erase(std::string(f.has_flag));  // flags have no meaning in the stored form
    }
    out[std::string(name)] = std::move(block);
  } else if (keep_stored_when_absent && st_block) {
    out[std::string(name)] = without_unsupported(*st_block, name);
  } else {
    out.erase(std::string(name));
  }
}

// Finds the plain text from which passwords can be restored, preferring the one the caller already
// has. Without a cipher, a stored value can be used only if it lacks the "enc:" prefix.
std::optional<std::string> stored_plain_string(const CipherRef& cipher, const json* stored,
                                               const std::optional<std::string>& given) {
  if (given) return given;
  if (!stored || !stored->is_string()) return std::nullopt;
  const std::string& value = stored->get_ref<const std::string&>();
  if (!cipher) {
    if (value.rfind(kAnyEncryptedPrefix, 0) == 0) return std::nullopt;
    return value;
  }
  // A value that does not decrypt counts as not there, so the caller reports a missing stored
  // password (VALID_007) rather than a cipher error.
  try {
    return cipher->decrypt_credential(value);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Absent keeps the stored value, "" removes it, text without the marker replaces it, and text with
// the marker is completed from the stored string before it is encrypted.
std::optional<json> merge_connection_string(const CipherRef& cipher, const json* incoming, const json* stored,
                                            const std::optional<std::string>& given_plain) {
  if (!incoming) {
    if (!stored || is_unsupported(*stored)) return std::nullopt;
    return *stored;
  }
  if (!incoming->is_string()) return *incoming;
  const std::string& text = incoming->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  const auto encrypt = [&](const std::string& plain) { return cipher ? json(cipher->encrypt_credential(plain)) : json(plain); };
  if (!is_redacted_connection_string(text)) return encrypt(text);

  const std::optional<std::string> plain = stored_plain_string(cipher, stored, given_plain);
  if (!plain) invalid_secret(kNoStoredPassword);
  // Sent back exactly as it was shown: unchanged.
  if (text == redact_secrets(*plain) && stored && !is_unsupported(*stored)) return *stored;
  return encrypt(restore_redacted_connection_string(text, *plain));
}

// The password of a stored user-info, or nullopt when it has none.
std::optional<std::string_view> stored_password(const UrlCredential& c) {
  // The split is at the first colon, so a password may contain colons itself: "u:a:b" gives "a:b".
  // The returned view points into the stored string, which must outlive it.
  const auto colon = c.userinfo.find(':');
  if (colon == std::string_view::npos) {
    // Without a colon the text is normally a user name, which is no password to restore; only
    // password-only schemes read it as one.
    if (userinfo_is_password_only(c.scheme) && !c.userinfo.empty()) return c.userinfo;
    return std::nullopt;
  }
  const std::string_view pass = c.userinfo.substr(colon + 1);
  if (pass.empty()) return std::nullopt;
  return pass;
}

// Folds ASCII letters only, independent of the locale, so that "Password" and "password" count as
// the same key.
std::string lower_key(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One planned edit. The offsets refer to the incoming string before any change, and the text is an
// owned copy.
struct Replacement {
  std::size_t begin;
  std::size_t length;
  std::string text;
};

}  // namespace

// The marker must be the whole password: "u:***" and a bare "***" count, while "u:***x" is an
// ordinary password.
bool is_redacted_connection_string(std::string_view text) {
  for (const UrlCredential& c : find_url_credentials(text)) {
    const auto colon = c.userinfo.find(':');
    if (c.userinfo == kRedactionMarker ||
        (colon != std::string_view::npos && c.userinfo.substr(colon + 1) == kRedactionMarker)) {
      return true;
    }
  }
  for (const KeyValueSecret& kv : find_key_value_secrets(text)) {
    if (kv.value == kRedactionMarker) return true;
  }
  return false;
}

// Plans the edits against the untouched incoming string, applies them together, then checks the
// result. Key=value secrets are matched by key and occurrence, URL credentials by their position
// in the string.
std::string restore_redacted_connection_string(std::string_view incoming, std::string_view stored) {
  const auto in_urls = find_url_credentials(incoming);
  const auto st_urls = find_url_credentials(stored);
  const auto in_kvs = find_key_value_secrets(incoming);
  const auto st_kvs = find_key_value_secrets(stored);

  std::vector<Replacement> replacements;
  bool marked_kv = false;
  for (std::size_t k = 0; k < in_kvs.size(); ++k) {
    const KeyValueSecret& kv = in_kvs[k];
    if (kv.value != kRedactionMarker) continue;
    marked_kv = true;
    // The same key, counted the same number of times, in the stored string.
    const std::string key = lower_key(kv.key);
    // If the incoming string has the key "password" twice and the second is marked, ordinal is 1:
    // the first stored "password" lowers it to 0 and the second is the match.
    std::size_t ordinal = 0;
    for (std::size_t j = 0; j < k; ++j) ordinal += lower_key(in_kvs[j].key) == key;
    const KeyValueSecret* match = nullptr;
    for (const KeyValueSecret& s : st_kvs) {
      if (lower_key(s.key) != key) continue;
      if (ordinal == 0) {
        match = &s;
        break;
      }
      --ordinal;
    }
    if (!match || match->value.empty() || match->value == kRedactionMarker) invalid_secret(kNoStoredPassword);
    replacements.push_back({kv.value_begin, kv.value.size(), std::string(match->value)});
  }

  // Nothing was found that could hold a password. When URL credentials exist but none carries the
  // marker, the later check reports kNotSentinel instead.
  if (in_urls.empty() && !marked_kv) invalid_secret(kUnparsable);
  bool marked_url = false;
  for (std::size_t k = 0; k < in_urls.size(); ++k) {
    const UrlCredential& c = in_urls[k];
    const auto colon = c.userinfo.find(':');
    const bool whole = c.userinfo == kRedactionMarker;
    const bool after_colon = colon != std::string_view::npos && c.userinfo.substr(colon + 1) == kRedactionMarker;
    if (!whole && !after_colon) continue;
    marked_url = true;
    if (k >= st_urls.size()) invalid_secret(kNoStoredPassword);
    const UrlCredential& s = st_urls[k];
    const auto pass = stored_password(s);
    if (!pass) invalid_secret(kNoStoredPassword);
    std::string userinfo;
    // The user name comes from the incoming text and only the password from the stored one. A
    // changed user is thus still visible to the target comparison below.
    if (after_colon) {
      userinfo.append(c.userinfo.substr(0, colon)).append(":").append(*pass);
    } else if (s.userinfo.find(':') == std::string_view::npos) {
      userinfo.append(s.userinfo);  // a Redis user-info that is only the password
    } else {
      userinfo.append(":").append(*pass);
    }
    replacements.push_back({c.userinfo_begin, c.userinfo.size(), std::move(userinfo)});
  }
  if (!marked_url && !marked_kv) invalid_secret(kNotSentinel);

  // Edits run from the back to the front so that earlier offsets stay valid. Replacing "***" at
  // offset 10 with eight characters moves what follows by five, so an edit at offset 30 has to be
  // made first.
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.begin > b.begin; });
  std::string out(incoming);
  for (const Replacement& r : replacements) out.replace(r.begin, r.length, r.text);

  // The stored password goes back only to the server and account it was for.
  if (connection_target(out) != connection_target(stored)) invalid_secret(kTargetChanged);
  // Catches a stored URL password that is itself the marker; the URL loop, unlike the key=value
  // loop, does not test for that.
  if (is_redacted_connection_string(out)) invalid_secret(kNotSentinel);
  return out;
}

// Looks at presence, not content: an empty string or an already encrypted value is refused as
// well.
void check_plaintext_credentials_allowed(const json& config) {
  for (const SecretField& f : kSecretFields) {
    if (secret_value(config, f)) {
      throw AppError(ErrorCode::ENC_003,
                     "credential encryption unavailable; refusing to persist secrets in plaintext");
    }
  }
}

// Top-level fields that are not secrets come from the form. An `incoming` that is not an object is
// returned unchanged.
json merge_stored_secrets(const CipherRef& cipher, const json& incoming, const json& stored,
                          const std::optional<std::string>& stored_plain_connection_string) {
  json out = incoming;
  if (!out.is_object()) return out;
  merge_block(cipher, out, incoming, stored, "auth", true);
  merge_block(cipher, out, incoming, stored, "sshTunnel", true);
  // Unlike the two blocks above, a missing "ssl" block means removal, so its stored client key
  // goes with it.
  merge_block(cipher, out, incoming, stored, "ssl", false);
  const json* in_cs = field_of(&incoming, "connectionString");
  const json* st_cs = field_of(&stored, "connectionString");
  put(out, "connectionString", merge_connection_string(cipher, in_cs, st_cs, stored_plain_connection_string));
  // This mark is set by the lenient read and may come back with the form. It describes one read,
  // so it is not stored.
  out.erase("credentialsNeedReentry");
  return out;
}

// The configuration must be plain: encryption here does not skip values that already have the
// "enc:" prefix and would wrap them a second time.
json protect_new_connection_config(const CipherRef& cipher, const json& config) {
  if (cipher) return cipher->encrypt_connection_secrets(config);
  check_plaintext_credentials_allowed(config);
  return config;
}

json protect_edited_connection_config(const CipherRef& cipher, const json& incoming, const json& stored) {
  json merged = merge_stored_secrets(cipher, incoming, stored);
  // The check follows the merge because secrets can come from the stored row as well as from the
  // form.
  if (!cipher) check_plaintext_credentials_allowed(merged);
  return merged;
}

StoredConnection unprotect_connection_secrets(const CipherRef& cipher, StoredConnection connection) {
  if (cipher) {
    connection.config = cipher->decrypt_connection_secrets_lenient(connection.config);
  } else {
    check_plaintext_credentials_allowed(connection.config);
  }
  return connection;
}

// The row is read inside the callback, and decryption starts after it has returned. `check` is
// therefore handed over while the secrets are still in stored form.
std::optional<StoredConnection> get_connection_by_id(const Storage& storage, std::string_view id,
                                                     const ConfigCheck& check) {
  auto record = storage.with_connection([&](Database& db) -> std::optional<StoredConnection> {
    Statement s = db.prepare(std::string("SELECT ") + kConnectionColumns + " FROM connections WHERE id = ?1");
    s.bind_all(id);
    if (!s.step()) return std::nullopt;
    return read_connection(s, check);
  });
  if (!record) return std::nullopt;
  return unprotect_connection_secrets(storage.cipher(), std::move(*record));
}

json redact_connection_config_for_front_end(const json& config) {
  json out = config;
  for (const SecretField& f : kSecretFields) {
    json* block = secret_block(out, f.block);
    if (!block) continue;
    auto it = block->find(f.field);
    const bool present = it != block->end() && !it->is_null();
    if (f.block.empty()) {
      // The connection string has no presence flag. It stays visible with its passwords marked,
      // the form that merge_stored_secrets can complete when it is sent back.
      if (present && it->is_string()) *it = redact_secrets(it->get_ref<const std::string&>());
      continue;
    }
    // clientKey may hold either the key itself or a path. Only inline key material is hidden; a
    // path stays so the user can see and edit it.
    if (f.block == "ssl" && f.field == "clientKey" && present && it->is_string() &&
        !domain::connection::is_inline_key_material(it->get_ref<const std::string&>())) {
      block->erase(std::string(f.has_flag));  // a key file's path is shown as it is
      continue;
    }
    // Must be worked out before the erase below makes the iterator invalid. A password of "" is
    // removed without a flag, while credentials of {} still set theirs.
    const bool flag = present && (f.json_value || !it->is_string() || !it->get_ref<const std::string&>().empty());
    if (it != block->end()) block->erase(it);
    if (flag) (*block)[std::string(f.has_flag)] = true;
    else block->erase(std::string(f.has_flag));
  }
  return out;
}

}  // namespace korvanest::repositories::store
