/*
 * Sends commands to the program through a headless shell and compares the JSON replies with exact
 * texts. A test that needs the program builds its own TestApp, which starts the shell with the
 * application's hooks, so no events or files pass from one test to another. The command table is
 * also walked directly, to check its entries without running them.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/command_table.hpp"
#include "test_app.hpp"

namespace korvanest {
namespace {

using testing::TestApp;

TEST(Dispatch, UnknownNamesAreRefusedWithTheShellText) {
  TestApp t;
  // The lookup is exact: other case, a trailing space, a prefix and a longer name are near misses
  // that must not reach app_get_version.
  for (const char* name : {"x", "App_get_version", "app_get_version ", "app_get", "app_get_versionx", ""}) {
    SCOPED_TRACE(name);
    auto r = t.shell.invoke_wait(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json(std::string("Command ") + name + " not found"));
  }
}

TEST(Dispatch, MissingAndMistypedArgumentsGiveTheArgumentText) {
  TestApp t;
  auto r = t.shell.invoke_wait("files_get_size");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("invalid args `filePath` for command `files_get_size`: command files_get_size missing "
                          "required key filePath"));
  r = t.shell.invoke_wait("files_detect_format", {{"databaseType", 5}, {"filePath", "/"}});
  EXPECT_EQ(r.value, json("invalid args `databaseType` for command `files_detect_format`: invalid type: integer "
                          "`5`, expected a string"));
  // A bad element is reported under the name of the whole argument, without its index.
  r = t.shell.invoke_wait("files_exist", {{"paths", {"/", 1}}});
  EXPECT_EQ(r.value,
            json("invalid args `paths` for command `files_exist`: invalid type: integer `1`, expected a string"));
}

TEST(Dispatch, AtOnceCommandsAnswerBeforeDispatchReturns) {
  TestApp t;
  for (const char* name : {"app_get_version", "app_get_info", "app_get_install_location"}) {
    auto future = t.shell.invoke(name);
    // A wait of zero seconds only asks whether the answer is there, so a command that finished
    // later would show as timeout.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << name;
  }
  auto future = t.shell.invoke("files_get_size", {{"filePath", "/"}});
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(Dispatch, AppInformation) {
  TestApp t;
  EXPECT_EQ(t.shell.invoke_wait("app_get_version").value, json("0.10.0"));
  auto info = t.shell.invoke_wait("app_get_info").value;
  // Comparing the dumped text pins the member order too, which clients see as written.
  EXPECT_EQ(info.dump(),
            R"({"version":"0.10.0","name":"app","description":"Korvanest - A flexible database management desktop application","author":"Korvanest <hello@korvanest.app>"})");
  auto loc = t.shell.invoke_wait("app_get_install_location").value;
  ASSERT_TRUE(loc.is_object());
  EXPECT_EQ(loc.begin().key(), "exePath");
  EXPECT_FALSE(loc["isTranslocated"].get<bool>());
  EXPECT_FALSE(loc["linuxNeedsManualUpdate"].get<bool>());
}

TEST(Dispatch, TableNamesAreUniqueSnakeCase) {
  std::set<std::string_view> seen;
  for (const auto& e : app::command_table()) {
    EXPECT_TRUE(seen.insert(e.name).second) << e.name;
    // The three tests add up as 0 or 1 each, so an entry with no handler gives 0 and one with two
    // gives 2.
    EXPECT_EQ((e.sync != nullptr) + (e.async != nullptr) + (e.text != nullptr), 1) << e.name;
    for (char c : e.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9')) << e.name;
  }
}

TEST(Dispatch, MenuItemSendsOpenSettings) {
  TestApp t;
  t.shell.click_menu_item("open-settings");
  t.shell.click_menu_item("copy");
  auto events = t.shell.events();
  // The click on "copy" must leave no event, hence one event after two clicks.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "menu:open-settings");
  EXPECT_TRUE(events[0].payload.is_null());
  ASSERT_EQ(t.shell.menu().size(), 5u);
  EXPECT_EQ(t.shell.menu()[0].items[2].id, "open-settings");
  EXPECT_EQ(t.shell.menu()[0].items[2].label, "Preferences…");
}

TEST(Dispatch, DataFolderIsCreatedOwnerOnly) {
  TestApp t;
  auto perms = std::filesystem::status(t.dir / "data").permissions();
  // The mask drops the set-id and sticky bits, leaving 0700 to compare.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace korvanest
