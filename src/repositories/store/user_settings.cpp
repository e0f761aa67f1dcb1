/*
 * Stores named settings as text rows keyed by name, and holds the built-in defaults as a separate
 * constant list. Reads and single-row writes run cached statements inside with_connection, while
 * the bulk write prepares its own statement inside a transaction. Both kinds of write share one
 * upsert and one time format. A lookup that finds no row does not consult the defaults, so a
 * caller that wants them must apply default_settings itself.
 */
#include "repositories/store/user_settings.hpp"

#include "support/time.hpp"

namespace korvanest::repositories::store {
namespace {

constexpr DefaultSetting kDefaults[] = {
    {"pool.lease_duration_ms", "3600000"},
    {"pool.ping_timeout_secs", "10"},
    {"pool.heartbeat_interval_secs", "30"},
    {"session.cleanup_interval_secs", "600"},
    {"session.inactivity_threshold_secs", "1800"},
    {"reconnect.max_attempts", "5"},
    {"reconnect.initial_delay_ms", "1000"},
    {"reconnect.max_delay_ms", "30000"},
    {"reconnect.backoff_multiplier", "2.0"},
    {"logging.level", "info"},
    {"logging.show_elapsed_time", "true"},
    {"logging.show_file", "false"},
    {"logging.show_line_number", "true"},
    {"auto_limit.enabled", "true"},
    {"auto_limit.limit", "500"},
    {"export.chunk_size", "1000"},
    {"open_table.streaming_enabled", "true"},
};

constexpr const char* kReadOne = "SELECT key, value, updated_at FROM user_settings WHERE key = ?1";
constexpr const char* kReadAll = "SELECT key, value, updated_at FROM user_settings ORDER BY key";
// An existing key keeps its row and has its value and time replaced, so writing the same key twice
// leaves one row.
constexpr const char* kUpsert =
    "INSERT INTO user_settings (key, value, updated_at)\n"
    "                 VALUES (?1, ?2, ?3)\n"
    "                 ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
constexpr const char* kDelete = "DELETE FROM user_settings WHERE key = ?1";

UserSetting read_setting(const Statement& r) { return UserSetting{r.text(0), r.text(1), r.timestamp(2)}; }

}  // namespace

std::span<const DefaultSetting> default_settings() { return kDefaults; }

std::string format_setting_timestamp(SystemTime t) {
  // The date takes ten characters, 0 to 9, so index 10 is the "T" between date and time.
  std::string s = format_datetime_rfc3339(t);
  s[10] = ' ';
  return s;
}

json user_setting_to_json(const UserSetting& s) {
  json out = json::object();
  out["key"] = s.key;
  out["value"] = s.value;
  out["updated_at"] = format_rfc3339_z(s.updated_at);
  return out;
}

std::optional<UserSetting> get_user_setting(const Storage& storage, std::string_view key) {
  return storage.with_connection([&](Database& db) -> std::optional<UserSetting> {
    auto s = db.cached(kReadOne);
    s->bind_all(key);
    // No row gives nullopt, which keeps an absent key distinct from one stored with an empty
    // value.
    if (!s->step()) return std::nullopt;
    return read_setting(*s);
  });
}

std::vector<UserSetting> list_user_settings(const Storage& storage) {
  return storage.with_connection([](Database& db) {
    auto s = db.cached(kReadAll);
    std::vector<UserSetting> out;
    while (s->step()) out.push_back(read_setting(*s));
    return out;
  });
}

void set_user_settings(const Storage& storage, const std::map<std::string, std::string>& settings) {
  const std::string stamp = format_setting_timestamp(now_utc());
  storage.with_transaction([&](Database& db) {
    Statement upsert = db.prepare(kUpsert);
    for (const auto& [key, value] : settings) {
      upsert.bind_all(key, value, stamp);
      upsert.run();
      // The one statement serves the whole map, so it is reset before the next pair is bound.
      upsert.reset();
    }
  });
}

UserSetting upsert_user_setting(const Storage& storage, std::string key, std::string value, SystemTime now) {
  const std::string stamp = format_setting_timestamp(now);
  storage.with_connection([&](Database& db) {
    auto s = db.cached(kUpsert);
    // Key and value are bound and run before they are moved into the answer below. The row is not
    // read back: updated_at is `now` itself, not a time parsed from the stored text.
    s->bind_all(key, value, stamp);
    s->run();
  });
  return UserSetting{std::move(key), std::move(value), now};
}

void delete_user_setting(const Storage& storage, std::string_view key) {
  storage.with_connection([&](Database& db) {
    auto s = db.cached(kDelete);
    s->bind_all(key);
    s->run();
  });
}

}  // namespace korvanest::repositories::store
