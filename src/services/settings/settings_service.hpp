// User settings over the store. Nothing is cached: every call reads or writes
// the table, so a reader sees a new value the next time it asks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "repositories/store/storage.hpp"
#include "repositories/store/user_settings.hpp"

namespace korvanest::services::settings {

using repositories::store::UserSetting;

class SettingsService {
 public:
  explicit SettingsService(repositories::store::Storage storage) : storage_(std::move(storage)) {}

  std::optional<UserSetting> get(std::string_view key) const;
  std::vector<UserSetting> list() const;
  // Writes one row at the current time and answers it as written.
  UserSetting set(std::string key, std::string value) const;
  // All pairs in one transaction; none is kept when one fails.
  void set_many(const std::map<std::string, std::string>& settings) const;
  // Deleting a key without a row succeeds.
  void remove(std::string_view key) const;
  // Writes the built-in defaults (other keys stay) and answers every row.
  std::vector<UserSetting> reset() const;

 private:
  repositories::store::Storage storage_;
};

}  // namespace korvanest::services::settings
