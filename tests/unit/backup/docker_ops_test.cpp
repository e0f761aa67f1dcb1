#include "providers/backup_restore/docker_ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "backup_test_support.hpp"
#include "standin_env.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using testing::docker_log;
using testing::read_file;
using testing::ScratchDir;
using testing::StandinPath;
using testing::write_file;

TEST(DockerOps, LocalHostIsAnExactTextNotAResolvedName) {
  for (const char* h : {"localhost", "127.0.0.1", "::1", "0.0.0.0", ""}) EXPECT_TRUE(is_local_host(h)) << h;
  for (const char* h : {"LOCALHOST", "[::1]", "127.0.0.2", "db.example.com", "10.0.0.7", " localhost"}) {
    EXPECT_FALSE(is_local_host(h)) << h;
  }
}

TEST(DockerOps, ContainerNamesAreOnlyDockersOwnShape) {
  for (const char* n : {"mssql", "a", "crdb_1", "my.db-2", "0abc"}) EXPECT_TRUE(is_valid_container_name(n)) << n;
  for (const char* n : {"", "-it", "_x", ".x", "a;rm -rf /", "a b", "a/b", "a:b", "$(id)", "x\n"}) {
    EXPECT_FALSE(is_valid_container_name(n)) << n;
  }
}

TEST(DockerOps, ListingLinesPickTheOneContainerPublishingThePort) {
  struct Case {
    const char* listing;
    std::optional<std::string> found;
  } cases[] = {
      {"mssql\t0.0.0.0:1433->1433/tcp, [::]:1433->1433/tcp\n", "mssql"},
      {"other\t0.0.0.0:14330->1433/tcp\n", std::nullopt},
      {"swapped\t0.0.0.0:1433->14330/tcp\n", "swapped"},
      {"a\t0.0.0.0:1433->1433/tcp\nb\t127.0.0.1:1433->1433/tcp\n", std::nullopt},
      {"a\t0.0.0.0:1433->1433/tcp\na\t[::]:1433->1433/tcp\n", "a"},
      {"  padded  \t0.0.0.0:1433->1433/tcp", "padded"},
      {"notab 0.0.0.0:1433->1433/tcp\nnoports\t\nok\t:1433->1/tcp\n", "ok"},
      {"bad;name\t0.0.0.0:1433->1433/tcp\n", std::nullopt},
      {"-rm\t0.0.0.0:1433->1433/tcp\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(container_publishing_port(c.listing, 1433), c.found) << c.listing;
}

class DockerStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(state.path() + "/containers/mssql/var/opt/mssql/backup");
  }
  void listing(const std::string& text) { write_file(state / "ps.txt", text); }
  std::vector<std::string> log() const { return docker_log(state.path()); }

  ScratchDir state;
  StandinPath path{state.path()};
};

TEST_F(DockerStandin, FindsByPublishedPortThroughDockerPs) {
  listing("mssql\t0.0.0.0:1433->1433/tcp\ncrdb\t0.0.0.0:26257->26257/tcp\n");
  EXPECT_EQ(docker_find_container_by_port(std::nullopt, false, true, "localhost", 1433), "mssql");
  EXPECT_EQ(docker_find_container_by_port(std::nullopt, false, true, "", 26257), "crdb");
  EXPECT_EQ(docker_find_container_by_port(std::nullopt, false, true, "127.0.0.1", 5432), std::nullopt);
  ASSERT_EQ(log().size(), 3u);
  EXPECT_EQ(log()[0], R"(["ps", "--format", "{{.Names}}\t{{.Ports}}"])");
}

TEST_F(DockerStandin, ExplicitNameRules) {
  listing("mssql\t0.0.0.0:1433->1433/tcp\n");
  // Used only when preferred; blanks around it are trimmed, blanks only fall back.
  EXPECT_EQ(docker_find_container_by_port(std::string("  sql1 "), true, true, "db.example.com", 1433), "sql1");
  EXPECT_EQ(docker_find_container_by_port(std::string("   "), true, true, "localhost", 1433), "mssql");
  EXPECT_EQ(docker_find_container_by_port(std::string("sql1"), false, true, "localhost", 1433), "mssql");
  EXPECT_EQ(docker_find_container_by_port(std::string("sql1"), false, false, "localhost", 1433), std::nullopt);
  // A name that is not Docker's shape is no container, and is not replaced by a guess.
  for (const char* bad : {"x;touch /tmp/pwned", "-v", "--help", "a b"}) {
    EXPECT_EQ(docker_find_container_by_port(std::string(bad), true, true, "localhost", 1433), std::nullopt) << bad;
    EXPECT_FALSE(docker_exec(bad, {"ls", "/"}));
  }
  for (const auto& line : log()) {
    EXPECT_EQ(line.find("pwned"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"-v\""), std::string::npos) << line;
  }
}

TEST_F(DockerStandin, RemoteHostRunsNoDocker) {
  listing("mssql\t0.0.0.0:1433->1433/tcp\n");
  EXPECT_EQ(docker_find_container_by_port(std::nullopt, false, true, "db.example.com", 1433), std::nullopt);
  EXPECT_EQ(docker_find_container_by_port(std::nullopt, true, true, "10.0.0.7", 1433), std::nullopt);
  EXPECT_TRUE(log().empty());
}

TEST_F(DockerStandin, FailingOrHangingListingGivesNoContainer) {
  listing("mssql\t0.0.0.0:1433->1433/tcp\n");
  write_file(state / "ps_exit", "1");
  EXPECT_EQ(docker_find_container_by_port(std::nullopt, false, true, "localhost", 1433), std::nullopt);
  std::filesystem::remove(state / "ps_exit");
  write_file(state / "ps_sleep", "5");
  EXPECT_EQ(docker_find_container_by_port(std::nullopt, false, true, "localhost", 1433), std::nullopt);
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(DockerStandin, CopyInAndOutAndExecInsideTheContainer) {
  write_file(state / "host/shop.bak", std::string("BAK\0\x01\xff", 6));
  docker_cp(state / "host/shop.bak", docker_container_path("mssql", "/var/opt/mssql/backup/shop.bak", ErrorCode::BACKUP_002),
            ErrorCode::BACKUP_002);
  const std::string inside = state / "containers/mssql/var/opt/mssql/backup/shop.bak";
  EXPECT_EQ(read_file(inside), std::string("BAK\0\x01\xff", 6));

  EXPECT_TRUE(docker_exec("mssql", {"chmod", "644", "/var/opt/mssql/backup/shop.bak"}));
  EXPECT_EQ(std::filesystem::status(inside).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  docker_cp("mssql:/var/opt/mssql/backup/shop.bak", state / "host/back.bak", ErrorCode::BACKUP_001);
  EXPECT_EQ(read_file(state / "host/back.bak"), std::string("BAK\0\x01\xff", 6));

  EXPECT_TRUE(docker_remove("mssql", "/var/opt/mssql/backup/shop.bak"));
  EXPECT_FALSE(std::filesystem::exists(inside));
  // rm -f of a missing file still exits 0; an unknown container does not.
  EXPECT_TRUE(docker_remove("mssql", "/var/opt/mssql/backup/shop.bak"));
  EXPECT_FALSE(docker_remove("nosuch", "/x"));
  EXPECT_EQ(log().back(), R"(["exec", "-u", "0", "nosuch", "rm", "-f", "--", "/x"])");
}

TEST_F(DockerStandin, CopyFailuresCarryTheCallersCode) {
  write_file(state / "cp_exit", "1");
  write_file(state / "cp_stderr", "  Error response from daemon: No such container: gone \n\n");
  try {
    docker_cp("gone:/x", state / "x", ErrorCode::BACKUP_001);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_001");
    EXPECT_EQ(e.message(), "`docker cp` failed: Error response from daemon: No such container: gone");
  }
  // An argument docker would read as an option never reaches it.
  EXPECT_THROW(docker_cp("-L", state / "x", ErrorCode::BACKUP_002), AppError);
  EXPECT_THROW(docker_container_path("a;b", "/x", ErrorCode::BACKUP_002), AppError);
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(DockerStandin, DockerMissingFromPathIsAStartFailure) {
  ScratchDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  try {
    docker_cp(state / "a", "mssql:/a", ErrorCode::BACKUP_002);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_002");
    EXPECT_EQ(e.message().rfind("Failed to run `docker cp`: ", 0), 0u) << e.message();
  }
  EXPECT_EQ(docker_find_container_by_port(std::nullopt, false, true, "localhost", 1433), std::nullopt);
  EXPECT_FALSE(docker_exec("mssql", {"ls", "/"}));
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
