// Opening files, the path rules, read-only connections, and transactions.
#include <filesystem>

#include "sqlite_test_support.hpp"

namespace korvanest::testing {
namespace {

using domain::DbValue;

// Reads the first cell of the first row as text. A string comes back without JSON quotes and other
// values as JSON, so the number 7 gives "7". A result without rows throws through at().
std::string one_cell(sqlite::SqliteProvider& p, const std::string& sql) {
  auto r = run(p.execute_read(sql, {}));
  return r.rows.at(0).at(0).is_string() ? r.rows[0][0].get<std::string>() : r.rows[0][0].dump();
}

TEST(SqliteConnection, PrefixedAndBarePathsOpenTheSameFile) {
  TempDir dir;
  const std::string path = dir.file("shop.db");
  auto a = connected(path);
  run(a->execute_write("CREATE TABLE t(x)", {}));
  run(a->execute_write("INSERT INTO t VALUES (7)", {}));

  // The first provider is still open here, so reading its row through the second shows that both
  // use one file.
  sqlite::SqliteProvider b(domain::default_connection_config());
  run(b.connect(path));  // no prefix
  EXPECT_EQ(one_cell(b, "SELECT x FROM t"), "7");
  EXPECT_EQ(run(b.current_database()), path);
  EXPECT_EQ(sqlite::sqlite_path_from_connection_string("sqlite://" + path), path);
  // The prefix must match exactly, in lower case and with both slashes; otherwise the whole text
  // is taken as the path.
  EXPECT_EQ(sqlite::sqlite_path_from_connection_string("SQLITE://x.db"), "SQLITE://x.db");
  EXPECT_EQ(sqlite::sqlite_path_from_connection_string("sqlite:/x.db"), "sqlite:/x.db");
}

TEST(SqliteConnection, EscapesOfTheUrlAreUndoneOnlyAfterThePrefix) {
  // An escape takes exactly two hex digits, in either case: "%231" becomes "#1", and both "%3F"
  // and "%3f" become "?". A decoded "?" stays part of the file name and starts no options.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sqlite:///d/a%231%20100%25.db", "/d/a#1 100%.db"},
      {"sqlite:///d/q%3Fmode=ro%3f.db", "/d/q?mode=ro?.db"},
      {"sqlite:///d/50%.db", "/d/50%.db"},      // no two hex digits: kept
      {"sqlite:///d/x%2", "/d/x%2"},
      {"/d/a%23b.db", "/d/a%23b.db"},           // a bare path is taken as it is
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(sqlite::sqlite_path_from_connection_string(text), path) << text;

  TempDir dir;
  const std::string path = dir.file("a#1 100%.db");
  // The raw name survives decoding because its "%" is followed by ".d", which is not a pair of hex
  // digits.
  auto p = connected(path);  // "sqlite://" + the raw path, as an older caller might pass it
  run(p->execute_write("CREATE TABLE t(x)", {}));
  sqlite::SqliteProvider encoded(domain::default_connection_config());
  run(encoded.connect("sqlite://" + dir.file("a%231%20100%25.db")));
  EXPECT_EQ(run(encoded.current_database()), path);
  // Finding the table made through the first provider proves that the same file was opened, not
  // just that the same path is reported.
  EXPECT_EQ(one_cell(encoded, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), "1");
}

TEST(SqliteConnection, PathRules) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  // The temporary stream closes at the end of this statement, so the text is on disk before any
  // connection reads it.
  std::ofstream(dir.file("junk.db")) << "this is not a database file at all, just text that is long enough";

  struct Case {
    std::string name;
    std::string path;
    bool opens;
    std::string message_part;  // for failures
  };
  const std::vector<Case> cases = {
      {"new file in an existing folder", dir.file("sub/new.db"), true, ""},
      {"missing folder", dir.file("missing/new.db"), false, "unable to open database file"},
      {"not a database", dir.file("junk.db"), false, "file is not a database"},
      {"empty name is a private temporary database", "", true, ""},
      {"in memory", ":memory:", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new provider, so a failed connect cannot be hidden by an earlier success.
    sqlite::SqliteProvider p(domain::default_connection_config());
    if (c.opens) {
      run(p.connect("sqlite://" + c.path));
      EXPECT_TRUE(run(p.is_connected()));
      EXPECT_TRUE(run(p.ping()));
      run(p.test_connection());
      continue;
    }
    const AppError e = error_of([&] { run(p.connect("sqlite://" + c.path)); });
    EXPECT_EQ(e.code(), "CONN_001");
    EXPECT_TRUE(starts_with(e.message(), "Failed to connect to SQLite: ")) << e.message();
    EXPECT_TRUE(contains(e.message(), c.message_part)) << e.message();
    // The message names the path, so the user sees which file failed.
    EXPECT_TRUE(e.message().size() >= c.path.size() &&
                e.message().compare(e.message().size() - c.path.size(), c.path.size(), c.path) == 0)
        << e.message();
    EXPECT_FALSE(run(p.is_connected()));
  }
  // Nothing was written to this database, so connecting and the checks in the loop are enough to
  // create the file.
  EXPECT_TRUE(std::filesystem::exists(dir.file("sub/new.db")));
}

// A failed connect_with_config has two separate effects: the open file stays in use, while the
// stored config is already the new one. Callers cannot take the config as proof of what is
// connected.
TEST(SqliteConnection, FailedConnectKeepsTheOldConnectionButTakesTheNewOptions) {
  TempDir dir;
  auto p = connected(dir.file("a.db"));
  run(p->execute_write("CREATE TABLE kept(x)", {}));
  domain::ProviderConfig other = domain::default_connection_config();
  other.application_name = "second";
  EXPECT_EQ(error_of([&] { run(p->connect_with_config(dir.file("nope/b.db"), other)); }).code(), "CONN_001");
  EXPECT_TRUE(run(p->is_connected()));
  EXPECT_EQ(run(p->current_database()), dir.file("a.db"));
  EXPECT_EQ(p->config().application_name, std::optional<std::string>("second"));
  // The one table is "kept" from a.db, so the old connection still answers queries and does not
  // merely report its path.
  EXPECT_EQ(run(p->fetch_tables(std::nullopt, false)).size(), 1u);

  run(p->connect(dir.file("c.db")));  // connecting again replaces the file
  EXPECT_EQ(run(p->current_database()), dir.file("c.db"));
  EXPECT_TRUE(run(p->fetch_tables(std::nullopt, false)).empty());
}

TEST(SqliteConnection, NeverConnectedAndDisconnected) {
  sqlite::SqliteProvider p(domain::default_connection_config());
  // Disconnecting without a connection is accepted, and the state queries below answer false or
  // empty instead of throwing.
  run(p.disconnect());
  EXPECT_FALSE(run(p.is_connected()));
  EXPECT_FALSE(run(p.ping()));
  EXPECT_FALSE(run(p.transaction_state()));
  EXPECT_EQ(run(p.current_database()), "");
  // Calls that need the database must all fail with the same code and message, whichever method is
  // used.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { run(p.test_connection()); },
           [&] { run(p.execute_read("SELECT 1", {})); },
           [&] { run(p.execute_write("SELECT 1", {DbValue(domain::DbTime{})})); },  // before the parameters
           [&] { run(p.begin_transaction()); },
           [&] { run(p.fetch_tables(std::nullopt, false)); },
           [&] { run(p.get_table_structure("main", "t")); },
       }) {
    const AppError e = error_of(call);
    EXPECT_EQ(e.code(), "CONN_008");
    EXPECT_EQ(e.message(), "Not connected to database");
  }
  // These need no connection.
  EXPECT_EQ(run(p.fetch_databases()), std::vector<std::string>{"main"});
  // The names given are simply returned, though no such database or table exists.
  EXPECT_EQ(run(p.get_database_info("x")).name, "x");
  EXPECT_EQ(run(p.get_table_size(std::nullopt, "t")).name, "t");
}

TEST(SqliteConnection, ReadOnlyConnectionOpensTheFileReadOnly) {
  TempDir dir;
  const std::string path = dir.file("ro.db");
  {
    // The writing connection lives in its own block, so it is gone before the read-only one opens
    // the file.
    auto w = connected(path);
    run(w->execute_write("CREATE TABLE t(x)", {}));
    run(w->execute_write("INSERT INTO t VALUES (1)", {}));
  }
  domain::ProviderConfig config = domain::default_connection_config();
  config.read_only = true;
  auto p = connected(path, config);
  EXPECT_EQ(one_cell(*p, "SELECT count(*) FROM t"), "1");

  // The temporary table is refused as well, although it would not be stored in this file, so the
  // ban covers more than writes to the file itself.
  for (const std::string sql : {"INSERT INTO t VALUES (2)", "CREATE TABLE u(y)", "DELETE FROM t",
                                 "CREATE TEMP TABLE scratch(z)"}) {
    SCOPED_TRACE(sql);
    const AppError e = error_of([&] { run(p->execute_write(sql, {})); });
    EXPECT_EQ(e.code(), "QUERY_004");
    EXPECT_TRUE(contains(e.message(), "readonly") || contains(e.message(), "read-only")) << e.message();
  }
  // Not through the read path either, and a "file:" URI cannot widen the mode.
  EXPECT_EQ(error_of([&] { run(p->execute_read("INSERT INTO t VALUES (3) RETURNING x", {})); }).code(), "QUERY_001");
  sqlite::SqliteProvider uri(config);
  // The URI asks for mode=rw while the connection is opened read-only. SQLite rejects a mode that
  // exceeds the open flags, so the connect fails instead of gaining write access.
  const AppError widened = error_of([&] { run(uri.connect_with_config("file:" + path + "?mode=rw", config)); });
  EXPECT_EQ(widened.code(), "CONN_001");
  EXPECT_TRUE(contains(widened.message(), "access mode not allowed")) << widened.message();

  // The count is still 1, so neither the refused INSERT nor the one with RETURNING left a row
  // behind.
  EXPECT_EQ(one_cell(*p, "SELECT count(*) FROM t"), "1");
  // A missing file is not created by a read-only connection.
  sqlite::SqliteProvider missing(config);
  EXPECT_EQ(error_of([&] { run(missing.connect_with_config(dir.file("absent.db"), config)); }).code(), "CONN_001");
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.db")));
}

TEST(SqliteTransactions, FlagFollowsTheConnection) {
  TempDir dir;
  auto p = connected(dir.file("tx.db"));
  run(p->execute_write("CREATE TABLE t(x)", {}));

  run(p->begin_transaction());
  EXPECT_TRUE(run(p->transaction_state()));
  run(p->execute_write("INSERT INTO t VALUES (1)", {}));
  run(p->commit_transaction());
  EXPECT_FALSE(run(p->transaction_state()));

  // The transaction has already ended, so a second commit is an error and must leave the flag
  // false.
  AppError e = error_of([&] { run(p->commit_transaction()); });
  EXPECT_EQ(e.code(), "TX_003");
  EXPECT_TRUE(starts_with(e.message(), "Failed to commit transaction: ")) << e.message();
  EXPECT_FALSE(run(p->transaction_state()));

  run(p->begin_transaction());
  // A nested begin fails without ending the first transaction. The flag stays true, and the next
  // insert and the rollback still belong to that first transaction.
  e = error_of([&] { run(p->begin_transaction()); });
  EXPECT_EQ(e.code(), "TX_002");
  EXPECT_TRUE(contains(e.message(), "within a transaction")) << e.message();
  EXPECT_TRUE(run(p->transaction_state()));
  run(p->execute_write("INSERT INTO t VALUES (2)", {}));
  run(p->rollback_transaction());
  EXPECT_FALSE(run(p->transaction_state()));
  // Only the committed row 1 remains; row 2 went with the rollback.
  EXPECT_EQ(one_cell(*p, "SELECT count(*) FROM t"), "1");

  e = error_of([&] { run(p->rollback_transaction()); });
  EXPECT_EQ(e.code(), "TX_004");
}

TEST(SqliteTransactions, DisconnectAndReconnectClearTheFlag) {
  TempDir dir;
  auto p = connected(dir.file("tx.db"));
  run(p->execute_write("CREATE TABLE t(x)", {}));
  run(p->begin_transaction());
  run(p->execute_write("INSERT INTO t VALUES (1)", {}));
  EXPECT_TRUE(run(p->transaction_state()));

  // Disconnecting with a transaction open discards its insert, so the count after reconnecting is
  // 0. The table stays because it was created before the transaction began.
  run(p->disconnect());
  EXPECT_FALSE(run(p->transaction_state()));  // SQLite rolled the transaction back
  run(p->connect(dir.file("tx.db")));
  EXPECT_FALSE(run(p->transaction_state()));
  EXPECT_EQ(one_cell(*p, "SELECT count(*) FROM t"), "0");
  // A commit now has nothing to commit, and says so.
  EXPECT_EQ(error_of([&] { run(p->commit_transaction()); }).code(), "TX_003");

  // A transaction opened by a typed statement is the connection's too.
  run(p->execute_write("BEGIN", {}));
  // The BEGIN did not go through begin_transaction, so the state has to follow the connection
  // itself and not only the provider's own calls. rollback_transaction can end such a transaction
  // too.
  EXPECT_TRUE(run(p->transaction_state()));
  run(p->rollback_transaction());
  EXPECT_FALSE(run(p->transaction_state()));
}

}  // namespace
}  // namespace korvanest::testing
