#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "services/schema/schema_service.hpp"
#include "support/app_error.hpp"
#include "unit/access/test_support.hpp"
#include "unit/app/test_app.hpp"

namespace korvanest::testing {
namespace {

using services::schema::SchemaService;

// A SQLite file reached through the pool as the program reaches any
// connection; `sql` runs on it from outside, as another program would.
class SchemaCache : public ::testing::Test {
 protected:
  std::filesystem::path dir = make_temp_dir("korvanest-schema");
  std::string file = (dir / "shop.db").string();
  std::shared_ptr<providers::database::ConnectionPoolManager> pool = providers::database::ConnectionPoolManager::create();
  std::atomic<std::int64_t> now{1'000'000};
  SchemaService cache{pool, 300, [this] { return now.load(); }};

  void SetUp() override {
    sql("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
    for (const char* id : {"c1", "c2"}) {
      providers::database::StoredConnectionEntry entry;
      entry.target = "sqlite://" + file;
      entry.config = domain::default_connection_config();
      entry.database_type = domain::DatabaseType::Sqlite;
      pool->insert_stored_connection(id, std::move(entry));
    }
  }
  void TearDown() override {
    run_task(pool->disconnect_all());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  domain::DatabaseSchema get(const std::string& connection, const std::string& database) {
    return run_task(cache.get_for_database(connection, database));
  }
  std::vector<std::string> table_names(const domain::DatabaseSchema& schema) {
    std::vector<std::string> out;
    for (const auto& t : schema.tables) out.push_back(t.name);
    return out;
  }
  using Names = std::vector<std::string>;
};

TEST_F(SchemaCache, AFreshEntryIsServedUntilItsLifetimeEnds) {
  const auto first = get("c1", "main");
  EXPECT_EQ(first.connection_id, "c1");
  EXPECT_EQ(first.database_name, "main");
  EXPECT_EQ(table_names(first), Names{"customers"});

  // A table made behind the program's back is not seen while the entry is fresh.
  sql("CREATE TABLE orders (id INTEGER PRIMARY KEY)");
  now += 299;
  const auto hit = get("c1", "main");
  EXPECT_EQ(hit, first);  // same lastUpdated: no load happened

  now += 1;  // exactly 300 s after storing: no longer fresh
  const auto reloaded = get("c1", "main");
  EXPECT_EQ(table_names(reloaded), (Names{"customers", "orders"}));
  EXPECT_NE(reloaded.last_updated, first.last_updated);
}

TEST_F(SchemaCache, KeysKeepCaseAndRefreshAlwaysLoads) {
  get("c1", "main");
  get("c1", "Main");
  EXPECT_EQ(run_task(cache.entry_count()), 2u);

  sql("CREATE TABLE orders (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(table_names(get("c1", "main")), Names{"customers"});
  const auto refreshed = run_task(cache.refresh_for_database("c1", "main"));
  EXPECT_EQ(table_names(refreshed), (Names{"customers", "orders"}));
  // The refreshed entry is what the next get serves.
  EXPECT_EQ(get("c1", "main"), refreshed);
  // The other key kept its old copy.
  EXPECT_EQ(table_names(get("c1", "Main")), Names{"customers"});
}

TEST_F(SchemaCache, TheTextIsTheEntryWrittenAndLeavesWithIt) {
  auto text = [this](const std::string& database) { return run_task(cache.get_text_for_database("c1", database)); };
  const auto first = text("main");
  // The text of the very entry a value read serves, not of a second load.
  EXPECT_EQ(*first, domain::to_json_text(get("c1", "main")));
  EXPECT_EQ(text("main").get(), first.get());  // a hit shares the stored text

  sql("CREATE TABLE orders (id INTEGER PRIMARY KEY)");
  const auto refreshed = run_task(cache.refresh_text_for_database("c1", "main"));
  EXPECT_NE(*refreshed, *first);
  EXPECT_EQ(*refreshed, domain::to_json_text(get("c1", "main")));
  EXPECT_EQ(table_names(get("c1", "main")), (Names{"customers", "orders"}));

  // A clear drops the text with the value; an answer already handed out stays whole.
  sql("CREATE TABLE lines (id INTEGER PRIMARY KEY)");
  run_task(cache.clear_cache(std::string("c1"), std::nullopt));
  const auto reloaded = text("main");
  EXPECT_NE(reloaded.get(), refreshed.get());
  EXPECT_NE(reloaded->find("\"lines\""), std::string::npos);
  EXPECT_EQ(refreshed->find("\"lines\""), std::string::npos);
  // The lifetime ends for the text as for the value.
  now += 300;
  EXPECT_NE(text("main").get(), reloaded.get());
}

TEST_F(SchemaCache, ClearingByKeyConnectionOrEverything) {
  struct Case {
    std::optional<std::string> connection;
    std::optional<std::string> database;
    std::size_t left;
  };
  const Case cases[] = {
      {"c1", "main", 2},          // one key
      {"c1", std::nullopt, 1},    // every database of c1, c2 kept
      {std::nullopt, "main", 0},  // database alone: everything
      {std::nullopt, std::nullopt, 0},
      {"c3", std::nullopt, 3},    // nothing of it: nothing happens
  };
  for (const auto& c : cases) {
    run_task(cache.clear_cache(std::nullopt, std::nullopt));
    get("c1", "main");
    get("c1", "other");
    get("c2", "main");
    run_task(cache.clear_cache(c.connection, c.database));
    EXPECT_EQ(run_task(cache.entry_count()), c.left)
        << c.connection.value_or("-") << " " << c.database.value_or("-");
  }
  // c2's entry survived the clear of c1 and is still a hit.
  run_task(cache.clear_cache(std::string("c1"), std::nullopt));
  sql("CREATE TABLE orders (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(table_names(get("c2", "main")), Names{"customers"});
  EXPECT_EQ(table_names(get("c1", "main")), (Names{"customers", "orders"}));
}

TEST_F(SchemaCache, ALookupFailureIsConn002AndStoresNothing) {
  try {
    get("nobody", "main");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_002");
    EXPECT_EQ(e.message(), "Failed to get connection: [CONN_002] Connection not found");
  }
  EXPECT_EQ(run_task(cache.entry_count()), 0u);
}

TEST_F(SchemaCache, ALoadFailureIsSchema009AndIsNeverCached) {
  get("c1", "main");
  // The file is overwritten behind the open connection: the next catalogue
  // read fails.
  {
    std::FILE* f = std::fopen(file.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::string garbage(4096, 'x');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }
  run_task(cache.clear_cache(std::nullopt, std::nullopt));
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      get("c1", "main");
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "SCHEMA_009");
      EXPECT_EQ(e.message().rfind("Failed to fetch schema: [", 0), 0u) << e.message();
    }
    EXPECT_EQ(run_task(cache.entry_count()), 0u);
  }
}

}  // namespace
}  // namespace korvanest::testing
