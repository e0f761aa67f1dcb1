#include <gtest/gtest.h>

#include <thread>

#include "repositories/store/user_settings.hpp"
#include "services/settings/settings_service.hpp"
#include "store_test_support.hpp"

namespace korvanest {
namespace {

using namespace testing;

json ok(TestApp& t, const std::string& name, json args = json::object()) {
  auto r = t.shell.invoke_wait(name, std::move(args));
  EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
  return r.value;
}

json rejected(TestApp& t, const std::string& name, json args = json::object()) {
  auto r = t.shell.invoke_wait(name, std::move(args));
  EXPECT_FALSE(r.ok) << name << ": " << r.value.dump();
  return r.value;
}

const store::Storage& storage_of(TestApp& t) { return *t.app->services()->store; }

TEST(Settings, AFreshStoreHasTheThirteenSeededRowsOnly) {
  TestApp t;
  EXPECT_EQ(ok(t, "settings_get", {{"key", "auto_limit.limit"}}), json(nullptr));
  const json list = ok(t, "settings_list");
  ASSERT_TRUE(list.is_object());
  EXPECT_EQ(list.size(), 13u);
  EXPECT_EQ(list["reconnect.backoff_multiplier"], "2.0");
  EXPECT_EQ(list["logging.show_file"], "false");
  const json one = ok(t, "settings_get", {{"key", "pool.ping_timeout_secs"}});
  ASSERT_TRUE(one.is_object());
  EXPECT_EQ(one.begin().key(), "key");
  EXPECT_EQ(one["value"], "10");
  // Seeded rows carry the SQL form of the time, read as UTC.
  const std::string stamp = one["updated_at"].get<std::string>();
  EXPECT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_EQ(stamp.back(), 'Z');
}

TEST(Settings, ResetWritesTheDefaultsAndKeepsTheUsersOwnKeys) {
  TestApp t;
  ok(t, "settings_set", {{"key", "a.user.key"}, {"value", "mine"}});
  ok(t, "settings_set", {{"key", "auto_limit.limit"}, {"value", "9"}});
  const json rows = ok(t, "settings_reset");
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 18u);
  std::vector<std::string> keys;
  std::set<std::string> default_stamps;
  for (const auto& r : rows) {
    keys.push_back(r["key"]);
    if (r["key"] != "a.user.key") default_stamps.insert(r["updated_at"].get<std::string>());
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "a.user.key");
  EXPECT_EQ(rows[0]["value"], "mine");
  EXPECT_EQ(default_stamps.size(), 1u) << "every default row gets the same time stamp";

  const json limit = ok(t, "settings_get", {{"key", "auto_limit.limit"}});
  EXPECT_EQ(limit["value"], "500");
  EXPECT_EQ(limit["updated_at"], *default_stamps.begin());
  EXPECT_EQ(ok(t, "settings_list").size(), 18u);
}

TEST(Settings, SetReplacesAndAnswersWhatAReadAnswers) {
  TestApp t;
  const json first = ok(t, "settings_set", {{"key", "logging.level"}, {"value", "debug"}});
  EXPECT_EQ(first["key"], "logging.level");
  EXPECT_EQ(first["value"], "debug");
  EXPECT_EQ(ok(t, "settings_get", {{"key", "logging.level"}}), first);
  const json empty = ok(t, "settings_set", {{"key", "logging.level"}, {"value", ""}});
  EXPECT_EQ(empty["value"], "");
  EXPECT_EQ(ok(t, "settings_get", {{"key", "logging.level"}}), empty);
  EXPECT_GE(empty["updated_at"].get<std::string>(), first["updated_at"].get<std::string>());
  // Keys are exact: another letter case is another setting.
  EXPECT_EQ(ok(t, "settings_get", {{"key", "Logging.Level"}}), json(nullptr));
  EXPECT_EQ(ok(t, "settings_delete", {{"key", "logging.level"}}), json(nullptr));
  EXPECT_EQ(ok(t, "settings_get", {{"key", "logging.level"}}), json(nullptr));
  EXPECT_EQ(ok(t, "settings_delete", {{"key", "never.there"}}), json(nullptr));
}

TEST(Settings, SetManyIsAllOrNothing) {
  TestApp t;
  EXPECT_EQ(ok(t, "settings_set_many", {{"settings", json::object()}}), json(nullptr));
  EXPECT_EQ(ok(t, "settings_list").size(), 13u);

  EXPECT_EQ(ok(t, "settings_set_many", {{"settings", {{"x.one", "1"}, {"x.two", "2"}}}}), json(nullptr));
  EXPECT_EQ(ok(t, "settings_get", {{"key", "x.two"}})["value"], "2");

  // A member that is not a string is refused before anything is written.
  EXPECT_EQ(rejected(t, "settings_set_many", {{"settings", {{"y.one", "1"}, {"y.two", 5}}}}),
            json("invalid args `settings` for command `settings_set_many`: invalid type: integer `5`, expected a "
                 "string"));
  EXPECT_EQ(rejected(t, "settings_set_many", {{"settings", json::array()}}),
            json("invalid args `settings` for command `settings_set_many`: invalid type: sequence, expected a map"));
  EXPECT_EQ(ok(t, "settings_get", {{"key", "y.one"}}), json(nullptr));

  // One upsert of the batch fails: none of its members stays.
  exec(storage_of(t), "CREATE TRIGGER refuse_bad BEFORE INSERT ON user_settings WHEN NEW.key = 'z.bad' "
                      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  const json err = rejected(t, "settings_set_many", {{"settings", {{"z.a", "1"}, {"z.bad", "2"}, {"z.c", "3"}}}});
  EXPECT_EQ(err["code"], "SYS_004");
  EXPECT_EQ(err["message"], "refused by test");
  for (const char* key : {"z.a", "z.bad", "z.c"}) {
    EXPECT_EQ(ok(t, "settings_get", {{"key", key}}), json(nullptr)) << key;
  }
}

TEST(Settings, ArgumentsAndStoreFailures) {
  TestApp t;
  EXPECT_EQ(rejected(t, "settings_get"),
            json("invalid args `key` for command `settings_get`: command settings_get missing required key key"));
  EXPECT_EQ(rejected(t, "settings_set", {{"key", "k"}, {"value", 1}}),
            json("invalid args `value` for command `settings_set`: invalid type: integer `1`, expected a string"));
  exec(storage_of(t), "DROP TABLE user_settings");
  for (const char* name : {"settings_get", "settings_list", "settings_delete"}) {
    const json err = rejected(t, name, {{"key", "k"}});
    EXPECT_EQ(err["code"], "SYS_004") << name;
    EXPECT_EQ(err["message"], "no such table: user_settings") << name;
  }
  const json err = rejected(t, "settings_reset");
  EXPECT_EQ(err["code"], "SYS_004");
}

TEST(Settings, TimeStampsAreStoredWithASpaceAndAnsweredWithZ) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"));
  using namespace std::chrono;
  const SystemTime at = sys_days{year{2024} / 5 / 1} + hours{10} + milliseconds{120};
  const auto row = store::upsert_user_setting(s, "k", "v", at);
  EXPECT_EQ(store::user_setting_to_json(row).dump(),
            R"({"key":"k","value":"v","updated_at":"2024-05-01T10:00:00.120Z"})");
  EXPECT_EQ(s.with_connection([](store::Database& db) {
    return db.query_row("SELECT updated_at FROM user_settings WHERE key = 'k'",
                        [](const store::Statement& r) { return r.text(0); });
  }),
            "2024-05-01 10:00:00.120+00:00");
  exec(s, "UPDATE user_settings SET updated_at = '2024-05-01 10:00:00' WHERE key = 'k'");
  EXPECT_EQ(store::user_setting_to_json(*store::get_user_setting(s, "k"))["updated_at"], "2024-05-01T10:00:00Z");
  exec(s, "UPDATE user_settings SET updated_at = 'yesterday' WHERE key = 'k'");
  try {
    store::get_user_setting(s, "k");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
    EXPECT_EQ(e.message(), "Conversion error from type Text at index: 2, input contains invalid characters");
  }
}

TEST(Settings, EightThreadsSettingAndListingAtOnce) {
  TestApp t;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 40; ++i) {
        const std::string key = "thread." + std::to_string(n);
        auto set = t.shell.invoke_wait("settings_set", {{"key", key}, {"value", std::to_string(i)}});
        auto list = t.shell.invoke_wait("settings_list");
        auto many = t.shell.invoke_wait("settings_set_many",
                                        {{"settings", {{key + ".a", "x"}, {key + ".b", std::to_string(i)}}}});
        if (!set.ok || !list.ok || !many.ok) ++failures;
        if (list.ok && list.value.value(key, "") != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ok(t, "settings_list").size(), 13u + 8 * 3);
}

}  // namespace
}  // namespace korvanest
