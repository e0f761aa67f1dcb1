/*
 * Encrypts the secrets inside saved connection configs, and reports whether the stored token still
 * matches the current key. migrate_credentials does its pass in one transaction: it checks the
 * flag in encryption_meta, reads the rows, rewrites those that change, then stores a key-check
 * token and, if no row was skipped, the flag. check_key_token reads that token back and has the
 * cipher verify it. The migration needs the encryption_meta table to exist already.
 */
#include "repositories/store/credential_migration.hpp"

#include <utility>

#include "repositories/store/credential_cipher.hpp"

namespace korvanest::repositories::store {
namespace {

bool already_migrated(Database& db) {
  Statement s = db.prepare("SELECT value FROM encryption_meta WHERE key = 'credentials_migrated'");
  try {
    if (!s.step()) return false;
    auto value = s.optional_text(0);
    return value && *value == "true";
  } catch (const StoreError&) {
    return false;  // an unreadable flag means the work is still to do
  }
}

// Reads all rows before any is changed, so the UPDATEs do not run while a SELECT on the same table
// is still being stepped.
std::vector<std::pair<std::string, std::string>> collect_connection_configs(Database& db) {
  Statement s = db.prepare("SELECT id, config FROM connections");
  std::vector<std::pair<std::string, std::string>> out;
  while (s.step()) out.emplace_back(s.text(0), s.text(1));
  return out;
}

// Replaces the whole row, so a second write of a key resets created_at as well as updated_at.
void put_meta(Database& db, std::string_view key, std::string_view value) {
  Statement s = db.prepare(
      "INSERT OR REPLACE INTO encryption_meta (key, value, created_at, updated_at) "
      "VALUES (?1, ?2, datetime('now'), datetime('now'))");
  s.bind_all(key, value);
  s.run();
}

}  // namespace

CredentialMigrationReport migrate_credentials(const Storage& storage) {
  const auto& cipher = storage.cipher();
  if (!cipher) return {};
  return storage.with_transaction([&](Database& db) {
    CredentialMigrationReport report;
    if (already_migrated(db)) return report;
    report.ran = true;
    const auto pairs = collect_connection_configs(db);
    for (const auto& [id, text] : pairs) {
      json config;
      try {
        config = json::parse(text);
        if (!config.is_object()) throw std::runtime_error("invalid type: expected struct ConnectionConfig");
        config = cipher->encrypt_plain_connection_secrets(config);
      } catch (const std::exception& e) {
        // One unreadable row must not stop every start; it stays as it is.
        const std::string reason = dynamic_cast<const AppError*>(&e)
                                       ? static_cast<const AppError&>(e).message()
                                       : std::string(e.what());
        report.skipped.push_back({id, "Failed to parse config for connection " + id + ": " + reason});
        continue;
      }
      const std::string rewritten = config.dump();
      // Compares the serialized text, so a config whose formatting alone differs is also written
      // and counted; an identical one costs no UPDATE.
      if (rewritten == text) continue;
      Statement update = db.prepare("UPDATE connections SET config = ?2 WHERE id = ?1");
      update.bind_all(id, rewritten);
      update.run();
      ++report.rewritten;
    }
    // Written even when rows were skipped, so a retry replaces it; the flag below waits for a pass
    // that skips nothing.
    put_meta(db, "verification_token", cipher->make_key_check_token());
    if (report.skipped.empty()) put_meta(db, "credentials_migrated", "true");
    return report;
  });
}

std::optional<bool> check_key_token(const Storage& storage) {
  const auto& cipher = storage.cipher();
  if (!cipher) return std::nullopt;
  std::optional<std::string> token;
  try {
    token = storage.with_connection([](Database& db) -> std::optional<std::string> {
      Statement s = db.prepare("SELECT value FROM encryption_meta WHERE key = 'verification_token'");
      if (!s.step()) return std::nullopt;
      return s.optional_text(0);
    });
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!token) return std::nullopt;
  return cipher->verify_key_check_token(*token);
}

}  // namespace korvanest::repositories::store
