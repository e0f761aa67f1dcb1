// The sample database copy.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "services/connections/sample_database.hpp"
#include "store_fixture.hpp"

namespace korvanest::testing {
namespace {

namespace fs = std::filesystem;
using services::connections::ensure_sample_database;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

struct Scratch {
  fs::path dir = make_temp_dir("korvanest-sample");
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A resource directory holding a sample of `size` bytes.
  fs::path resources(std::size_t size) {
    const fs::path root = dir / "app";
    fs::create_directories(root / "resources");
    std::ofstream(root / "resources" / "korvanest-sample.db", std::ios::binary) << std::string(size, 'x');
    return root;
  }
};

using SampleDb = StoreFixture;

TEST_F(SampleDb, FirstCallCopiesTheShippedDatabaseAndLaterCallsKeepTheCopy) {
  json answer = ok("connections_ensure_sample_db");
  const fs::path path = answer.get<std::string>();
  EXPECT_EQ(path, t.dir / "data" / "samples" / "korvanest-sample.db");
  const fs::path shipped = services::connections::default_resource_dir() / "resources" / "korvanest-sample.db";
  ASSERT_TRUE(fs::exists(shipped));
  EXPECT_EQ(read_file(path), read_file(shipped));
  EXPECT_EQ(read_file(path).substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"korvanest-sample.db"});

  std::ofstream(path, std::ios::app) << "changed by the user";
  const auto changed_at = fs::last_write_time(path);
  EXPECT_EQ(ok("connections_ensure_sample_db"), answer);
  EXPECT_EQ(fs::last_write_time(path), changed_at);
  EXPECT_NE(read_file(path).find("changed by the user"), std::string::npos);
}

TEST(SampleDatabase, AnEntryOfThatNameIsKeptWhateverItIs) {
  Scratch s;
  const fs::path data = s.dir / "data";
  fs::create_directories(data / "samples" / "korvanest-sample.db");
  EXPECT_EQ(ensure_sample_database(s.resources(10), data), (data / "samples" / "korvanest-sample.db").string());
  EXPECT_TRUE(fs::is_directory(data / "samples" / "korvanest-sample.db"));
  // With the resource missing, an existing copy still answers.
  EXPECT_NO_THROW(ensure_sample_database(s.dir / "nowhere", data));
}

TEST(SampleDatabase, AMissingResourceFailsAndLeavesNoFile) {
  Scratch s;
  const fs::path data = s.dir / "data";
  try {
    ensure_sample_database(s.dir / "nowhere", data);
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_001");
    EXPECT_EQ(e.message(), "Could not copy sample database: No such file or directory (os error 2)");
  }
  EXPECT_TRUE(fs::is_directory(data / "samples"));
  EXPECT_EQ(entries(data / "samples"), std::vector<std::string>{});
}

// A copy that breaks off half-way (here the file-size limit, as a full disk
// would) leaves neither a partial file nor its temporary behind, so the next
// call copies again instead of keeping a broken sample for good.
TEST(SampleDatabase, ACopyThatFailsHalfWayLeavesNothing) {
  Scratch s;
  const fs::path resources = s.resources(256 * 1024);
  const fs::path data = s.dir / "data";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    ensure_sample_database(resources, data);
  } catch (const AppError& e) {
    message = e.message();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(message, "Could not copy sample database: File too large (os error 27)");
  EXPECT_EQ(entries(data / "samples"), std::vector<std::string>{});

  EXPECT_EQ(ensure_sample_database(resources, data), (data / "samples" / "korvanest-sample.db").string());
  EXPECT_EQ(fs::file_size(data / "samples" / "korvanest-sample.db"), 256u * 1024u);
}

TEST(SampleDatabase, FolderFailuresAreReported) {
  Scratch s;
  std::ofstream(s.dir / "file") << "x";
  try {
    ensure_sample_database(s.resources(1), s.dir / "file");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_001");
    EXPECT_EQ(e.message().rfind("Could not create samples dir: ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace korvanest::testing
