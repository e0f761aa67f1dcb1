/*
 * Starts the application against throw-away data folders and checks what it prints and what it
 * leaves on disk. Each test picks a data folder, starts through the shell with stdout captured,
 * then looks at the services the application holds. Files planted in the folder have to be written
 * before the start, because that is when the key and the store are opened.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "repositories/store/credential_cipher.hpp"
#include "store_test_support.hpp"

namespace korvanest {
namespace {

using namespace testing;

// Ends the capture on both paths: gtest allows one stdout capturer at a time, so a throwing start
// that left it open would break the next capture. The exception still reaches the caller.
std::string start_and_capture(TestApp& t) {
  ::testing::internal::CaptureStdout();
  try {
    t.shell.start(t.app->hooks());
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

TEST(Setup, FirstStartCreatesKeyAndStoreOwnerOnlyAndMigrates) {
  TempDir shared;
  const auto data = shared.path / "data";
  std::string first_output;
  {
    // The inner block destroys the first application before a second one opens the same folder.
    TestApp t(false);
    t.app = std::make_unique<app::Application>(app::SetupOptions{data});
    first_output = start_and_capture(t);
    ASSERT_TRUE(t.app->services()->store);
    EXPECT_TRUE(t.app->services()->store->cipher()) << "a fresh folder gets a key and a cipher";
  }
  EXPECT_NE(first_output.find("Applying migration: initial_schema (v1)\n"), std::string::npos);
  EXPECT_NE(first_output.find("\u2713 Migration applied successfully: history_search\n"),
            std::string::npos);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "credential.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(data / "credential.key"), 32u);
  EXPECT_EQ(mode_of(data / "korvanest.db"), 0600u);

  TestApp again(false);
  again.app = std::make_unique<app::Application>(app::SetupOptions{data});
  // Compares the whole output, so a single extra line, such as a migration applied again, fails
  // the test.
  EXPECT_EQ(start_and_capture(again), "Database schema is up to date (version 25)\n");
  // The credential migration ran on the empty table and recorded its flag.
  EXPECT_EQ(again.app->services()->store->with_connection([](store::Database& db) {
    return db.query_row("SELECT value FROM encryption_meta WHERE key = 'credentials_migrated'",
                        [](const store::Statement& r) { return r.text(0); });
  }),
            "true");
}

TEST(Setup, AKeyFileOfTheWrongLengthOnlyMeansNoCipher) {
  TestApp t(false);
  const auto data = t.dir / "data";
  std::filesystem::create_directories(data);
  { std::ofstream(data / "credential.key", std::ios::binary) << std::string(31, 'k'); }
  start_and_capture(t);
  const auto& storage = *t.app->services()->store;
  EXPECT_FALSE(storage.cipher());
  // Still 31 bytes: the start has not put a fresh 32-byte key over a file it could not use.
  EXPECT_EQ(std::filesystem::file_size(data / "credential.key"), 31u);
  EXPECT_EQ(t.shell.invoke_wait("settings_get", {{"key", "logging.level"}}).value["value"], "info");
}

TEST(Setup, AStoreThatIsNotADatabaseEndsSetupWithTheStoresError) {
  TestApp t(false);
  const auto data = t.dir / "data";
  std::filesystem::create_directories(data);
  { std::ofstream(data / "korvanest.db") << std::string(2048, 'j'); }
  try {
    start_and_capture(t);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "[SYS_003] Failed to create migrations table: file is not a database");
  }
  // The failed start leaves no services behind in the application.
  EXPECT_FALSE(t.app->services());
}

}  // namespace
}  // namespace korvanest
