// The CockroachDB and SQL Server engines through the Docker operations and
// the stand-in docker client (tests/standins/docker): the argument vectors
// they give docker, and what is left in the container and on this machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "../../unit/backup/standin_env.hpp"
#include "providers/backup_restore/clients/cockroachdb.hpp"
#include "providers/backup_restore/clients/mssql.hpp"
#include "tds_standin.hpp"

namespace korvanest::testing {
namespace {

namespace br = domain::backup_restore;
namespace fs = std::filesystem;
using nlohmann::json;
using providers::backup_restore::docker_container_access;

std::vector<json> docker_calls(const std::string& state) {
  std::vector<json> out;
  for (const auto& line : docker_log(state)) out.push_back(json::parse(line));
  return out;
}

template <class Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST(DockerPath, CockroachCollectionPulledThroughDocker) {
  ScratchDir dir;
  const std::string state = dir / "docker";
  const std::string extern_folder = state + "/containers/korvanest-cockroach/cockroach/cockroach-data/extern";
  fs::create_directories(extern_folder);
  StandinPath path(state);

  // The PostgreSQL-protocol stand-in writes the collection where the
  // container's node storage lies.
  write_file(dir / "script.json", json{{"user", "app"}, {"password", "pw"}, {"backup_folder", extern_folder}}.dump());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/usr/bin/python3", "python3", KORVANEST_CRDB_STANDIN, (dir / "script.json").c_str(), (dir / "log").c_str(),
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) line += c;
  ::close(out[0]);
  const int port = std::stoi(line.substr(5));
  write_file(state + "/ps.txt", "other\t0.0.0.0:5432->5432/tcp\nkorvanest-cockroach\t0.0.0.0:" + std::to_string(port) +
                                    "->26257/tcp, [::]:" + std::to_string(port) + "->26257/tcp\n");

  providers::backup_restore::JobTiming fast;
  fast.poll_interval = std::chrono::milliseconds(20);
  providers::backup_restore::CockroachdbBackupClient engine(docker_container_access(), fast);
  br::BackupConfig c;
  c.database = "shop";
  c.output_path = dir / "pulled";
  c.cockroachdb = br::CockroachdbBackupOptions{true, std::nullopt, std::nullopt};
  const std::string url = "postgresql://app:pw@localhost:" + std::to_string(port) + "/shop?sslmode=disable";
  auto r = run_task(engine.backup_database(c, url, {}, nullptr, new_flag()));
  EXPECT_EQ(r.output_path, c.output_path);
  EXPECT_FALSE(r.warning) << *r.warning;
  EXPECT_EQ(r.file_size, 18u);
  const auto calls = docker_calls(state);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], json({"ps", "--format", "{{.Names}}\t{{.Ports}}"}));
  EXPECT_EQ(calls[1][0], "cp");
  EXPECT_EQ(calls[1][1].get<std::string>().rfind("korvanest-cockroach:/cockroach/cockroach-data/extern/korvanest-backup-", 0), 0u);
  EXPECT_TRUE(std::regex_match(calls[1][2].get<std::string>(), std::regex(".*/korvanest-stage-[0-9a-f-]{36}")));

  // A failed job removes the collection it made, inside the container.
  write_file(dir / "script.json",
             json{{"user", "app"}, {"password", "pw"}, {"backup_folder", extern_folder},
                  {"show_job", {{{"status", "failed"}, {"error", "node lost"}}}}}
                 .dump());
  c.output_path = dir / "second";
  EXPECT_EQ(error_of([&] { run_task(engine.backup_database(c, url, {}, nullptr, new_flag())); }),
            "BACKUP_001 CockroachDB job 42 failed: node lost");
  const auto after = docker_calls(state);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3][0], "exec");
  EXPECT_EQ(after[3][3], "korvanest-cockroach");
  EXPECT_EQ(after[3][4], "rm");
  EXPECT_EQ(after[3][5], "-rf");
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(extern_folder)) left += e.is_directory();
  EXPECT_EQ(left, 1u);  // the first backup's collection only
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST(DockerPath, MssqlBakMovedInAndOutAndRemoved) {
  ScratchDir dir;
  const std::string state = dir / "docker";
  const std::string root = state + "/containers/korvanest-mssql";
  fs::create_directories(root + "/tmp");
  StandinPath path(state);
  auto script = std::make_shared<tds::BackupScript>(tds::demo_backup_script());
  script->on_backup = [root](const std::string& p) { write_file(root + p, "bak written in the container"); };
  tds::Options options;
  options.handler = [script](const tds::Request& r) { return tds::backup_reply(*script, r); };
  tds::Standin standin(options);
  standin.start();
  write_file(state + "/ps.txt", "korvanest-mssql\t0.0.0.0:" + std::to_string(standin.port()) + "->1433/tcp\n");
  const std::string url = "sqlserver://sa:Stand-in%231@localhost:" + std::to_string(standin.port()) +
                          ";database=shop?encrypt=off&trustServerCertificate=true";
  providers::backup_restore::MssqlBackupClient engine(docker_container_access());

  br::BackupConfig b;
  b.database = "shop";
  b.output_path = dir / "shop.bak";
  auto r = run_task(engine.backup_database(b, url, {}, nullptr, new_flag()));
  EXPECT_EQ(r.output_path, b.output_path);
  EXPECT_EQ(read_file(b.output_path), "bak written in the container");

  br::RestoreConfig rc;
  rc.database = "shop_copy";
  rc.input_path = b.output_path;
  r = run_task(engine.restore_database(rc, url, {}, nullptr, new_flag()));
  EXPECT_TRUE(r.success);

  const auto calls = docker_calls(state);
  ASSERT_EQ(calls.size(), 7u);  // ps, cp out, rm; ps, cp in, chmod, rm
  EXPECT_EQ(calls[1][0], "cp");
  EXPECT_EQ(calls[2], json({"exec", "-u", "0", "korvanest-mssql", "rm", "-f", calls[1][1].get<std::string>().substr(16)}));
  EXPECT_EQ(calls[4][0], "cp");
  EXPECT_EQ(calls[4][1], b.output_path);
  const std::string in_container = calls[4][2].get<std::string>().substr(16);
  EXPECT_TRUE(std::regex_match(in_container, std::regex("/tmp/korvanest-restore-[0-9a-f-]{36}\\.bak")));
  EXPECT_EQ(calls[5], json({"exec", "-u", "0", "korvanest-mssql", "chmod", "644", in_container}));
  EXPECT_EQ(calls[6], json({"exec", "-u", "0", "korvanest-mssql", "rm", "-f", in_container}));
  EXPECT_TRUE(fs::is_empty(root + "/tmp"));
  standin.stop();
}

}  // namespace
}  // namespace korvanest::testing
