/*
 * Passes each settings call to the store functions together with the held storage handle; the
 * object keeps no settings itself.
 */
#include "services/settings/settings_service.hpp"

#include "support/time.hpp"

namespace korvanest::services::settings {

namespace store = repositories::store;

std::optional<UserSetting> SettingsService::get(std::string_view key) const {
  return store::get_user_setting(storage_, key);
}

std::vector<UserSetting> SettingsService::list() const { return store::list_user_settings(storage_); }

UserSetting SettingsService::set(std::string key, std::string value) const {
  return store::upsert_user_setting(storage_, std::move(key), std::move(value), now_utc());
}

void SettingsService::set_many(const std::map<std::string, std::string>& settings) const {
  store::set_user_settings(storage_, settings);
}

void SettingsService::remove(std::string_view key) const { store::delete_user_setting(storage_, key); }

// Reads the table again after writing, so the answer also holds rows whose keys have no default.
// emplace keeps the first value if a key appears twice among the defaults.
std::vector<UserSetting> SettingsService::reset() const {
  std::map<std::string, std::string> defaults;
  for (const auto& d : store::default_settings()) defaults.emplace(d.key, d.value);
  store::set_user_settings(storage_, defaults);
  return store::list_user_settings(storage_);
}

}  // namespace korvanest::services::settings
