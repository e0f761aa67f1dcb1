// backups_start, restores_start and backups_cancel through the headless
// shell against the test PostgreSQL: a real pg_dump and pg_restore, checked
// with psql and the file system.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <thread>

#include "../lifecycle/lifecycle_test_support.hpp"
#include "../postgres/pg_test_support.hpp"

namespace korvanest::testing {
namespace {

namespace fs = std::filesystem;
using lifecycle::code_of;
using lifecycle::LifecycleApp;
using lifecycle::message_of;
using json = nlohmann::ordered_json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A database with users' kinds of data, under a name with a dot and a blank.
class BackupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    pg::psql(db_.name(),
             "CREATE TABLE orders (id uuid PRIMARY KEY, amount numeric(12,4), doc jsonb, note text, raw bytea);"
             "INSERT INTO orders VALUES "
             "('7f1c8a52-2d1e-4e0b-9a57-0d3c1b2a4f10', 1234.5678, '{\"a\": [1, 2]}', E'two\\nlines', '\\x00ff'),"
             "('0b6f4d1e-8a7c-4c43-b1d2-5e6f7a8b9c0d', -0.0001, NULL, 'it''s \"quoted\"', NULL);");
    id_ = app_.save("Shop DB", lifecycle::pg_config(pg::server().password, db_.name()));
    out_dir_ = app_.dir / "out dir";
  }

  json backup_config(const std::string& output) const {
    return {{"connectionId", id_}, {"database", db_.name()}, {"outputPath", output}, {"serverMajor", 15}};
  }
  json history(json args = json::object()) { return app_.ok("backups_history_list", std::move(args)); }
  json own_history() { return history({{"connectionId", id_}}); }

  LifecycleApp app_;
  pg::TempDatabase db_{"bk svc.x"};
  std::string id_;
  fs::path out_dir_;
};

TEST_F(BackupCommands, RefusedConfigsNameTheArgumentAndLookNothingUp) {
  struct Case {
    const char* command;
    json config;
    const char* reason;
  } cases[] = {
      {"backups_start", {{"connectionId", id_}}, "missing field `outputPath`"},
      {"backups_start", {{"connectionId", id_}, {"outputPath", "/x"}, {"scope", "all"}}, "unknown variant `all`"},
      {"backups_start", {{"connectionId", id_}, {"outputPath", "/x"}, {"selectedItems", nullptr}}, "selectedItems"},
      {"backups_start", {{"connectionId", id_}, {"outputPath", "/x"}, {"postgres", {{"parallelJobs", 256}}}},
       "parallelJobs"},
      {"restores_start", {{"connectionId", id_}}, "missing field `inputPath`"},
  };
  for (const auto& c : cases) {
    const json rejection = app_.rejected(c.command, {{"config", c.config}});
    ASSERT_TRUE(rejection.is_string()) << rejection.dump();
    const std::string text = rejection.get<std::string>();
    EXPECT_EQ(text.rfind(std::string("invalid args `config` for command `") + c.command + "`: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  const json unknown = app_.rejected("backups_start", {{"config", {{"connectionId", "nope"}, {"outputPath", "/x"}}}});
  EXPECT_EQ(code_of(unknown), "CONN_002");
  EXPECT_EQ(unknown["context"]["connection_id"], "nope");
  EXPECT_EQ(history().size(), 0u);
}

TEST_F(BackupCommands, ConfigMemberGivenTwiceIsRefusedBeforeAnythingRuns) {
  // As the page posts it; the second "outputPath" is written with an escape.
  const fs::path first = out_dir_ / "first.dump";
  const fs::path second = out_dir_ / "second.dump";
  const std::string message = R"({"kind":"invoke","name":"backups_start","args":{"config":{"connectionId":)" +
                              json(id_).dump() + R"(,"database":)" + json(db_.name()).dump() +
                              R"(,"outputPath":)" + json(first.string()).dump() + R"(,"\u006futputPath":)" +
                              json(second.string()).dump() + R"(,"serverMajor":15}}})";
  auto answer = app_.shell.invoke_message(message);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const shell::InvokeResult result = answer.get();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.value, "invalid args `config` for command `backups_start`: duplicate field `outputPath`");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(fs::exists(out_dir_));
  EXPECT_TRUE(app_.shell.events_named("backup://progress").empty());
  EXPECT_EQ(history().size(), 0u);

  // The same message with the member once runs.
  std::string once = message;
  once.erase(once.find(R"(,"\u006futputPath")"), std::string(R"(,"\u006futputPath":)").size() +
                                                       json(second.string()).dump().size());
  auto ran = app_.shell.invoke_message(once);
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const shell::InvokeResult done = ran.get();
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_TRUE(done.value["success"].get<bool>()) << done.value.dump();
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(BackupCommands, BackupIsOwnerOnlyWithWarningProgressAndHistoryThenRestoresIntoANewDatabase) {
  const std::string out = (out_dir_ / "nested" / "shop.dump").string();
  const json result = app_.ok("backups_start", {{"config", backup_config(out)}});
  ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
  EXPECT_EQ(result["outputPath"], out);
  const std::string warning = result["warning"].get<std::string>();
  EXPECT_EQ(warning.size(), 127u);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((out_dir_ / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "missing folders are made owner-only";

  const auto events = app_.shell.events_named("backup://progress");
  ASSERT_FALSE(events.empty());
  const json last = events.back().payload;
  EXPECT_EQ(last.begin().key(), "percent");
  EXPECT_EQ(last["percent"], 100.0);
  EXPECT_EQ(last["status"], "success");

  json rows = own_history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["operation"], "backup");
  EXPECT_EQ(rows[0]["status"], "success");
  EXPECT_EQ(rows[0]["connectionName"], "Shop DB");
  EXPECT_EQ(rows[0]["databaseType"], "postgresql");
  EXPECT_EQ(rows[0]["filePath"], out);
  EXPECT_EQ(rows[0]["errorMessage"], warning);

  pg::TempDatabase target("bk svc.restored");
  json restore = {{"connectionId", id_}, {"database", target.name()}, {"inputPath", out}, {"serverMajor", 15},
                  {"postgres", {{"noOwner", true}}}};
  const json restored = app_.ok("restores_start", {{"config", restore}});
  ASSERT_TRUE(restored["success"].get<bool>()) << restored.dump();
  const char* probe = "SELECT id, amount, doc, note, encode(raw, 'hex') FROM orders ORDER BY id";
  EXPECT_EQ(pg::psql(target.name(), probe), pg::psql(db_.name(), probe));

  rows = own_history();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["operation"], "restore") << "newest first";
  EXPECT_EQ(rows[0]["status"], "success");
  EXPECT_EQ(rows[0]["filePath"], out);
}

TEST_F(BackupCommands, FailedBackupKeepsAnEarlierFileAndRemovesANewOne) {
  fs::create_directories(out_dir_);
  const fs::path earlier = out_dir_ / "earlier.dump";
  std::ofstream(earlier) << "earlier backup";
  json config = backup_config(earlier.string());
  config["overwrite"] = true;  // confirmed: the earlier file may go, but only once a backup took its place
  config["database"] = "no_such_database_here";
  const json rejection = app_.rejected("backups_start", {{"config", config}});
  EXPECT_EQ(code_of(rejection), "BACKUP_001") << rejection.dump();
  EXPECT_EQ(slurp(earlier), "earlier backup");

  const fs::path fresh = out_dir_ / "fresh.dump";
  config["outputPath"] = fresh.string();
  EXPECT_EQ(code_of(app_.rejected("backups_start", {{"config", config}})), "BACKUP_001");
  EXPECT_FALSE(fs::exists(fresh));

  const json rows = own_history();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["status"], "failed");
  EXPECT_EQ(rows[1]["filePath"], earlier.string());
  EXPECT_EQ(rows[1]["durationMs"], 0);
  EXPECT_FALSE(rows[1].contains("fileSize"));
  EXPECT_EQ(rows[1]["errorMessage"], message_of(rejection));
}

// Every file under `root`, relative, with its content ("<dir>" for folders).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    out[fs::relative(e.path(), root).string()] = e.is_directory() ? "<dir>" : slurp(e.path());
  }
  return out;
}

// A user's folder typed as the output path is refused before any tool runs
// and keeps every file; a directory-format dump replaces only an earlier
// dump folder.
TEST_F(BackupCommands, BackupOverAUserFolderIsRefusedAndTheFolderSurvives) {
  const fs::path documents = out_dir_ / "Documents";
  fs::create_directories(documents / "taxes 2025");
  std::ofstream(documents / "report.odt") << "my report";
  std::ofstream(documents / "taxes 2025" / "receipt.pdf") << "receipt";
  std::ofstream(documents / "toc.dat") << "not a dump";
  const auto before = tree(documents);

  const fs::path lite_file = app_.dir / "lite.db";
  const std::string lite = app_.save("Lite", {{"type", "sqlite"}, {"filePath", lite_file.string()}});
  app_.ok("connections_connect", {{"id", lite}});
  app_.ok("db_queries_execute", {{"connectionId", lite}, {"query", "CREATE TABLE t (v TEXT)"}});

  struct Case {
    const char* name;
    json config;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"sqlite binary copy", {{"connectionId", lite}, {"outputPath", documents.string()}}, "is a folder"},
      {"sqlite sql dump",
       {{"connectionId", lite}, {"outputPath", documents.string()}, {"sqlite", {{"format", "sql_dump"}}}},
       "is a folder"},
      {"postgres custom", backup_config(documents.string()), "is a folder"},
      {"postgres directory", [&] {
         json c = backup_config(documents.string());
         c["postgres"] = {{"format", "directory"}};
         return c;
       }(), "not an earlier backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json rejection = app_.rejected("backups_start", {{"config", c.config}});
    EXPECT_EQ(code_of(rejection), "BACKUP_001") << rejection.dump();
    EXPECT_NE(message_of(rejection).find(c.message), std::string::npos) << rejection.dump();
    EXPECT_EQ(tree(documents), before);
  }
  for (auto& e : fs::directory_iterator(out_dir_)) EXPECT_EQ(e.path().filename(), "Documents");

  // An earlier directory dump is replaced by the next one, an empty folder
  // taken as it is.
  const fs::path dump = out_dir_ / "shop.dir";
  fs::create_directories(dump);
  json config = backup_config(dump.string());
  config["postgres"] = {{"format", "directory"}};
  for (int run = 0; run < 2; ++run) {
    const json result = app_.ok("backups_start", {{"config", config}});
    ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
    EXPECT_TRUE(fs::exists(dump / "toc.dat"));
  }
  EXPECT_EQ(tree(documents), before);
}

// An existing file at the output path is replaced only when the user said
// so, or when it is this program's own backup of that format, unchanged
// since. Each format of PostgreSQL and SQLite through the commands; the
// dialog asks backups_output_check first.
TEST_F(BackupCommands, BackupOntoAFileItDidNotWriteIsRefusedUntilConfirmed) {
  fs::create_directories(out_dir_);
  const fs::path lite_file = app_.dir / "lite.db";
  const std::string lite = app_.save("Lite", {{"type", "sqlite"}, {"filePath", lite_file.string()}});
  app_.ok("connections_connect", {{"id", lite}});
  app_.ok("db_queries_execute", {{"connectionId", lite}, {"query", "CREATE TABLE t (v TEXT)"}});
  auto pg_format = [&](const char* file, const char* format) {
    json c = backup_config((out_dir_ / file).string());
    c["postgres"] = {{"format", format}};
    return c;
  };
  struct Case {
    const char* name;
    json config;
  };
  const std::vector<Case> cases = {
      {"postgres custom", pg_format("thesis.dump", "custom")},
      {"postgres plain", pg_format("thesis.sql", "plain")},
      {"postgres tar", pg_format("thesis.tar", "tar")},
      {"sqlite binary copy", {{"connectionId", lite}, {"outputPath", (out_dir_ / "thesis.db").string()}}},
      {"sqlite sql dump",
       {{"connectionId", lite}, {"outputPath", (out_dir_ / "thesis.txt").string()}, {"sqlite", {{"format", "sql_dump"}}}}},
  };
  auto check = [&](const json& config) { return app_.ok("backups_output_check", {{"config", config}}); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = c.config["outputPath"].get<std::string>();
    std::ofstream(out) << "my thesis";
    const auto rows_before = history().size();
    EXPECT_EQ(check(c.config), (json{{"exists", true}, {"needsConfirmation", true}}));
    const json rejection = app_.rejected("backups_start", {{"config", c.config}});
    EXPECT_EQ(code_of(rejection), "BACKUP_001");
    EXPECT_NE(message_of(rejection).find("already exists"), std::string::npos) << rejection.dump();
    EXPECT_EQ(slurp(out), "my thesis");
    EXPECT_EQ(history().size(), rows_before);  // refused before any engine ran

    json confirmed = c.config;
    confirmed["overwrite"] = true;
    ASSERT_TRUE(app_.ok("backups_start", {{"config", confirmed}})["success"].get<bool>());
    EXPECT_NE(slurp(out), "my thesis");
    // Now it is ours: the next backup of the same format replaces it unasked.
    EXPECT_EQ(check(c.config), (json{{"exists", true}, {"needsConfirmation", false}}));
    ASSERT_TRUE(app_.ok("backups_start", {{"config", c.config}})["success"].get<bool>());
    // Changed by someone since, it is no longer ours.
    std::ofstream(out, std::ios::app) << "notes";
    EXPECT_EQ(check(c.config)["needsConfirmation"], true);
    EXPECT_EQ(code_of(app_.rejected("backups_start", {{"config", c.config}})), "BACKUP_001");
  }
  // Ours, but of another format: asked again.
  json plain_over_custom = pg_format("thesis.dump", "plain");
  std::ofstream(out_dir_ / "thesis.dump", std::ios::trunc) << "x";
  json custom = pg_format("thesis.dump", "custom");
  custom["overwrite"] = true;
  ASSERT_TRUE(app_.ok("backups_start", {{"config", custom}})["success"].get<bool>());
  EXPECT_EQ(check(plain_over_custom)["needsConfirmation"], true);
  EXPECT_EQ(code_of(app_.rejected("backups_start", {{"config", plain_over_custom}})), "BACKUP_001");
  // A free path needs no question, nor does what no yes would let it
  // replace: the run refuses that and says why.
  EXPECT_EQ(check(pg_format("new.dump", "custom")), (json{{"exists", false}, {"needsConfirmation", false}}));
  fs::create_directories(out_dir_ / "Documents");
  std::ofstream(out_dir_ / "Documents" / "notes.txt") << "mine";
  EXPECT_EQ(check(pg_format("Documents", "custom")), (json{{"exists", true}, {"needsConfirmation", false}}));
  EXPECT_EQ(check(pg_format("Documents", "directory")), (json{{"exists", true}, {"needsConfirmation", false}}));
  EXPECT_EQ(check(pg_format("thesis.sql", "directory")), (json{{"exists", true}, {"needsConfirmation", false}}));
  // A dump folder it did not write: asked, and replaced once confirmed.
  fs::create_directories(out_dir_ / "their.dir");
  std::ofstream(out_dir_ / "their.dir" / "toc.dat") << "their dump";
  json folder = pg_format("their.dir", "directory");
  EXPECT_EQ(check(folder), (json{{"exists", true}, {"needsConfirmation", true}}));
  EXPECT_NE(message_of(app_.rejected("backups_start", {{"config", folder}})).find("already exists"), std::string::npos);
  folder["overwrite"] = true;
  ASSERT_TRUE(app_.ok("backups_start", {{"config", folder}})["success"].get<bool>());
  EXPECT_NE(slurp(out_dir_ / "their.dir" / "toc.dat"), "their dump");
}

// A relative path would be written into (or read from) the folder the
// program was started in, and one beginning with "-" could reach a tool as
// an option: both are refused, for backups and restores alike.
TEST_F(BackupCommands, RelativePathsAreRefused) {
  const fs::path start = fs::current_path();
  for (const char* path : {"--help", "backup.dump", "-x.dump", "./a.sql"}) {
    SCOPED_TRACE(path);
    const json b = app_.rejected("backups_start", {{"config", backup_config(path)}});
    EXPECT_EQ(code_of(b), "BACKUP_001");
    EXPECT_NE(message_of(b).find("full path"), std::string::npos) << b.dump();
    EXPECT_EQ(code_of(app_.rejected("backups_output_check", {{"config", backup_config(path)}})), "BACKUP_001");
    EXPECT_FALSE(fs::exists(start / path));
    const json r =
        app_.rejected("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", path}, {"serverMajor", 15}}}});
    EXPECT_EQ(code_of(r), "BACKUP_002");
    EXPECT_NE(message_of(r).find("full path"), std::string::npos) << r.dump();
  }
  EXPECT_EQ(own_history().size(), 0u);
}

// With "Save password" off the tools log in with the password typed at the
// prompt, which the connection holds for this run only.
TEST_F(BackupCommands, UnsavedPasswordTypedAtConnectServesTheTools) {
  const std::string unsaved = app_.save("No saved password", lifecycle::pg_config(std::nullopt, db_.name()));
  app_.ok("connections_connect", {{"id", unsaved}, {"password", pg::server().password}});

  const json names = app_.ok("cli_databases_list", {{"connectionId", unsaved}});
  EXPECT_NE(std::find(names.begin(), names.end(), db_.name()), names.end()) << names.dump();

  const std::string out = (out_dir_ / "typed.dump").string();
  json config = backup_config(out);
  config["connectionId"] = unsaved;
  const json result = app_.ok("backups_start", {{"config", config}});
  ASSERT_TRUE(result["success"].get<bool>()) << result.dump();

  pg::TempDatabase target("bk typed.restored");
  json restore = {{"connectionId", unsaved}, {"database", target.name()}, {"inputPath", out}, {"serverMajor", 15}};
  const json restored = app_.ok("restores_start", {{"config", restore}});
  ASSERT_TRUE(restored["success"].get<bool>()) << restored.dump();
  EXPECT_EQ(pg::psql(target.name(), "SELECT count(*) FROM orders"), pg::psql(db_.name(), "SELECT count(*) FROM orders"));

  // The password is this run's: nothing of it reached the stored record.
  const json stored = app_.ok("connections_get", {{"id", unsaved}});
  EXPECT_EQ(stored.dump().find(pg::server().password), std::string::npos) << stored.dump();
}

TEST_F(BackupCommands, RestoreOfAMissingFileIsRefusedBeforeTheSlotWithoutARow) {
  const std::string missing = (out_dir_ / "gone.dump").string();
  const json rejection =
      app_.rejected("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", missing}, {"serverMajor", 15}}}});
  EXPECT_EQ(code_of(rejection), "BACKUP_006");
  EXPECT_EQ(message_of(rejection), "Backup file not found: " + missing);
  EXPECT_EQ(own_history().size(), 0u);
}

// A second session holds the table, so pg_dump waits on its lock until the
// holder's backend is ended.
class TableLock {
 public:
  explicit TableLock(std::string db) : db_(std::move(db)) {
    holder_ = std::async(std::launch::async, [this] {
      try {
        pg::psql(db_, "BEGIN; LOCK TABLE orders IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120);");
      } catch (const std::exception&) {
        // Ended by the destructor.
      }
    });
    EXPECT_TRUE(pg::wait_for([this] { return count("mode = 'AccessExclusiveLock' AND relation = 'orders'::regclass") > 0; },
                             std::chrono::seconds(20)));
  }
  ~TableLock() {
    pg::psql(db_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "query LIKE '%pg_sleep(120)%' AND pid <> pg_backend_pid()");
    holder_.wait();
  }
  int count(const std::string& where) const {
    return std::stoi(pg::psql(db_, "SELECT count(*) FROM pg_locks WHERE database = (SELECT oid FROM pg_database "
                                   "WHERE datname = current_database()) AND " + where));
  }
  // pg_dump of this database is waiting for a lock.
  bool dump_waits() const {
    return std::stoi(pg::psql(db_, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                   "application_name = 'pg_dump' AND wait_event_type = 'Lock'")) > 0;
  }

 private:
  std::string db_;
  std::future<void> holder_;
};

TEST_F(BackupCommands, SecondStartIsRefusedAndCancelStopsADumpHeldOnALock) {
  const std::string out = (out_dir_ / "held.dump").string();
  TableLock lock(db_.name());
  auto first = app_.shell.invoke("backups_start", {{"config", backup_config(out)}});
  ASSERT_TRUE(pg::wait_for([&] { return lock.dump_waits(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(app_.shell.wait_event("backup://progress", 1, std::chrono::seconds(10))) << "progress before the lock";
  EXPECT_EQ(app_.shell.events_named("backup://progress").front().payload["currentObject"], "Starting pg_dump...");

  const json second = app_.rejected("backups_start", {{"config", backup_config(out + ".2")}});
  EXPECT_EQ(code_of(second), "BACKUP_011");
  EXPECT_EQ(message_of(second), "Another backup or restore operation is already in progress");
  std::ofstream(app_.dir / "input.dump") << "x";
  const json restore = app_.rejected(
      "restores_start",
      {{"config", {{"connectionId", id_}, {"inputPath", (app_.dir / "input.dump").string()}, {"serverMajor", 15}}}});
  EXPECT_EQ(code_of(restore), "BACKUP_011");

  EXPECT_TRUE(app_.ok("backups_cancel").is_null());
  EXPECT_TRUE(app_.ok("backups_cancel").is_null()) << "a second cancel changes nothing";
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto answer = first.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_FALSE(answer.value["success"].get<bool>());
  EXPECT_TRUE(answer.value["cancelled"].get<bool>());
  EXPECT_TRUE(answer.value.contains("errorMessage"));
  EXPECT_FALSE(fs::exists(out));

  const json rows = own_history();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["status"], "cancelled");
  EXPECT_EQ(rows[0]["filePath"], "");
  EXPECT_EQ(rows[0]["durationMs"], 0);
  EXPECT_FALSE(rows[0].contains("fileSize"));
}

// A server that takes connections and never answers: the version detection
// of a start without serverMajor hangs on it.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  bool wait_client(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    clients_.push_back(::accept(fd_, nullptr, nullptr));
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

TEST_F(BackupCommands, CancelDuringTheChecksEndsTheRunCancelledBeforeItsEngine) {
  SilentServer silent;
  json config = lifecycle::pg_config(pg::server().password, db_.name());
  config["port"] = silent.port();
  const std::string silent_id = app_.save("Silent", config);
  const std::string out = (out_dir_ / "never.dump").string();

  auto run = app_.shell.invoke("backups_start", {{"config", {{"connectionId", silent_id}, {"outputPath", out}}}});
  ASSERT_TRUE(silent.wait_client(std::chrono::seconds(20))) << "the start asks the server for its version first";
  EXPECT_TRUE(app_.ok("backups_cancel").is_null());
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a cancel ends the wait";
  const auto answer = run.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(answer.value["cancelled"].get<bool>());
  EXPECT_FALSE(fs::exists(out));
  const json rows = history({{"connectionId", silent_id}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "cancelled");
  EXPECT_EQ(rows[0]["filePath"], "");
}

TEST_F(BackupCommands, DetectionLeavesALiveConnectionLiveAndAnIdleOneIdle) {
  const std::string out = (out_dir_ / "detect.dump").string();
  json config = {{"connectionId", id_}, {"database", db_.name()}, {"outputPath", out}};
  ASSERT_TRUE(app_.ok("backups_start", {{"config", config}})["success"].get<bool>());
  EXPECT_FALSE(app_.ok("connections_is_healthy", {{"connectionId", id_}}).get<bool>());

  app_.ok("connections_connect", {{"id", id_}});
  ASSERT_TRUE(app_.ok("backups_start", {{"config", config}})["success"].get<bool>());
  EXPECT_TRUE(app_.ok("connections_is_healthy", {{"connectionId", id_}}).get<bool>());
}

TEST_F(BackupCommands, SupportAndCapabilities) {
  EXPECT_EQ(app_.ok("backup_support", {{"connectionId", id_}}).dump(), R"({"supported":true,"reason":null,"passwordNeeded":false})");
  EXPECT_EQ(code_of(app_.rejected("backup_support", {{"connectionId", "nope"}})), "CONN_002");
  const json list = app_.ok("backup_capabilities_list");
  std::vector<std::string> types;
  for (const auto& e : list) types.push_back(e["databaseType"]);
  EXPECT_EQ(types, (std::vector<std::string>{"postgresql", "mysql", "mariadb", "mongodb", "sqlite", "redis", "mssql",
                                             "cockroachdb"}));
  EXPECT_EQ(list[1]["capabilities"], list[2]["capabilities"]);
  EXPECT_TRUE(list[0]["capabilities"]["requiresCliTools"].get<bool>());
}

// A restore that replaces the file of a SQLite connection the program has
// open closes that connection first, so later writes reach the new file.
TEST_F(BackupCommands, SqliteReplaceRestoreClosesTheProgramsOwnConnectionFirst) {
  const fs::path file = app_.dir / "lite.db";
  const std::string lite = app_.save("Lite", {{"type", "sqlite"}, {"filePath", file.string()}});
  auto exec = [&](const std::string& sql) {
    return app_.ok("db_queries_execute", {{"connectionId", lite}, {"query", sql}});
  };
  app_.ok("connections_connect", {{"id", lite}});
  exec("CREATE TABLE t (v TEXT)");
  exec("INSERT INTO t VALUES ('backed up')");
  const std::string copy = (out_dir_ / "lite-copy.db").string();
  ASSERT_TRUE(app_.ok("backups_start", {{"config", {{"connectionId", lite}, {"outputPath", copy}}}})["success"].get<bool>());
  exec("INSERT INTO t VALUES ('after the backup')");

  const json restored = app_.ok("restores_start", {{"config", {{"connectionId", lite}, {"inputPath", copy}}}});
  ASSERT_TRUE(restored["success"].get<bool>()) << restored.dump();
  EXPECT_FALSE(app_.ok("connections_is_healthy", {{"connectionId", lite}}).get<bool>());
  app_.ok("connections_connect", {{"id", lite}});
  exec("INSERT INTO t VALUES ('after the restore')");
  const std::string seen = exec("SELECT group_concat(v, '|') FROM t")["rows"].dump();
  EXPECT_EQ(seen, R"([["backed up|after the restore"]])");
}

// A restore writes the whole database: a connection switched read-only
// refuses it before anything runs, and the file keeps what it holds.
TEST_F(BackupCommands, RestoreIntoAConnectionSwitchedReadOnlyIsRefused) {
  const fs::path file = app_.dir / "lite ro.db";
  const std::string lite = app_.save("Lite RO", {{"type", "sqlite"}, {"filePath", file.string()}});
  auto exec = [&](const std::string& sql) {
    return app_.ok("db_queries_execute", {{"connectionId", lite}, {"query", sql}});
  };
  app_.ok("connections_connect", {{"id", lite}});
  exec("CREATE TABLE t (v TEXT)");
  const std::string copy = (out_dir_ / "lite-ro-copy.db").string();
  ASSERT_TRUE(app_.ok("backups_start", {{"config", {{"connectionId", lite}, {"outputPath", copy}}}})["success"].get<bool>());
  exec("INSERT INTO t VALUES ('after the backup')");
  app_.ok("connections_patch", {{"id", lite}, {"data", {{"readOnly", true}}}});
  const json rejection = app_.rejected("restores_start", {{"config", {{"connectionId", lite}, {"inputPath", copy}}}});
  EXPECT_EQ(code_of(rejection), "QUERY_010");
  EXPECT_EQ(message_of(rejection), "Connection 'Lite RO' is in read-only mode. Restoring a backup is not allowed.");
  EXPECT_EQ(exec("SELECT group_concat(v, '|') FROM t")["rows"].dump(), R"([["after the backup"]])");
}

}  // namespace
}  // namespace korvanest::testing
