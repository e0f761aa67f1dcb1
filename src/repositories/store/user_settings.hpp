// User settings: named text values in the user_settings table. Keys and values
// are never checked against the defaults; unknown keys are kept like known ones.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "repositories/store/storage.hpp"

namespace korvanest::repositories::store {

struct UserSetting {
  std::string key;
  std::string value;
  SystemTime updated_at;
};

// {"key", "value", "updated_at"} with the time in RFC 3339 UTC ending in "Z".
json user_setting_to_json(const UserSetting& setting);
// The stored form: "2025-03-04 05:06:07.250+00:00".
std::string format_setting_timestamp(SystemTime t);

struct DefaultSetting {
  std::string_view key;
  std::string_view value;
};
std::span<const DefaultSetting> default_settings();

std::optional<UserSetting> get_user_setting(const Storage& storage, std::string_view key);
// All rows, by key in byte order.
std::vector<UserSetting> list_user_settings(const Storage& storage);
// Every pair in one transaction with one time stamp; nothing stays written
// when any pair fails.
void set_user_settings(const Storage& storage, const std::map<std::string, std::string>& settings);
// One upsert at `now`; answers the row as written.
UserSetting upsert_user_setting(const Storage& storage, std::string key, std::string value, SystemTime now);
void delete_user_setting(const Storage& storage, std::string_view key);

}  // namespace korvanest::repositories::store
