/*
 * Takes backups of a live Redis server with the backup engine, restores them, and looks at the
 * databases with redis-cli instead of the engine, so an error made the same way in both directions
 * still shows. A server test flushes and fills a source database, backs it up to a key file in a
 * scratch folder, then reads that file or restores it into a second database. The main two
 * databases are shared and refilled by the tests, which must therefore run one after another. The
 * last test needs no server and pins the file layout, the base64 rules and the URL rewriting.
 */
#include "backup_it_support.hpp"
#include "providers/backup_restore/clients/redis.hpp"
#include "support/base64.hpp"

#include <set>

namespace korvanest::providers::backup_restore {
namespace {

namespace br = domain::backup_restore;
using testing::env_value;
using testing::ScratchDir;

// The password travels in REDISCLI_AUTH and not as an argument. A nonzero exit is recorded as a
// test failure but does not stop the caller, which still gets the output with its final newline;
// hence comparisons such as "0\n".
std::string redis_cli(int db, std::vector<std::string> args) {
  std::vector<std::string> all = {"-h", env_value("KORVANEST_TEST_REDIS_HOST"), "-p", env_value("KORVANEST_TEST_REDIS_PORT"),
                                  "--user", env_value("KORVANEST_TEST_REDIS_ACL_USER"), "-n", std::to_string(db)};
  all.insert(all.end(), args.begin(), args.end());
  auto out = testing::run_tool("/usr/bin/redis-cli", all, {{"REDISCLI_AUTH", env_value("KORVANEST_TEST_REDIS_ACL_PASSWORD")}});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  return out.stdout_text;
}

// The ACL user, not "default": a dropped user name would fail to log in.
// Databases of the test server no other test program writes to: the
// programs run side by side, and a backup counts every key of its database.
constexpr int kSource = 41;
// Kept apart from kSource so that a restore landing in the database it was read from would leave
// this one empty and fail the comparison.
constexpr int kTarget = 42;

// User and password are inserted without percent-encoding, so the environment values must not
// contain characters reserved in a URL. No database is named here; it comes from the backup or
// restore options.
std::string url() {
  return "redis://" + env_value("KORVANEST_TEST_REDIS_ACL_USER") + ":" + env_value("KORVANEST_TEST_REDIS_ACL_PASSWORD") +
         "@" + env_value("KORVANEST_TEST_REDIS_HOST") + ":" + env_value("KORVANEST_TEST_REDIS_PORT");
}

// Fills kSource, which is 41 whatever the name says, with eight keys: seven that a backup can hold
// and one that it cannot.
void fill_db3() {
  redis_cli(kSource, {"FLUSHDB"});
  redis_cli(kSource, {"SET", "str", "va\"l\nue"});
  redis_cli(kSource, {"SET", "ttl:key", "soon", "PX", "600000"});
  redis_cli(kSource, {"RPUSH", "list", "a", "b", "c"});
  redis_cli(kSource, {"SADD", "set", "x", "y"});
  redis_cli(kSource, {"ZADD", "zset", "1.5", "m1", "-2", "m2"});
  redis_cli(kSource, {"HSET", "hash", "f1", "v1", "f2", "v2"});
  redis_cli(kSource, {"XADD", "stream", "1-1", "field", "value"});
  // The byte 0xff never occurs in UTF-8, so this name cannot be written as JSON text. It is the
  // one key a full backup has to count as failed.
  redis_cli(kSource, {"SET", "bin\xff" "key", "not text"});
}

// Leaves out ttl:key, whose remaining time runs down between two dumps; the test checks that key
// through PTTL with a lower bound instead.
std::string value_dump(int db) {
  std::string out;
  for (const char* k : {"str", "list", "set", "zset", "hash", "stream"}) {
    out += redis_cli(db, {"TYPE", k});
  }
  // A set has no order of its own, so SORT with ALPHA puts the members in a fixed one. Without it,
  // equal sets could give different dumps.
  out += redis_cli(db, {"GET", "str"}) + redis_cli(db, {"LRANGE", "list", "0", "-1"}) +
         redis_cli(db, {"SORT", "set", "ALPHA"}) + redis_cli(db, {"ZRANGE", "zset", "0", "-1", "WITHSCORES"}) +
         redis_cli(db, {"HGETALL", "hash"}) + redis_cli(db, {"XRANGE", "stream", "-", "+"});
  return out;
}

br::BackupResult backup(const std::string& out, br::RedisBackupOptions options) {
  RedisBackupClient engine;
  br::BackupConfig bc;
  bc.output_path = out;
  bc.overwrite = true;  // a test's runs write the same file again
  bc.redis = options;
  return testing::run_task(engine.backup_database(bc, url(), {}, nullptr, nullptr));
}

br::BackupResult restore(const std::string& in, br::RedisConflictStrategy strategy, bool flush) {
  RedisBackupClient engine;
  br::RestoreConfig rc;
  rc.input_path = in;
  rc.redis = br::RedisRestoreOptions{kTarget, strategy, true, flush};
  return testing::run_task(engine.restore_database(rc, url(), {}, nullptr, nullptr));
}

// One backup file is restored four times, and the order matters: Replace fills the empty target,
// Skip and Error then need those keys to be there, and the last run flushes them.
TEST(RedisBackup, EveryTypeWithTtlsRoundTripsUnderEachStrategy) {
  ScratchDir dir;
  fill_db3();
  br::RedisBackupOptions options;
  options.database_number = kSource;
  auto result = backup(dir / "db3.json", options);
  // The key whose name is not text is counted, the others are all there.
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.failed_count, 1u);
  EXPECT_NE(result.warning->find("1 key(s) could not be captured"), std::string::npos);
  const std::string file = testing::read_file(dir / "db3.json");
  // rfind with position 0 tests for a prefix. With the next check, whose suffix is 6 characters
  // long, it fixes the indentation and the missing newline at the end.
  EXPECT_EQ(file.rfind("[\n  {\n    \"key\": \"", 0), 0u);
  EXPECT_EQ(file.substr(file.size() - 6), "\n  }\n]");
  auto records = read_key_backup_file(file);
  EXPECT_EQ(records.size(), 7u);
  EXPECT_EQ(write_key_backup_file(records), file);
  // TTLs are in milliseconds. The key was set with 600000, so the bound of 500000 gives the test
  // 100 seconds to get here; -1 marks a key that does not expire.
  for (const auto& r : records) {
    if (r.key == "ttl:key") EXPECT_GT(r.ttl, 500000);
    else EXPECT_EQ(r.ttl, -1) << r.key;
  }

  const std::string expected = value_dump(kSource);
  redis_cli(kTarget, {"FLUSHDB"});
  auto replaced = restore(dir / "db3.json", br::RedisConflictStrategy::Replace, false);
  EXPECT_EQ(replaced.restored_count, 7u);
  EXPECT_EQ(value_dump(kTarget), expected);
  EXPECT_GT(std::stol(redis_cli(kTarget, {"PTTL", "ttl:key"})), 500000);

  // Skip: every key exists now and is counted as failed.
  redis_cli(kTarget, {"SET", "str", "changed"});
  auto skipped = restore(dir / "db3.json", br::RedisConflictStrategy::Skip, false);
  EXPECT_EQ(skipped.failed_count, 7u);
  // The value set just before the run is still there, so a skipped key keeps what the target had.
  EXPECT_EQ(redis_cli(kTarget, {"GET", "str"}), "changed\n");
  EXPECT_NE(skipped.warning->find("modified in place; 7 of 7 keys failed"), std::string::npos);

  // Error: the first existing key ends the restore.
  try {
    // Whichever record comes first, its key exists already, so the message is checked only up to
    // the quote that opens the key name.
    restore(dir / "db3.json", br::RedisConflictStrategy::Error, false);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_002");
    EXPECT_EQ(e.message().rfind("Failed to RESTORE key '", 0), 0u);
  }
  // With a flush first nothing conflicts.
  redis_cli(kTarget, {"SET", "extra", "gone after flush"});
  auto flushed = restore(dir / "db3.json", br::RedisConflictStrategy::Error, true);
  EXPECT_EQ(flushed.restored_count, 7u);
  EXPECT_EQ(value_dump(kTarget), expected);
  // The extra key is in no backup, so only the flush can have removed it.
  EXPECT_EQ(redis_cli(kTarget, {"EXISTS", "extra"}), "0\n");
  EXPECT_NE(flushed.warning->find("flushed then repopulated in place"), std::string::npos);
}

// A file the program did not write there stays unless the run was told it
// may be replaced.
TEST(RedisBackup, ForeignFileAtTheOutputIsKeptUnlessConfirmed) {
  ScratchDir dir;
  fill_db3();
  testing::write_file(dir / "thesis.json", "my thesis");
  // Built by hand because the backup helper sets overwrite, which is the very thing under test.
  RedisBackupClient engine;
  br::BackupConfig bc;
  bc.output_path = dir / "thesis.json";
  bc.redis = br::RedisBackupOptions{};
  bc.redis->database_number = kSource;
  try {
    testing::run_task(engine.backup_database(bc, url(), {}, nullptr, nullptr));
    // ADD_FAILURE lets the test go on, unlike FAIL, so the checks on the file's content and on
    // partial files still run.
    ADD_FAILURE() << "the file was replaced";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_001");
    EXPECT_NE(e.message().find("already exists"), std::string::npos) << e.message();
  }
  EXPECT_EQ(testing::read_file(dir / "thesis.json"), "my thesis");
  EXPECT_TRUE(testing::partial_siblings(dir.path()).empty());
  bc.overwrite = true;
  testing::run_task(engine.backup_database(bc, url(), {}, nullptr, nullptr));
  EXPECT_EQ(testing::read_file(dir / "thesis.json").rfind("[\n", 0), 0u);
}

TEST(RedisBackup, DatabasesPastTheFirst256RoundTrip) {
  // The test server has 300 databases; these two are this test's own.
  constexpr int kFarSource = 290, kFarTarget = 291;
  ScratchDir dir;
  redis_cli(kFarSource, {"FLUSHDB"});
  redis_cli(kFarTarget, {"FLUSHDB"});
  redis_cli(kFarSource, {"HSET", "far", "f", "v"});
  br::RedisBackupOptions options;
  options.database_number = kFarSource;
  auto saved = backup(dir / "far.json", options);
  EXPECT_TRUE(saved.success);
  // The restore helper is tied to kTarget, so this run sets up its own engine and options.
  RedisBackupClient engine;
  br::RestoreConfig rc;
  rc.input_path = dir / "far.json";
  rc.redis = br::RedisRestoreOptions{kFarTarget, br::RedisConflictStrategy::Replace, true, false};
  auto restored = testing::run_task(engine.restore_database(rc, url(), {}, nullptr, nullptr));
  EXPECT_EQ(restored.restored_count, 1u);
  EXPECT_EQ(redis_cli(kFarTarget, {"HGET", "far", "f"}), "v\n");
  // 291 % 256 is 35, the database a number cut down to 8 bits would select. The key must not have
  // ended up there.
  EXPECT_EQ(redis_cli(kFarTarget % 256, {"EXISTS", "far"}), "0\n");
  redis_cli(kFarSource, {"FLUSHDB"});
  redis_cli(kFarTarget, {"FLUSHDB"});
}

TEST(RedisBackup, TypeFilterPatternAndEmptyResults) {
  ScratchDir dir;
  fill_db3();
  br::RedisBackupOptions options;
  options.database_number = kSource;
  options.key_types = std::vector<std::string>{"hash"};
  auto r = backup(dir / "hash.json", options);
  // The key with the unreadable name is a string, so the hash filter drops it before it can count
  // as a failure.
  EXPECT_TRUE(r.success);
  auto records = read_key_backup_file(testing::read_file(dir / "hash.json"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].key, "hash");

  // The type filter is cleared so that the empty result comes from the pattern alone.
  options.key_types.reset();
  options.key_pattern = "nothing-matches-*";
  backup(dir / "none.json", options);
  EXPECT_EQ(testing::read_file(dir / "none.json"), "[]");

  // Without a database number the backup is refused; it does not fall back to database 0.
  br::RedisBackupOptions no_db;
  try {
    backup(dir / "all.json", no_db);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_003");
  }
}

// Keys over several SCAN pages, each value and TTL with its own key: the
// values of one page travel with the next page's SCAN.
TEST(RedisBackup, ManyPagesKeepEachValueWithItsKey) {
  ScratchDir dir;
  redis_cli(kSource, {"FLUSHDB"});
  constexpr int kKeys = 3500;
  // One script call writes all 3500 keys. The "0" says that no key names follow, which makes the
  // count ARGV[1].
  redis_cli(kSource, {"EVAL",
                "for i = 1, tonumber(ARGV[1]) do "
                "if i % 7 == 0 then redis.call('SET', 'k:' .. i, 'v-' .. i, 'PX', 600000) "
                "elseif i % 5 == 0 then redis.call('HSET', 'k:' .. i, 'f', 'v-' .. i) "
                "else redis.call('SET', 'k:' .. i, 'v-' .. i) end end return 1",
                "0", std::to_string(kKeys)});
  struct Case {
    const char* name;
    bool ttl;
    std::optional<std::vector<std::string>> types;
    int expected;
  };
  // The hashes are the multiples of 5 that are not multiples of 7: 3500 / 5 - 3500 / 35 = 700 -
  // 100 = 600.
  for (const Case& c : {Case{"all", true, std::nullopt, kKeys}, Case{"no ttl", false, std::nullopt, kKeys},
                        Case{"hashes", true, std::vector<std::string>{"hash"}, kKeys / 5 - kKeys / 35}}) {
    SCOPED_TRACE(c.name);
    br::RedisBackupOptions options;
    options.database_number = kSource;
    options.include_ttl = c.ttl;
    options.key_types = c.types;
    auto result = backup(dir / "many.json", options);
    EXPECT_TRUE(result.success);
    auto records = read_key_backup_file(testing::read_file(dir / "many.json"));
    ASSERT_EQ(records.size(), static_cast<std::size_t>(c.expected));
    std::set<std::string> seen;
    for (const auto& r : records) {
      const int i = std::stoi(r.key.substr(2));
      // SCAN may return the same key more than once, so a repeated record has to be caught here.
      EXPECT_TRUE(seen.insert(r.key).second) << r.key;
      // A DUMP payload holds a short value as it is.
      EXPECT_NE(base64_decode(r.data).find("v-" + std::to_string(i)), std::string::npos) << r.key;
      if (c.ttl && i % 7 == 0) EXPECT_GT(r.ttl, 500000) << r.key;
      else EXPECT_EQ(r.ttl, -1) << r.key;
    }
  }
  redis_cli(kTarget, {"FLUSHDB"});
  br::RedisBackupOptions options;
  options.database_number = kSource;
  backup(dir / "many.json", options);
  auto restored = restore(dir / "many.json", br::RedisConflictStrategy::Error, true);
  EXPECT_EQ(restored.restored_count, static_cast<std::uint32_t>(kKeys));
  // One key of each kind: 3499 is divisible by neither 7 nor 5, 3495 is 5 * 699, and 3493 is 7 *
  // 499.
  EXPECT_EQ(redis_cli(kTarget, {"GET", "k:3499"}), "v-3499\n");
  EXPECT_EQ(redis_cli(kTarget, {"HGET", "k:3495", "f"}), "v-3495\n");
  EXPECT_GT(std::stol(redis_cli(kTarget, {"PTTL", "k:3493"})), 500000);
}

TEST(RedisBackup, KeyFileLayout) {
  std::vector<KeyBackupEntry> records = {{"a\"b\x01", "AAE=", -1}, {"ü", "", 1500}};
  EXPECT_EQ(write_key_backup_file(records),
            "[\n  {\n    \"key\": \"a\\\"b\\u0001\",\n    \"data\": \"AAE=\",\n    \"ttl\": -1\n  },\n"
            "  {\n    \"key\": \"ü\",\n    \"data\": \"\",\n    \"ttl\": 1500\n  }\n]");
  EXPECT_EQ(write_key_backup_file({}), "[]");
  // A record may also be an array in the order key, data, ttl.
  EXPECT_EQ(read_key_backup_file(R"([["k","AA==",5]])")[0].ttl, 5);
  EXPECT_THROW(read_key_backup_file(R"([{"key":"k","data":"AA=="}])"), std::exception);
  EXPECT_THROW(read_key_backup_file(R"([{"key":"k","data":"AA==","ttl":1.5}])"), std::exception);
  EXPECT_EQ(redis_url_for_database("rediss://:pw@h:6380/3#insecure", 0), "rediss://:pw@h:6380/0#insecure");
  EXPECT_THROW(base64_decode("AB="), std::exception);
  // B stands for 000001. Two of its bits complete the single byte, and the other four, 0001, would
  // have to be zero.
  EXPECT_THROW(base64_decode("AB=="), std::exception);  // non-canonical padding bits
  EXPECT_EQ(base64_decode("AAE="), std::string("\0\1", 2));
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
