// The MongoDB engine against the stand-in mongodump, mongorestore and
// mongosh of tests/standins, which refuse what the real tools refuse and
// record what they were given.
#include "providers/backup_restore/clients/mongodb.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backup_test_support.hpp"
#include "domain/backup_restore/url.hpp"
#include "providers/backup_restore/utils/process_runner.hpp"
#include "providers/backup_restore/utils/progress.hpp"
#include "standin_env.hpp"

namespace korvanest::providers::backup_restore {
namespace {

namespace fs = std::filesystem;
namespace br = domain::backup_restore;
using testing::read_file;
using testing::run_task;
using testing::ScratchDir;
using testing::StandinPath;
using testing::write_file;
using O = std::optional<std::string>;

// Users' data: multi-line text, uuids, decimals as text, nested documents,
// names with dots, quotes and blanks.
constexpr const char* kShop = R"({
  "shop": {
    "orders": [
      {"_id": 1, "note": "first line\nsecond line", "price": "12.50",
       "customer": {"id": "6f1c2a4e-3b9d-4c1e-9a57-0d2f8e6b7c31", "name": "O'Brien"}},
      {"_id": 2, "note": "", "tags": ["a", "b"]}
    ],
    "users": [{"_id": "u1", "email": "a@example.com"}],
    "odd \"name\" x.y": [{"_id": 3}]
  },
  "other": {"things": [{"_id": 9}]}
})";

json load_json_file(const std::string& path) { return json::parse(read_file(path)); }

std::string gzip_bytes(const std::string& data) {
  ScratchDir d;
  gzFile f = gzopen((d / "x.gz").c_str(), "wb");
  gzwrite(f, data.data(), static_cast<unsigned>(data.size()));
  gzclose(f);
  return read_file(d / "x.gz");
}

class MongoStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVANEST_FAKE_MONGO_DIR", state.path().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    write_file(state / "dbs.json", kShop);
    tools->set_system_dirs_root(app.path());
  }
  void TearDown() override {
    ::unsetenv("KORVANEST_FAKE_MONGO_DIR");
    ::unsetenv("TMPDIR");
  }
  void expect_password(const std::string& pw) { write_file(state / "expect_password", pw); }
  void control(const std::string& name, const std::string& value) { write_file(state / name, value); }

  // Every run the stand-ins recorded, oldest first.
  std::vector<json> runs() const {
    std::vector<json> out;
    std::ifstream in(state / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  json last_run(const std::string& tool) const {
    auto all = runs();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if ((*it)["tool"] == tool) return *it;
    }
    return json();
  }
  std::vector<std::string> credential_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    return names;
  }

  br::BackupResult backup(br::BackupConfig config, const std::string& url, std::vector<br::BackupProgress>* seen = nullptr,
                          br::CancelFlag cancel = testing::new_flag()) {
    MongodbBackupClient engine(tools);
    br::ProgressCallback cb;
    if (seen) cb = [seen](br::BackupProgress p) { seen->push_back(std::move(p)); };
    return run_task(engine.backup_database(std::move(config), url, {}, cb, std::move(cancel)));
  }
  br::BackupResult restore(br::RestoreConfig config, const std::string& url,
                           std::vector<br::BackupProgress>* seen = nullptr) {
    MongodbBackupClient engine(tools);
    br::ProgressCallback cb;
    if (seen) cb = [seen](br::BackupProgress p) { seen->push_back(std::move(p)); };
    return run_task(engine.restore_database(std::move(config), url, {}, cb, testing::new_flag()));
  }
  br::BackupConfig archive_config(const std::string& name = "shop.archive") {
    br::BackupConfig c;
    c.output_path = out / name;
    return c;
  }

  ScratchDir state, tmp, app, out;
  StandinPath path{state.path()};
  std::shared_ptr<CliToolManager> tools = std::make_shared<CliToolManager>(app.path());
  // Unique to this run, so that a search of every process's command line
  // cannot meet another test's secret.
  const std::string password = "s3'cr@t-" + std::to_string(::getpid());
};

TEST_F(MongoStandin, BackupHandsSecretsThroughAPrivateConfigFileOnly) {
  expect_password(password);
  control("expect_tls_password", "k'ey pass");
  auto r = backup(archive_config(), "mongodb://alice:s3'cr%40t-" + std::to_string(::getpid()) +
                                        "@127.0.0.1:27017,127.0.0.1:27018/shop?tls=true&tlsCertificateKeyFilePassword=k%27ey%20pass");
  EXPECT_TRUE(r.success);
  auto dump = last_run("mongodump");
  ASSERT_FALSE(dump.is_null());
  auto argv = dump["argv"];
  ASSERT_GE(argv.size(), 5u);
  EXPECT_EQ(argv[0], "--config");
  EXPECT_EQ(argv[2], "--uri");
  EXPECT_EQ(argv[3], "mongodb://alice@127.0.0.1:27017,127.0.0.1:27018/shop?tls=true");
  EXPECT_EQ(argv[4].get<std::string>().rfind("--archive=" + out.path() + "/.shop.archive.partial-", 0), 0u) << argv[4];
  EXPECT_EQ(dump["config"], json({{"password", password}, {"sslPEMKeyPassword", "k'ey pass"}}));
  EXPECT_EQ(fs::path(argv[1].get<std::string>()).parent_path(), tmp.path());
  // The shell cannot take the TLS key passphrase: no size estimate.
  EXPECT_TRUE(last_run("mongosh").is_null());
  EXPECT_TRUE(credential_files().empty());
  EXPECT_EQ(read_archive_database(out / "shop.archive"), "shop");
  EXPECT_EQ(r.file_size, fs::file_size(out / "shop.archive"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
}

TEST_F(MongoStandin, NoSecretNoConfigFile) {
  auto r = backup(archive_config(), "mongodb://127.0.0.1/shop");
  EXPECT_TRUE(r.success);
  auto argv = last_run("mongodump")["argv"];
  EXPECT_EQ(argv[0], "--uri");
  for (const auto& a : argv) EXPECT_NE(a, "--config");
  EXPECT_FALSE(last_run("mongosh")["argv"].dump().find("--password") != std::string::npos);
  EXPECT_TRUE(credential_files().empty());
}

TEST_F(MongoStandin, FolderBackupWithSelectionSizesAndProgress) {
  expect_password(password);
  auto c = archive_config("dump");
  c.mongodb = br::MongodbBackupOptions{};
  c.mongodb->format = br::MongodbBackupFormat::Directory;
  c.mongodb->parallel_collections = 2;
  c.compression = br::BackupCompression::Gzip;
  c.scope = br::BackupScope::SelectedCollections;
  c.selected_items = {"orders", "users", "odd \"name\" x.y"};
  std::vector<br::BackupProgress> seen;
  const std::string url = "mongodb://alice:" + br::percent_encode_component(password) + "@localhost/shop";
  auto r = backup(c, url, &seen);
  ASSERT_TRUE(r.success);

  // The shell got the password on its standard input and the names as JSON strings.
  auto sh = last_run("mongosh");
  EXPECT_EQ(sh["stdin"], password + "\n");
  ASSERT_EQ(sh["argv"].size(), 5u);
  EXPECT_EQ(sh["argv"][0], "mongodb://alice@localhost/shop");
  EXPECT_EQ(sh["argv"][1], "--password");
  EXPECT_EQ(sh["argv"][4].get<std::string>().rfind(R"(["orders","users","odd \"name\" x.y"].forEach()", 0), 0u);

  auto argv = last_run("mongodump")["argv"];
  std::vector<std::string> tail(argv.begin() + 4, argv.end());
  EXPECT_EQ(argv[4], "--out");
  EXPECT_EQ(std::vector<std::string>(tail.begin() + 2, tail.end()),
            (std::vector<std::string>{"--numParallelCollections=2", "--gzip", "--collection", "orders", "--collection",
                                      "users", "--collection", "odd \"name\" x.y"}));
  EXPECT_TRUE(fs::exists(out / "dump/shop/orders.bson.gz"));
  EXPECT_EQ(r.file_size, path_size(out / "dump"));
  EXPECT_GT(*r.file_size, 0u);

  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().current_object, "Starting mongodump...");
  EXPECT_EQ(seen.front().objects_total, 3u);
  std::uint32_t last_done = 0;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_LE(seen[i].percent, 99.0f);
    bool marker = seen[i].current_object->find("done dumping") != std::string::npos;
    EXPECT_EQ(*seen[i].objects_completed, last_done + (marker ? 1 : 0)) << *seen[i].current_object;
    last_done = *seen[i].objects_completed;
  }
  EXPECT_EQ(last_done, 3u);
  EXPECT_GT(seen[seen.size() - 2].percent, 90.0f);  // every sized collection was counted
  EXPECT_EQ(seen.back().percent, 100.0f);
  EXPECT_EQ(seen.back().status, br::BackupProgressStatus::Success);
}

// An archive or a dump folder the program did not write there stays
// unless the run was told it may be replaced; mongodump never runs.
TEST_F(MongoStandin, ForeignOutputIsKeptUnlessConfirmed) {
  write_file(out / "thesis.archive", "my thesis");
  write_file(out / "dump/shop/orders.bson", "their dump");
  auto archive = archive_config("thesis.archive");
  auto folder = archive_config("dump");
  folder.mongodb = br::MongodbBackupOptions{};
  folder.mongodb->format = br::MongodbBackupFormat::Directory;
  for (auto* c : {&archive, &folder}) {
    try {
      backup(*c, "mongodb://localhost/shop");
      ADD_FAILURE() << "replaced " << c->output_path;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_001");
      EXPECT_NE(e.message().find("already exists"), std::string::npos) << e.message();
    }
  }
  EXPECT_TRUE(last_run("mongodump").is_null());
  EXPECT_EQ(testing::read_file(out / "thesis.archive"), "my thesis");
  EXPECT_EQ(testing::read_file(out / "dump/shop/orders.bson"), "their dump");
  for (auto* c : {&archive, &folder}) {
    c->overwrite = true;
    EXPECT_TRUE(backup(*c, "mongodb://localhost/shop").success);
  }
  EXPECT_NE(testing::read_file(out / "thesis.archive"), "my thesis");
}

TEST_F(MongoStandin, FailuresLeaveNoCredentialsFileAndNoBackup) {
  const std::string url = "mongodb://alice:pw@localhost/shop";
  write_file(out / "kept.archive", "an earlier backup");
  {
    control("mongodump.exit", "3");
    try {
      auto confirmed = archive_config("kept.archive");
      confirmed.overwrite = true;  // the user said it may be replaced
      backup(confirmed, url);
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_001");
      EXPECT_EQ(e.message().rfind("mongodump failed (exit code 3): ", 0), 0u) << e.message();
    }
    EXPECT_TRUE(credential_files().empty());
    fs::remove(state / "mongodump.exit");
  }
  {
    auto c = archive_config();
    c.scope = br::BackupScope::SelectedCollections;
    try {
      backup(c, url);
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_001");
      EXPECT_EQ(e.message(), "No tables/collections selected for a 'Selected' backup scope.");
    }
    EXPECT_TRUE(credential_files().empty());
  }
  {
    auto c = archive_config();
    c.selected_items = {"--out=/tmp/elsewhere"};
    EXPECT_THROW(backup(c, url), AppError);
    EXPECT_TRUE(credential_files().empty());
  }
  // Only the earlier backup is there, untouched.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(out / "kept.archive"), "an earlier backup");
}

// Every process's command line, NUL separators turned into blanks.
std::vector<std::string> all_command_lines() {
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = read_file(e.path() / "cmdline");
    for (auto& ch : text) if (ch == '\0') ch = ' ';
    lines.push_back(text);
  }
  return lines;
}

TEST_F(MongoStandin, PasswordInNoCommandLineWhileRunningAndCancelRemovesTheFile) {
  expect_password(password);
  control("mongodump.sleep", "60");
  auto cancel = testing::new_flag();
  std::optional<AppError> error;
  std::thread run([&] {
    try {
      backup(archive_config(), "mongodb://alice:" + br::percent_encode_component(password) + "@localhost/shop",
             nullptr, cancel);
    } catch (const AppError& e) {
      error = e;
    }
  });
  for (int i = 0; i < 600 && !fs::exists(state / "mongodump.pid"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(state / "mongodump.pid"));
  const std::string pid = read_file(state / "mongodump.pid");
  auto files = credential_files();
  ASSERT_EQ(files.size(), 1u);
  bool saw_tool = false;  // the search does see the running tool
  for (const auto& line : all_command_lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    saw_tool = saw_tool || line.find("--config " + tmp / files[0]) != std::string::npos;
  }
  EXPECT_TRUE(saw_tool);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  cancel->store(true);
  run.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "BACKUP_005");
  EXPECT_TRUE(credential_files().empty());
  EXPECT_FALSE(fs::exists("/proc/" + pid));
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(MongoStandin, RestoreIntoAnotherDatabaseRenamesTheNamespaces) {
  expect_password(password);
  const std::string url = "mongodb://alice:" + br::percent_encode_component(password) + "@localhost/?authSource=admin";
  auto c = archive_config("shop.archive.gz");
  c.compression = br::BackupCompression::Gzip;
  ASSERT_TRUE(backup(c, "mongodb://alice:" + br::percent_encode_component(password) + "@localhost/shop").success);

  br::RestoreConfig rc;
  rc.input_path = out / "shop.archive.gz";
  rc.database = "shop_copy";
  MongodbBackupClient engine(tools);
  std::string restore_url = run_task(engine.restore_connection_url(rc, url));
  EXPECT_EQ(restore_url, url);
  ASSERT_TRUE(rc.mongodb);
  EXPECT_EQ(rc.mongodb->ns_from, "shop.*");
  EXPECT_EQ(rc.mongodb->ns_to, "shop_copy.*");

  std::vector<br::BackupProgress> seen;
  auto r = restore(rc, restore_url, &seen);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.warning, "Restore is not transactional: on failure the target database may be left partially modified.");
  auto argv = last_run("mongorestore")["argv"];
  std::vector<std::string> tail(argv.begin() + 4, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--archive=" + rc.input_path, "--gzip", "--nsFrom", "shop.*", "--nsTo",
                                            "shop_copy.*"}));
  EXPECT_EQ(last_run("mongorestore")["config"], json({{"password", password}}));
  EXPECT_TRUE(credential_files().empty());

  auto dbs = load_json_file(state / "dbs.json");
  EXPECT_EQ(dbs["shop_copy"], dbs["shop"]);
  EXPECT_EQ(dbs["shop_copy"]["orders"][0]["note"], "first line\nsecond line");

  // One record a line; only "finished restoring" lines count.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().current_object, "Starting mongorestore...");
  std::uint32_t counted = 0;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    if (seen[i].current_object->find("finished restoring") != std::string::npos) ++counted;
    EXPECT_EQ(seen[i].objects_completed, counted);
  }
  EXPECT_EQ(counted, 3u);
  EXPECT_EQ(seen.back().percent, 100.0f);
}

TEST_F(MongoStandin, RestoreTargetTable) {
  write_file(out / "short.archive", std::string("\x6d\xe2\x99\x81\x05\x00\x00\x00", 8));
  ASSERT_TRUE(backup(archive_config(), "mongodb://localhost/shop").success);
  struct Case {
    const char* url;
    const char* input;
    O target;
    O ns_from, ns_to;
    const char* answer;
  } cases[] = {
      {"mongodb://h/", "shop.archive", "shop_copy", "shop.*", "shop_copy.*", "mongodb://h/"},
      {"mongodb://h", "shop.archive", "shop", std::nullopt, std::nullopt, "mongodb://h/"},
      {"mongodb://h/", "short.archive", "shop_copy", std::nullopt, std::nullopt, "mongodb://h/"},
      // The URL's database is the source when it names one.
      {"mongodb://u@h/crm?tls=true", "shop.archive", "crm2", "crm.*", "crm2.*", "mongodb://u@h/?tls=true"},
      {"mongodb://h/shop", "shop.archive", std::nullopt, std::nullopt, std::nullopt, "mongodb://h/"},
  };
  MongodbBackupClient engine(tools);
  for (const auto& c : cases) {
    br::RestoreConfig rc;
    rc.input_path = out / c.input;
    rc.database = c.target;
    EXPECT_EQ(run_task(engine.restore_connection_url(rc, c.url)), c.answer) << c.url;
    EXPECT_EQ(rc.mongodb ? rc.mongodb->ns_from : O(), c.ns_from) << c.url;
    EXPECT_EQ(rc.mongodb ? rc.mongodb->ns_to : O(), c.ns_to) << c.url;
  }
  // Options already chosen keep their other values.
  br::RestoreConfig rc;
  rc.input_path = out / "shop.archive";
  rc.database = "x";
  rc.mongodb = br::MongoRestoreOptions{true, true, "old.*", "older.*"};
  run_task(engine.restore_connection_url(rc, "mongodb://h/"));
  EXPECT_TRUE(rc.mongodb->drop_collections && rc.mongodb->bypass_validation);
  EXPECT_EQ(rc.mongodb->ns_from, "shop.*");
}

TEST_F(MongoStandin, RestoreFromAFolderFindsGzipTwoLevelsDownAndItsDatabase) {
  auto c = archive_config("dump");
  c.mongodb = br::MongodbBackupOptions{};
  c.mongodb->format = br::MongodbBackupFormat::Directory;
  c.compression = br::BackupCompression::Gzip;
  ASSERT_TRUE(backup(c, "mongodb://localhost/shop").success);
  // A link cycle inside the folder must not make the search endless.
  fs::create_directory_symlink(out / "dump", out / "dump/shop/loop");

  br::RestoreConfig rc;
  rc.input_path = out / "dump";
  rc.database = "shop_restored";
  rc.mongodb = br::MongoRestoreOptions{};
  rc.mongodb->drop_collections = true;
  MongodbBackupClient engine(tools);
  // The address first: it adds the renaming to the configuration that the restore is then given.
  const auto restore_url = run_task(engine.restore_connection_url(rc, "mongodb://localhost"));
  auto r = restore(rc, restore_url);
  EXPECT_TRUE(r.success);
  auto argv = last_run("mongorestore")["argv"];
  std::vector<std::string> tail(argv.begin() + 2, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--dir", rc.input_path, "--gzip", "--drop", "--nsFrom", "shop.*", "--nsTo",
                                            "shop_restored.*"}));
  auto dbs = load_json_file(state / "dbs.json");
  EXPECT_EQ(dbs["shop_restored"], dbs["shop"]);

  // A folder of two databases cannot be renamed: the result says where it went.
  fs::create_directories(out / "dump/other");
  write_file(out / "dump/other/things.bson.gz", gzip_bytes(""));
  br::RestoreConfig two;
  two.input_path = out / "dump";
  two.database = "elsewhere";
  auto url = run_task(engine.restore_connection_url(two, "mongodb://localhost/"));
  EXPECT_FALSE(two.mongodb);
  auto r2 = restore(two, url);
  EXPECT_NE(r2.warning->find("restored under the names it holds, not into 'elsewhere'"), std::string::npos);
}

TEST_F(MongoStandin, RestoreFailureIsBackup002AndRemovesTheFile) {
  ASSERT_TRUE(backup(archive_config(), "mongodb://localhost/shop").success);
  control("mongorestore.exit", "4");
  br::RestoreConfig rc;
  rc.input_path = out / "shop.archive";
  try {
    restore(rc, "mongodb://alice:pw@localhost/");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_002");
    EXPECT_EQ(e.message().rfind("mongorestore failed (exit code 4): ", 0), 0u) << e.message();
  }
  EXPECT_EQ(last_run("mongorestore")["config"], json({{"password", "pw"}}));
  EXPECT_TRUE(credential_files().empty());
}

TEST_F(MongoStandin, ListingReadsThePasswordFromStandardInput) {
  expect_password(password);
  MongodbBackupClient engine(tools);
  auto names = run_task(engine.list_backup_databases("mongodb://alice:" + br::percent_encode_component(password) + "@localhost/"));
  EXPECT_EQ(names, (std::vector<std::string>{"other", "shop"}));
  auto sh = last_run("mongosh");
  EXPECT_EQ(sh["stdin"], password + "\n");
  EXPECT_EQ(sh["argv"][0], "mongodb://alice@localhost/");
  EXPECT_TRUE(credential_files().empty());

  try {
    run_task(engine.list_backup_databases("mongodb://alice:wrong@localhost/"));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_001");
    EXPECT_EQ(e.message().rfind("mongosh failed: ", 0), 0u) << e.message();
  }
  try {
    run_task(engine.list_backup_databases("mongodb://h/?tlsCertificateKeyFilePassword="));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_003");
  }
}

TEST_F(MongoStandin, ListingFallsBackToTheLegacyShellOrFailsBeforeReadingTheUri) {
  tools->set_use_which(false);
  MongodbBackupClient engine(tools);
  try {
    run_task(engine.list_backup_databases("postgresql://not-mongo"));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_003");
    EXPECT_EQ(e.message(), "mongosh or mongo shell not found. Install mongosh to list databases.");
  }
  fs::create_symlink(std::string(KORVANEST_STANDINS_DIR) + "/mongotool.py", app / "mongo");
  tools->set_custom_path("mongodb", "mongo", app / "mongo");
  EXPECT_EQ(run_task(engine.list_backup_databases("mongodb://localhost/")), (std::vector<std::string>{"other", "shop"}));
  EXPECT_EQ(runs().back()["tool"], "mongo");
}

TEST_F(MongoStandin, ToolStatusLooksUpMongodump) {
  MongodbBackupClient engine(tools);
  auto found = run_task(engine.tool_status(std::nullopt));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, "found");
  EXPECT_EQ(found->tool_name, "mongodump");
  EXPECT_EQ(found->version, "100.10.0");
  tools->set_use_which(false);
  tools->clear_cache();
  auto missing = run_task(engine.tool_status(std::nullopt));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, "not_found");
  EXPECT_EQ(missing->required_tools, (std::vector<std::string>{"mongodump", "mongorestore"}));
}

// The stand-ins are only worth what they refuse.
TEST_F(MongoStandin, StandinsRefuseWhatTheRealToolsWouldNotBeGiven) {
  expect_password("pw");
  write_file(tmp / "open.yaml", "password: 'pw'\n");
  ::chmod((tmp / "open.yaml").c_str(), 0644);
  write_file(tmp / "odd.yaml", "password: \"pw\"\n");
  ::chmod((tmp / "odd.yaml").c_str(), 0600);
  const std::string dir = KORVANEST_STANDINS_DIR;
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"mongodump", {"--uri", "mongodb://h/shop", "--archive=" + out / "a", "--bogus"}, 2},
      {"mongodump", {"--uri", "mongodb://u:pw@h/shop", "--archive=" + out / "a"}, 1},
      {"mongodump", {"--uri", "mongodb://h/shop", "--password", "pw", "--archive=" + out / "a"}, 1},
      {"mongodump", {"--config", tmp / "open.yaml", "--uri", "mongodb://h/shop", "--archive=" + out / "a"}, 1},
      {"mongodump", {"--config", tmp / "odd.yaml", "--uri", "mongodb://h/shop", "--archive=" + out / "a"}, 1},
      {"mongodump", {"--uri", "mongodb://h/shop", "--archive=" + out / "a"}, 1},  // no password: refused login
      {"mongorestore", {"--uri", "mongodb://h/", "--nsFrom", "a.*", "--archive=" + out / "a"}, 1},
      {"mongosh", {"mongodb://h/", "--password", "pw", "--quiet", "--eval", "1"}, 1},
      {"mongosh", {"mongodb://h/", "--frobnicate"}, 2},
  };
  for (const auto& c : cases) {
    ToolRunRequest req;
    req.program = dir + "/" + c.tool;
    req.arguments = c.args;
    EXPECT_EQ(run_tool_process_blocking(req).exit_code, c.code) << c.tool << " " << c.args.back();
  }
}

std::string le32(std::uint32_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                     static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
}

TEST_F(MongoStandin, ArchiveDatabaseFromPymongoArchivesAndDamagedOnes) {
  ASSERT_TRUE(backup(archive_config("plain.archive"), "mongodb://localhost/shop").success);
  auto gz = archive_config("z.archive");
  gz.compression = br::BackupCompression::Gzip;
  ASSERT_TRUE(backup(gz, "mongodb://localhost/other").success);
  EXPECT_EQ(read_archive_database(out / "plain.archive"), "shop");
  EXPECT_EQ(read_archive_database(out / "z.archive"), "other");

  const std::string magic("\x6d\xe2\x99\x81", 4);
  const std::string header = le32(5) + std::string(1, '\0');  // an empty BSON document
  const std::string db = std::string("\x02" "db\0", 4);
  std::string past_end = magic + le32(8000) + std::string(7996, 'p') + db + le32(400) + "shop";
  struct Case {
    const char* what;
    std::string bytes;
    O name;
  } cases[] = {
      {"well formed", magic + header + db + le32(5) + "shop" + std::string(1, '\0'), "shop"},
      {"eight bytes", magic + le32(0), std::nullopt},
      {"header length overflows", magic + le32(0xFFFFFFFFu) + db + le32(5) + "shop", std::nullopt},
      {"string length 0", magic + header + db + le32(0) + "shop", std::nullopt},
      {"name runs past the bytes", magic + header + db + le32(50) + "shop", std::nullopt},
      {"name past the 8192 read", past_end + std::string(1000, 'q'), std::nullopt},
      {"empty name", magic + header + db + le32(1) + std::string(1, '\0'), std::nullopt},
      {"not UTF-8", magic + header + db + le32(3) + "\xff\xfe" + std::string(1, '\0'), std::nullopt},
      {"no db element", magic + header + std::string(40, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(out / "case", c.bytes);
    EXPECT_EQ(read_archive_database(out / "case"), c.name) << c.what;
    write_file(out / "case.gz", gzip_bytes(c.bytes));
    EXPECT_EQ(read_archive_database(out / "case.gz"), c.name) << c.what << " (gzip)";
  }
  EXPECT_EQ(read_archive_database(out / "missing"), std::nullopt);
}

TEST(MongoFiles, GzipSearchInFoldersDoesNotFollowLinks) {
  ScratchDir d;
  fs::create_directories(d / "a/b");
  fs::create_directory_symlink(d.path(), d / "a/b/up");   // a cycle
  fs::create_directory_symlink(d / "a", d / "a/b/side");  // and another
  EXPECT_FALSE(folder_has_gz_file(d.path()));
  ScratchDir g;
  write_file(g / "x/y/orders.bson.gz", "z");
  EXPECT_TRUE(folder_has_gz_file(g.path()));
  // A gz file reached only through a link is not searched for.
  fs::create_directory_symlink(g.path(), d / "a/b/elsewhere");
  EXPECT_FALSE(folder_has_gz_file(d.path()));
  EXPECT_FALSE(folder_has_gz_file(d / "missing"));
}

TEST(MongoArgs, UrlDatabaseAndRestoreArgumentRules) {
  struct Case {
    const char* url;
    O db;
  } cases[] = {{"mongodb://h/shop", "shop"},   {"mongodb://u:p@h1,h2/shop?x=1", "shop"}, {"mongodb://h", std::nullopt},
               {"mongodb://h/?x=/y", std::nullopt}, {"mongodb://u:a/b@h/crm", "crm"},  {"h/shop", std::nullopt},
               {"mongodb://h;Database=inv;x=1", "inv"}, {"mongodb://h;x=1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(mongo_url_database(c.url), c.db) << c.url;

  ScratchDir d;
  write_file(d / "plain.archive", "not gzip");
  br::RestoreConfig rc;
  rc.input_path = d / "plain.archive";
  rc.mongodb = br::MongoRestoreOptions{};
  rc.mongodb->ns_from = "a.*";  // without nsTo: neither is passed
  MongoUriParts uri{"mongodb://h/", std::nullopt, std::nullopt};
  EXPECT_EQ(mongorestore_args(rc, uri, std::nullopt),
            (std::vector<std::string>{"--uri", "mongodb://h/", "--archive=" + rc.input_path}));
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
