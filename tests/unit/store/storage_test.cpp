/*
 * Exercises the storage layer directly: file modes at opening, connection settings, the mapping of
 * SQLite failures to error codes, transactions and use from several threads. Tests open either a
 * file in a temporary folder or an in-memory database, then work through with_connection for plain
 * access or with_transaction for all-or-nothing writes. Failure tests call FAIL() after the
 * statement that should throw, so a missing exception cannot pass unnoticed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "store_test_support.hpp"

namespace korvanest {
namespace {

using namespace testing;

// The umask belongs to the whole process, so the old value has to come back even when a test
// leaves early. The destructor sees to that.
struct UmaskGuard {
  mode_t old;
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
};

TEST(Storage, MissingFoldersAndTheFileAreOwnerOnlyFromTheStart) {
  TempDir tmp;
  // With no umask at all, anything not created owner-only would show.
  UmaskGuard no_mask(0);
  // Two folder levels are missing, so the modes of both the outer and the inner new folder are
  // checked.
  const auto db = tmp.path / "a" / "b" / "korvanest.db";
  auto storage = store::Storage::open(db.string());
  EXPECT_EQ(mode_of(tmp.path / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);

  // The journal of a write takes the file's mode.
  storage.with_connection([&](store::Database& d) {
    // With a rollback journal, the -journal file exists only from the first write until the
    // transaction ends. The explicit transaction keeps it on disk long enough to look at, so the
    // checks must stay before COMMIT.
    d.execute("BEGIN IMMEDIATE");
    d.execute("CREATE TABLE t (x)");
    d.execute("INSERT INTO t VALUES (1)");
    const auto journal = db.string() + "-journal";
    ASSERT_TRUE(std::filesystem::exists(journal));
    EXPECT_EQ(mode_of(journal), 0600u);
    d.execute("COMMIT");
  });
}

TEST(Storage, AnExistingLooseFileIsNarrowedAndSpecialNamesAreLeftAlone) {
  TempDir tmp;
  const auto db = tmp.path / "korvanest.db";
  { std::ofstream(db.string()).flush(); }
  ::chmod(db.c_str(), 0644);
  // An empty file counts as an empty database for SQLite, so opening succeeds and the only change
  // looked for is the mode, from 0644 to 0600.
  store::Storage::open(db.string());
  EXPECT_EQ(mode_of(db), 0600u);

  auto memory = store::Storage::open(":memory:");
  exec(memory, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  EXPECT_EQ(count_rows(memory, "t"), 1);
  // The special name must reach SQLite as it is. Treated as a path, it would leave a file called
  // :memory: in the working directory.
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

// SQLite normally leaves foreign key enforcement off and keeps the setting per connection, so
// opening has to switch it on each time.
TEST(Storage, ForeignKeysAreOn) {
  auto s = store::Storage::open(":memory:");
  auto on = s.with_connection([](store::Database& d) {
    return d.query_row("PRAGMA foreign_keys", [](const store::Statement& r) { return r.integer(0); });
  });
  EXPECT_EQ(on, 1);
}

TEST(Storage, OpenFailures) {
  TempDir tmp;
  // A folder that cannot be created.
  { std::ofstream(tmp.file("plain")).flush(); }
  try {
    // A regular file stands where a parent folder is needed, so creating the folder fails with
    // ENOTDIR, which is error 20.
    store::Storage::open(tmp.file("plain") + "/sub/korvanest.db");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_001");
    EXPECT_EQ(e.message(), "Not a directory (os error 20)");
  }
  // A file that is not a database fails on first use with SYS_003.
  {
    // The block closes the stream, and so flushes the junk, before the store is opened. SQLite
    // reads the header only when it first needs the file, which is why the error names the
    // migrations table and not the opening.
    std::ofstream out(tmp.file("junk.db"));
    out << std::string(4096, 'x');
  }
  try {
    open_migrated(tmp.file("junk.db"));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(), "Failed to create migrations table: file is not a database");
  }
}

TEST(Storage, ErrorMapping) {
  auto s = store::Storage::open(":memory:");
  // Column n has INTEGER affinity, but SQLite converts text only when it looks like a number. The
  // 'x' therefore stays text, which sets up the type error below.
  exec(s, "CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER); INSERT INTO t VALUES ('a', 'x');");
  try {
    s.with_connection([](store::Database& d) {
      // No row matches, and that has a code of its own, RES_001, apart from the SYS_004 of the
      // other failures here.
      return d.query_row("SELECT n FROM t WHERE id = ?1", [](const store::Statement& r) { return r.integer(0); },
                         "missing");
    });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_001");
    EXPECT_EQ(e.message(), "Resource not found");
  }
  try {
    s.with_connection([](store::Database& d) {
      return d.query_row("SELECT n FROM t WHERE id = ?1", [](const store::Statement& r) { return r.integer(0); },
                         "a");
    });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
    EXPECT_EQ(e.message(), "Invalid column type Text at index: 0, name: n");
  }
  try {
    s.with_connection([](store::Database& d) {
      auto st = d.prepare("SELECT n FROM t WHERE id = ?1 AND n = ?2");
      // One value for two placeholders. SQLite itself would treat the unbound ?2 as NULL and
      // quietly match nothing, so the count is checked at binding.
      st.bind_all(std::string("a"));
    });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
    EXPECT_EQ(e.message(), "Wrong number of parameters passed to query. Got 1, needed 2");
  }
  try {
    exec(s, "INSERT INTO t VALUES ('a', 1)");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
    EXPECT_EQ(e.message(), "UNIQUE constraint failed: t.id");
  }
}

TEST(Storage, AFailedTransactionLeavesNoTraceAndAnswersTheStatementsError) {
  auto s = store::Storage::open(":memory:");
  exec(s, "CREATE TABLE t (id TEXT PRIMARY KEY)");
  try {
    s.with_transaction([](store::Database& d) {
      d.execute("INSERT INTO t VALUES ('first')");
      // The repeated key fails after the first insert has succeeded, so the count of 0 below can
      // only come from a rollback. The error reported is the insert's own.
      d.execute("INSERT INTO t VALUES ('first')");
    });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
    EXPECT_EQ(e.message(), "UNIQUE constraint failed: t.id");
  }
  EXPECT_EQ(count_rows(s, "t"), 0);
  // Other failures roll back too, and the connection is usable afterwards.
  EXPECT_THROW(s.with_transaction([](store::Database& d) {
    d.execute("INSERT INTO t VALUES ('x')");
    // An exception that is not an AppError must roll back as well and come out with its type
    // unchanged.
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(count_rows(s, "t"), 0);
  // This would fail at its BEGIN if either failure above had left a transaction open.
  s.with_transaction([](store::Database& d) { d.execute("INSERT INTO t VALUES ('y')"); });
  EXPECT_EQ(count_rows(s, "t"), 1);
}

TEST(Storage, ABeginInsideATransactionIsTx002) {
  auto s = store::Storage::open(":memory:");
  // Leaves a transaction open on purpose. It outlives the with_connection call, so the BEGIN of
  // the next with_transaction meets it.
  s.with_connection([](store::Database& d) { d.execute("BEGIN"); });
  try {
    s.with_transaction([](store::Database&) {});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "TX_002");
    EXPECT_EQ(e.message(), "Failed to begin transaction: cannot start a transaction within a transaction");
  }
}

TEST(Storage, ConcurrentWritersAreServedOneAfterTheOther) {
  TempDir tmp;
  auto s = store::Storage::open(tmp.file("korvanest.db"));
  exec(s, "CREATE TABLE t (n INTEGER)");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread takes its own handle and its own copy of t, since the loop variable changes
    // while the threads run.
    threads.emplace_back([h = s.handle(), t] {
      for (int i = 0; i < 50; ++i) {
        h.with_transaction([&](store::Database& d) {
          auto st = d.prepare("INSERT INTO t VALUES (?1)");
          // Values never collide between threads, because i stays below 1000: thread 3 at i = 7
          // writes 3007.
          st.bind_all(t * 1000 + i);
          st.run();
          // Inside a transaction nobody else's statements interleave.
          auto c = d.prepare("SELECT COUNT(*) FROM t WHERE n = ?1");
          c.bind_all(t * 1000 + i);
          ASSERT_TRUE(c.step());
          EXPECT_EQ(c.integer(0), 1);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 50 inserts gives 400; a lost or failed write would show as a smaller count.
  EXPECT_EQ(count_rows(s, "t"), 400);
}

}  // namespace
}  // namespace korvanest
