// Faults injected into the data paths, each held to what it must leave
// behind: an export or import whose server connection is killed (or whose
// server is killed and restarted, or stops answering for a while) fails
// with the lost connection and leaves nothing half-done, no partial file
// and the older file in place, and the next statement works without a
// restart of the program; a full disk under the output folder or the
// program's own data folder is said in the system's words; the program
// killed in the middle of an import leaves the table as it was, and a
// restart on the same data folder finds its store whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "../export/export_test_support.hpp"
#include "../mysql/my_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "query_test_support.hpp"
#include "repositories/store/storage.hpp"
#include "tcp_relay.hpp"

namespace korvanest::testing::queries {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using export_it::read_file;
using export_it::stray_files;
using export_it::write_file;


std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A file of `rows` CSV rows (id,label).
void write_csv(const fs::path& file, int rows) {
  std::ofstream out(file);
  out << "id,label\n";
  for (int i = 1; i <= rows; ++i) out << i << ",row " << i << " with some text to make it longer\n";
}

json import_config(const std::string& connection, const std::string& table, const fs::path& file,
                   const std::optional<std::string>& database) {
  json config = {{"connectionId", connection}, {"tableName", table}, {"filePath", file.string()},
                 {"format", "csv"},            {"options", json::object()}};
  if (database) config["database"] = *database;
  return config;
}

// --- the server's end of the connection killed -------------------------------

struct Killed {
  std::string name;
  std::string connection;
  std::function<bool(const std::string& marker)> kill;  // false: nothing ran the marker
  std::function<std::string(const std::string& sql)> run;
  std::optional<std::string> database;  // the imports' database
};

// The export reads far more than the relay lets through once held; the
// server's connection is killed while it still sends.
void expect_export_fails_cleanly(QueryApp& q, TcpRelay& relay, const Killed& k, const std::string& format,
                                 const fs::path& dir, const std::string& query) {
  SCOPED_TRACE(k.name + ", " + format);
  const fs::path file = dir / ("out." + format);
  write_file(file, "older");
  const std::size_t before = relay.server_bytes();
  auto call = q.app.shell.invoke("exports_query", {{"connectionId", k.connection},
                                                   {"query", query},
                                                   {"databaseName", k.database.value_or("public")},
                                                   {"format", format},
                                                   {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(eventually([&] { return relay.server_bytes() > before + 200'000; }, 30s));
  relay.hold_after(0);
  const bool killed = k.kill("kfault");
  relay.release();
  ASSERT_TRUE(killed);
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
  auto answer = call.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(says_connection_lost(answer.value)) << answer.value.dump();
  EXPECT_EQ(read_file(file), "older");
  EXPECT_TRUE(stray_files(dir).empty());
}

void expect_import_leaves_nothing(QueryApp& q, TcpRelay& relay, const Killed& k, const fs::path& csv) {
  SCOPED_TRACE(k.name + ", import");
  (void)relay;
  auto call = q.app.shell.invoke("imports_from_csv", {{"config", import_config(k.connection, "target", csv,
                                                                               k.database)}});
  // The kill lands once the server is taking the rows.
  bool killed = false;
  ASSERT_TRUE(eventually([&] { return call.wait_for(0s) == std::future_status::ready || (killed = k.kill("kfault_import_probe")); }, 60s));
  ASSERT_TRUE(killed) << "the import ended before the kill: " << call.get().value.dump();
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
  auto answer = call.get();
  const bool failed = !answer.ok || answer.value.value("success", true) == false;
  EXPECT_TRUE(failed) << answer.value.dump();
  EXPECT_EQ(k.run("SELECT count(*) FROM target"), "0") << "the import left rows behind";
}

TEST(Faults, KilledConnectionsFailExportsAndImportsCleanly) {
  const fs::path dir = make_temp_dir("korvanest-faults");
  const fs::path csv = dir / "in.csv";
  write_csv(csv, 300'000);
  pg::TempDatabase pgdb("kq_faults");
  pg::psql(pgdb.name(), "CREATE TABLE target (id int, label text)");
  my::TempDatabase mydb("kq_faults");
  my::mariadb(mydb.name(), "CREATE TABLE target (id INT, label TEXT) ENGINE=InnoDB");
  TcpRelay pg_relay(pg::server().host, std::stoi(pg::server().port));
  TcpRelay my_relay(my::server().host, std::stoi(my::server().port));
  QueryApp q;
  q.add_connection("pg", url_through(pg::url(pgdb.name()), pg::server().port, pg_relay));
  q.add_connection("my", url_through(mydb.url(), my::server().port, my_relay), false, "mariadb");
  const Killed engines[] = {
      {"PostgreSQL", "pg",
       [&](const std::string& marker) {
         // The import's statement holds no marker: its COPY (or INSERT) into target is looked for.
         const std::string where = marker == "kfault_import_probe"
                                       ? "(query ILIKE '%COPY%target%' OR query ILIKE '%INSERT INTO%target%')"
                                       : "position('" + marker + "' in query) > 0";
         return pg::psql(pgdb.name(), "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE "
                                      "pid <> pg_backend_pid() AND datname = current_database() AND " + where) != "0";
       },
       [&](const std::string& sql) { return pg::psql(pgdb.name(), sql); }, std::nullopt},
      {"MariaDB", "my",
       [&](const std::string& marker) {
         const std::string where = marker == "kfault_import_probe" ? "info LIKE '%INSERT INTO%target%'"
                                                                   : "info LIKE '%" + marker + "%'";
         const std::string id = my::mariadb(mydb.name(), "SELECT id FROM information_schema.processlist WHERE " +
                                                             where + " AND id <> CONNECTION_ID() LIMIT 1");
         if (id.empty()) return false;
         my::mariadb(mydb.name(), "KILL CONNECTION " + id);
         return true;
       },
       [&](const std::string& sql) { return my::mariadb(mydb.name(), sql); }, mydb.name()},
  };
  const std::string pg_rows =
      "SELECT g AS kfault, repeat('x', 100) AS pad FROM generate_series(1, 200000) g";
  const std::string my_rows = "SELECT seq AS kfault, repeat('x', 100) AS pad FROM seq_1_to_200000";
  for (const std::string format : {"csv", "json", "sql", "excel"}) {
    expect_export_fails_cleanly(q, pg_relay, engines[0], format, dir, pg_rows);
    expect_export_fails_cleanly(q, my_relay, engines[1], format, dir, my_rows);
  }
  expect_import_leaves_nothing(q, pg_relay, engines[0], csv);
  expect_import_leaves_nothing(q, my_relay, engines[1], csv);
  // The program goes on without a restart.
  for (const char* connection : {"pg", "my"}) {
    auto next = q.call("db_queries_execute", {{"connectionId", connection}, {"query", "SELECT 1"}});
    EXPECT_TRUE(next.ok) << connection << ": " << next.value.dump();
  }
  fs::remove_all(dir);
}

// The pool manager gives up on a provider (its pings failed: a stalled or
// restarted server) and closes it while a database export runs on it: the
// read under way ends on the old provider's connection, the tables after it
// are read through the provider made in its place, and the dump is whole
// (never "Not connected to database" for a connection that is connected).
TEST(Faults, ADumpWhoseProviderIsReplacedCompletesOnTheNewOne) {
  pg::TempDatabase db("kq_replaced");
  pg::psql(db.name(), "CREATE TABLE a (id int); INSERT INTO a VALUES (1);"
                      "CREATE TABLE b AS SELECT g AS id, repeat('x', 200) AS pad FROM generate_series(1, 200000) g;"
                      "CREATE TABLE c (id int); INSERT INTO c VALUES (3);");
  TcpRelay relay(pg::server().host, std::stoi(pg::server().port));
  QueryApp q;
  q.add_connection("pg", url_through(pg::url(db.name()), pg::server().port, relay));
  const fs::path dir = make_temp_dir("korvanest-replaced");
  const json args = {{"connectionId", "pg"}, {"databaseName", "public"},
                     {"options", {{"filePath", (dir / "dump.sql").string()}}}};
  auto& pools = *q.services()->pool_manager;
  auto handle = pg::run(pools.get_connection_provider("pg"));
  const std::size_t before = relay.server_bytes();
  auto call = q.app.shell.invoke("exports_database", args);
  ASSERT_TRUE(eventually([&] { return relay.server_bytes() > before + 500'000; }, 30s));
  relay.hold_after(0);
  pools.providers().remove("pg");
  // The close waits for the running read; the server goes on once the
  // close has gone past its grace and disconnected the provider.
  auto closing = std::async(std::launch::async, [&] { pg::run(pools.close_connection_provider(handle)); });
  std::this_thread::sleep_for(6s);
  relay.release();
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
  auto answer = call.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const std::string dump = read_file(dir / "dump.sql");
  for (const char* table : {"-- Table: a", "-- Table: b", "-- Table: c"}) {
    EXPECT_NE(dump.find(table), std::string::npos) << table;
  }
  EXPECT_NE(dump.find("(200000, '"), std::string::npos) << "the big table's last row";
  EXPECT_NE(dump.find("(3)"), std::string::npos);
  fs::remove_all(dir);
}

// The same while a step that reads several catalogue answers on one
// provider (a table's definition for its export or for the structure tab)
// waits for its first answer: the manager closes the provider under the
// step, whose later reads would find it disconnected. The step is read
// again on the provider made in its place; never a definition left out of
// the file, never "Not connected to database" for a connected connection.
TEST(Faults, AStepWhoseProviderIsReplacedUnderItIsReadOnTheNewOne) {
  pg::TempDatabase db("kq_replaced_step");
  pg::psql(db.name(), "CREATE TABLE t (id int PRIMARY KEY, label text UNIQUE); INSERT INTO t VALUES (1, 'one');");
  TcpRelay relay(pg::server().host, std::stoi(pg::server().port));
  QueryApp q;
  q.add_connection("pg", url_through(pg::url(db.name()), pg::server().port, relay));
  const fs::path dir = make_temp_dir("korvanest-replaced-step");
  const struct {
    const char* name;
    const char* command;
    json args;
    std::function<void(const json& answer)> check;
  } cases[] = {
      {"a table's export with its definition", "exports_table",
       {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", "t"}, {"format", "sql"},
        {"options", {{"filePath", (dir / "t.sql").string()}, {"includeSchema", true}}}},
       [&](const json&) {
         const std::string file = read_file(dir / "t.sql");
         EXPECT_NE(file.find("CREATE TABLE"), std::string::npos) << file;
         EXPECT_NE(file.find("'one'"), std::string::npos) << file;
       }},
      {"the structure tab's table", "structures_get_table",
       {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", "t"}},
       [](const json& answer) { EXPECT_EQ(answer.dump().find("\"label\"") != std::string::npos, true) << answer.dump(); }},
      {"a table's definition", "structures_get_ddl",
       {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", "t"}},
       [](const json& answer) { EXPECT_NE(answer.dump().find("CREATE TABLE"), std::string::npos) << answer.dump(); }},
  };
  auto& pools = *q.services()->pool_manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = pg::run(pools.get_connection_provider("pg"));
    const std::string before = pg::psql(db.name(), "SELECT now()");
    // The step's first answer is held at the relay.
    relay.hold_after(0);
    auto call = q.app.shell.invoke(c.command, c.args);
    ASSERT_TRUE(eventually([&] {
      return pg::psql(db.name(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                                 "pg_backend_pid() AND query_start > '" + before + "'") != "0";
    }));
    pools.providers().remove("pg");
    auto closing = std::async(std::launch::async, [&] { pg::run(pools.close_connection_provider(handle)); });
    // Past its grace the close disconnects the provider under the step.
    ASSERT_TRUE(eventually([&] { return !pg::run(handle->provider()->is_connected()); }, 30s));
    relay.release();
    ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
    auto answer = call.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    c.check(answer.value);
  }
  fs::remove_all(dir);
}

// --- the whole server killed, or stalled ----------------------------------------

// A saved connection to the private server with short waits, so that a
// stalled server is given up on in seconds.
void add_private(QueryApp& q, const PrivatePostgres& server, std::uint32_t max_connections) {
  q.add_connection("priv", server.url());
  auto entry = q.services()->pool_manager->stored_connection("priv");
  ASSERT_TRUE(entry.has_value());
  entry->config.pool.max_connections = max_connections;
  entry->config.pool.acquire_timeout = std::chrono::seconds(2);
  entry->config.pool.connect_timeout = std::chrono::seconds(2);
  q.services()->pool_manager->insert_stored_connection("priv", std::move(*entry));
}

shell::InvokeResult run_sql(QueryApp& q, const std::string& sql) {
  return q.call("db_queries_execute", {{"connectionId", "priv"}, {"query", sql}});
}

TEST(Faults, AServerKilledAndRestartedIsUsedAgainWithoutARestart) {
  PrivatePostgres server;
  server.psql("CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2)");
  QueryApp q;
  add_private(q, server, 2);
  ASSERT_TRUE(run_sql(q, "SELECT count(*) FROM t").ok);
  server.signal_all(SIGKILL);
  auto lost = run_sql(q, "SELECT count(*) FROM t");
  EXPECT_FALSE(lost.ok);
  EXPECT_TRUE(says_connection_lost(lost.value) || code_of(lost.value) == "CONN_001") << lost.value.dump();
  server.start();
  shell::InvokeResult back;
  EXPECT_TRUE(eventually([&] { return (back = run_sql(q, "SELECT count(*) FROM t")).ok; }, 30s))
      << back.value.dump();
  EXPECT_EQ(back.value["rows"].dump(), "[[2]]");
}

TEST(Faults, AStalledServerHoldsItsStatementAndBoundsTheWaitOfTheNext) {
  PrivatePostgres server;
  QueryApp q;
  add_private(q, server, 1);
  ASSERT_TRUE(run_sql(q, "SELECT 1").ok);
  // A statement that runs while the server stops.
  auto running = q.app.shell.invoke("db_queries_execute",
                                    {{"connectionId", "priv"}, {"query", "SELECT 7 FROM pg_sleep(0.5)"}});
  std::this_thread::sleep_for(100ms);
  server.signal_all(SIGSTOP);
  // The pool's one connection is the stalled statement's: the next waits
  // for it no longer than the acquire time-out.
  const auto asked = std::chrono::steady_clock::now();
  auto waiting = run_sql(q, "SELECT 8");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_FALSE(waiting.ok);
  EXPECT_LT(waited, 15s);
  std::this_thread::sleep_for(500ms);
  server.signal_all(SIGCONT);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto held = running.get();
  ASSERT_TRUE(held.ok) << held.value.dump();
  EXPECT_EQ(held.value["rows"].dump(), "[[7]]");
  shell::InvokeResult next;
  EXPECT_TRUE(eventually([&] { return (next = run_sql(q, "SELECT 9")).ok; }, 20s)) << next.value.dump();
}

// --- a full disk -------------------------------------------------------------------

// A 2 MB filesystem of the test's own (mounting needs root, as the tests run
// here), unmounted at the end.
class SmallDisk {
 public:
  SmallDisk() : dir_(make_temp_dir("korvanest-small-disk")) {
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      throw std::runtime_error("cannot mount a tmpfs on " + dir_.string() + ": " + std::strerror(errno));
    }
  }
  ~SmallDisk() {
    ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  // Fills what is left, but `spare` bytes.
  void fill(const std::string& name, std::size_t spare = 0) {
    std::ofstream out(dir_ / name, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size())) {
    }
    out.close();
    if (spare) fs::resize_file(dir_ / name, fs::file_size(dir_ / name) - std::min(spare, fs::file_size(dir_ / name)));
  }

 private:
  fs::path dir_;
};

TEST(Faults, AnExportOntoAFullDiskSaysSoAndLeavesTheOlderFile) {
  pg::TempDatabase db("kq_full");
  QueryApp q;
  q.add_pg_connection("pg", db.name());
  SmallDisk disk;
  for (const std::string format : {"csv", "json", "sql", "excel"}) {
    SCOPED_TRACE(format);
    const fs::path file = disk.dir() / ("out." + format);
    write_file(file, "older");
    auto failed = q.call("exports_query", {{"connectionId", "pg"},
                                           {"query", "SELECT g, md5(g::text) || repeat('x', 200) AS pad FROM "
                                                     "generate_series(1, 60000) g"},
                                           {"databaseName", "public"},
                                           {"format", format},
                                           {"options", {{"filePath", file.string()}}}});
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.value.dump().find("No space left on device"), std::string::npos) << failed.value.dump();
    EXPECT_EQ(read_file(file), "older");
    EXPECT_TRUE(stray_files(disk.dir()).empty());
  }
}

// The program's own data folder full: statements go on and the page hears
// once that their history is not saved; saving a query is refused with the
// reason; once there is room again the store is whole and saves again.
TEST(Faults, AFullDataFolderIsSaidOnceAndLeavesTheStoreWhole) {
  pg::TempDatabase db("kq_full");
  SmallDisk disk;
  const fs::path data = disk.dir() / "data";
  {
    QueryApp q(data);
    q.add_pg_connection("pg", db.name());
    q.ok("queries_create", {{"data", {{"name", "kept"}, {"query", "SELECT 1"}}}});
    q.app.shell.clear_events();
    disk.fill("filler");
    const json statement = {{"connectionId", "pg"},
                            {"query", "SELECT '" + std::string(3000, 'q') + "'"},
                            {"options", {{"saveToHistory", true}}}};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.call("db_queries_execute", statement).ok);
    EXPECT_TRUE(eventually([&] { return !q.app.shell.events_named("app://notice").empty(); }, 10s));
    std::this_thread::sleep_for(300ms);
    const auto notices = q.app.shell.events_named("app://notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload["title"], "Query history is not being saved");
    EXPECT_NE(lower_case(notices[0].payload.dump()).find("full"), std::string::npos) << notices[0].payload.dump();
    auto refused = q.call("queries_create", {{"data", {{"name", "refused"}, {"query", std::string(4000, 'r')}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(lower_case(refused.value.dump()).find("full"), std::string::npos) << refused.value.dump();
    fs::remove(disk.dir() / "filler");
    EXPECT_TRUE(q.call("db_queries_execute", statement).ok);
    EXPECT_TRUE(eventually([&] { return q.history_rows("pg") >= 1; }, 10s));
    const auto check = q.services()->store->with_connection([](repositories::store::Database& store) {
      return store.query_row("PRAGMA integrity_check",
                             [](const repositories::store::Statement& row) { return row.text(0); });
    });
    EXPECT_EQ(check, "ok");
  }
}

// --- the program itself killed ------------------------------------------------------

// Run by the test below in a process of its own, which it kills with -9
// in the middle of the work; never in an ordinary run.
TEST(Faults, DISABLED_ChildWorksUntilKilled) {
  const char* data = std::getenv("KORVANEST_FAULT_DATA");
  const char* database = std::getenv("KORVANEST_FAULT_DB");
  const char* phase = std::getenv("KORVANEST_FAULT_PHASE");
  ASSERT_TRUE(data && database && phase);
  QueryApp q{fs::path(data)};
  q.add_pg_connection("pg", database);
  q.ok("queries_create", {{"data", {{"name", std::string("before ") + phase}, {"query", "SELECT 1"}}}});
  q.ok("db_queries_execute", {{"connectionId", "pg"}, {"query", "SELECT 42"}, {"options", {{"saveToHistory", true}}}});
  ASSERT_TRUE(eventually([&] { return q.history_rows("pg") >= 1; }, 10s));
  if (std::string(phase) == "import") {
    q.call("imports_from_csv", {{"config", import_config("pg", "target", std::getenv("KORVANEST_FAULT_CSV"),
                                                         std::nullopt)}},
           300s);
  } else {
    std::vector<std::string> inserts;
    for (int i = 0; i < 20000; ++i) inserts.push_back("INSERT INTO target VALUES (" + std::to_string(i) + ", 'c')");
    q.call("db_queries_execute_in_transaction", {{"connectionId", "pg"}, {"queries", inserts}}, 300s);
  }
  ADD_FAILURE() << "not killed";
}

pid_t spawn_child(const fs::path& data, const std::string& database, const std::string& phase, const fs::path& csv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KORVANEST_FAULT_DATA", data.c_str(), 1);
    ::setenv("KORVANEST_FAULT_DB", database.c_str(), 1);
    ::setenv("KORVANEST_FAULT_PHASE", phase.c_str(), 1);
    ::setenv("KORVANEST_FAULT_CSV", csv.c_str(), 1);
    ::execl("/proc/self/exe", "query_integration_tests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=Faults.DISABLED_ChildWorksUntilKilled", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(Faults, AProgramKilledMidImportOrCommitLeavesNoRowsAndAWholeStore) {
  pg::TempDatabase db("kq_killed");
  pg::psql(db.name(), "CREATE TABLE target (id int, label text)");
  const fs::path dir = make_temp_dir("korvanest-killed");
  const fs::path data = dir / "data";
  const fs::path csv = dir / "in.csv";
  write_csv(csv, 400'000);
  const auto working = [&](const char* what) {
    return pg::psql(db.name(), std::string("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                           "AND pid <> pg_backend_pid() AND query ILIKE '%") + what + "%target%'") != "0";
  };
  for (const std::string phase : {"import", "commit"}) {
    SCOPED_TRACE(phase);
    const pid_t child = spawn_child(data, db.name(), phase, csv);
    ASSERT_GT(child, 0);
    const bool caught = eventually([&] { return working(phase == "import" ? "COPY" : "INSERT"); }, 60s);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(caught) << "the child never reached its work";
    ASSERT_TRUE(WIFSIGNALED(status));
    // The server sees the client gone and rolls its work back.
    EXPECT_TRUE(eventually([&] { return !working("target"); }, 30s));
    EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM target"), "0");
  }
  // A restart on the same data folder finds everything the store held.
  QueryApp q(data);
  const auto one = [&](const std::string& sql) {
    return q.services()->store->with_connection([&](repositories::store::Database& store) {
      return store.query_row(sql, [](const repositories::store::Statement& row) { return row.text(0); });
    });
  };
  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one("SELECT CAST(count(*) AS TEXT) FROM connections WHERE id = 'pg'"), "1");
  EXPECT_EQ(one("SELECT group_concat(name, ',') FROM (SELECT name FROM saved_queries ORDER BY name)"),
            "before commit,before import");
  EXPECT_EQ(one("SELECT CAST(count(*) >= 2 AS TEXT) FROM history WHERE connection_id = 'pg'"), "1");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvanest::testing::queries
