#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <vector>

#include "backup_test_support.hpp"
#include "providers/backup_restore/utils/output_staging.hpp"
#include "providers/backup_restore/utils/progress.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using testing::ScratchDir;
namespace br = domain::backup_restore;

TEST(ToolProgress, MarkerLinesCountObjectsAndAddKnownSizes) {
  ProgressTracker t;
  t.marker = "dumping contents of table";
  t.sizes = {{"public.orders", 500}, {"public.items", 1500}};
  t.total_bytes = 2000;
  t.objects_total = 2;
  t.output_path = "/nonexistent";
  t.start = SteadyClock::now();
  auto p = track_tool_progress(t, "pg_dump: dumping contents of table \"public.orders\"");
  EXPECT_EQ(p.objects_completed, 1u);
  EXPECT_FLOAT_EQ(p.percent, 28.5f);
  EXPECT_EQ(p.objects_total, 2u);
  p = track_tool_progress(t, "pg_dump: reading indexes");
  EXPECT_EQ(p.objects_completed, 1u);
  EXPECT_FLOAT_EQ(p.percent, 28.5f);
  EXPECT_EQ(p.current_object, "pg_dump: reading indexes");
  p = track_tool_progress(t, "pg_dump: dumping contents of table \"public.unknown\"");
  EXPECT_EQ(p.objects_completed, 2u);
  EXPECT_FLOAT_EQ(p.percent, 28.5f);
}

TEST(ToolProgress, CountCurveWithoutSizesAndPrefixNames) {
  ProgressTracker t;
  t.marker = "done dumping";
  t.start = SteadyClock::now();
  for (int i = 0; i < 3; ++i) track_tool_progress(t, "done dumping x");
  EXPECT_NEAR(track_tool_progress(t, "other").percent, 46.894, 0.01);
  EXPECT_NEAR(count_curve(1), 22.846, 0.01);
  EXPECT_NEAR(count_curve(10), 74.25, 0.01);

  ProgressTracker m;
  m.rule = NameRule::AfterPrefix;
  m.prefix = "done dumping";
  m.marker = "done dumping";
  m.sizes = {{"users", 10}};
  m.total_bytes = 20;
  track_tool_progress(m, "x done dumping shop.users (3 documents)");
  EXPECT_EQ(m.bytes_done.load(), 10u);
  track_tool_progress(m, "done dumping users (3 documents)");
  EXPECT_EQ(m.bytes_done.load(), 10u);
}

TEST(ToolProgress, FolderOutputsReportTheSumOfTheirFiles) {
  ScratchDir dir;
  testing::write_file(dir / "out/toc.dat", std::string(100, 'a'));
  testing::write_file(dir / "out/3001.dat.gz", std::string(250, 'b'));
  EXPECT_EQ(path_size(dir / "out"), 350u);
  EXPECT_EQ(path_size(dir / "out/toc.dat"), 100u);
  EXPECT_EQ(path_size(dir / "missing"), 0u);
}

TEST(ToolProgress, LineCounterSkipsEmptyLinesButStillReports) {
  LineCounter c;
  std::vector<BackupProgress> sent;
  c.progress = [&](BackupProgress p) { sent.push_back(p); };
  c.objects_total = 4;
  c.start = SteadyClock::now();
  count_line(c, "processing item 1");
  count_line(c, "");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].objects_completed, 1u);
  EXPECT_FLOAT_EQ(sent[1].percent, 25.0f);
}

class StagingTest : public ::testing::Test {
 protected:
  std::vector<std::string> partials() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename().string().find(".partial-") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }
  ScratchDir dir_;
};

const OutputReplacement kConfirmed{OutputReplacement::Kind::Anything, {}};

TEST_F(StagingTest, FailedRunLeavesTheEarlierBackupAndNoPartial) {
  const std::string out = dir_ / "db.dump";
  testing::write_file(out, "earlier backup");
  {
    StagedOutput staged(out, kConfirmed, false);
    EXPECT_EQ(std::filesystem::path(staged.path()).filename().string().rfind(".db.dump.partial-", 0), 0u);
    testing::write_file(staged.path(), "half written");
  }
  EXPECT_EQ(testing::read_file(out), "earlier backup");
  EXPECT_TRUE(partials().empty());
}

TEST_F(StagingTest, CommitReplacesFileAndFolderOutputs) {
  const std::string file = dir_ / "db.dump";
  testing::write_file(file, "earlier");
  {
    StagedOutput staged(file, kConfirmed, false);
    testing::write_file(staged.path(), "new");
    staged.commit();
  }
  EXPECT_EQ(testing::read_file(file), "new");

  const std::string folder = dir_ / "dir.backup";
  testing::write_file(folder + "/toc.dat", "old toc");
  testing::write_file(folder + "/3001.dat.gz", "old data");
  {
    StagedOutput staged(folder, kConfirmed, true, is_pg_dump_folder);
    testing::write_file(staged.path() + "/toc.dat", "toc");
    staged.commit();
  }
  EXPECT_EQ(testing::read_file(folder + "/toc.dat"), "toc");
  EXPECT_FALSE(std::filesystem::exists(folder + "/3001.dat.gz"));
  EXPECT_TRUE(partials().empty());
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".old-"), std::string::npos);
  }
}

// Every file under `root`, relative, with its content ("<dir>" for folders).
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : testing::read_file(e.path());
  }
  return out;
}

// What stands at the output path and what the run may replace decide
// whether a backup replaces it; a refused one leaves every file there as it
// was and no staging behind.
TEST_F(StagingTest, OutputPathIsReplacedOnlyWhenConfirmedOrOursAndOfItsKind) {
  // What the run may replace: what the user confirmed, nothing, the entry
  // now at the path (recorded as ours), or another entry (the one recorded
  // was replaced since).
  enum class May { Confirmed, Nothing, ThisEntry, OtherEntry };
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // under the output path; "" key = the output itself is a file
    bool folder;
    EarlierBackupFolderTest earlier;
    bool replaced;
    const char* message;  // part of the refusal
    May may = May::Confirmed;
  };
  const std::vector<Case> cases = {
      {"file over a file, not confirmed", {{"", "thesis"}}, false, nullptr, false, "already exists", May::Nothing},
      {"file over our earlier backup", {{"", "earlier"}}, false, nullptr, true, "", May::ThisEntry},
      {"file over a file put where ours was", {{"", "thesis"}}, false, nullptr, false, "already exists",
       May::OtherEntry},
      {"pg folder over an earlier dump, not confirmed", {{"toc.dat", "t"}}, true, is_pg_dump_folder, false,
       "already exists", May::Nothing},
      {"pg folder over our earlier dump", {{"toc.dat", "t"}}, true, is_pg_dump_folder, true, "", May::ThisEntry},
      {"pg folder over an empty folder, not confirmed", {}, true, is_pg_dump_folder, true, "", May::Nothing},
      {"file over a user folder", {{"Documents/report.odt", "mine"}, {"notes.txt", "x"}}, false, nullptr, false,
       "is a folder"},
      {"file over an empty folder", {}, false, nullptr, false, "is a folder"},
      {"file over an earlier file", {{"", "earlier"}}, false, nullptr, true, ""},
      {"pg folder over a user folder", {{"report.odt", "mine"}}, true, is_pg_dump_folder, false,
       "not an earlier backup"},
      {"pg folder over toc.dat beside user files", {{"toc.dat", "t"}, {"notes.txt", "mine"}}, true, is_pg_dump_folder,
       false, "not an earlier backup"},
      {"pg folder over toc.dat beside a sub-folder", {{"toc.dat", "t"}, {"photos/a.jpg", "mine"}}, true,
       is_pg_dump_folder, false, "not an earlier backup"},
      {"pg folder over data files without toc.dat", {{"3001.dat", "d"}}, true, is_pg_dump_folder, false,
       "not an earlier backup"},
      {"pg folder over an earlier dump",
       {{"toc.dat", "t"}, {"3001.dat.gz", "d"}, {"3002.dat.zst", "d"}, {"blob_16400.dat", "b"}, {"blobs.toc", "b"}},
       true, is_pg_dump_folder, true, ""},
      {"pg folder over a file", {{"", "a file"}}, true, is_pg_dump_folder, false, "is not a folder"},
      {"folder with no kind over an earlier dump", {{"toc.dat", "t"}}, true, nullptr, false, "not an earlier backup"},
      {"mongo folder over an earlier dump",
       {{"shop/orders.bson", "b"}, {"shop/orders.metadata.json", "m"}, {"prelude.json", "p"}}, true,
       is_mongodump_folder, true, ""},
      {"mongo folder over a database folder holding a user file",
       {{"shop/orders.bson", "b"}, {"shop/notes.txt", "mine"}}, true, is_mongodump_folder, false,
       "not an earlier backup"},
      {"mongo folder over a pg dump", {{"toc.dat", "t"}}, true, is_mongodump_folder, false, "not an earlier backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string out = dir / "out";
    if (c.files.count("")) {
      testing::write_file(out, c.files.at(""));
    } else {
      std::filesystem::create_directories(out);
      for (const auto& [name, content] : c.files) testing::write_file(out + "/" + name, content);
    }
    const auto before = c.files.count("") ? std::map<std::string, std::string>{} : tree(out);
    struct stat st {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    const br::OutputIdentity entry{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    OutputReplacement may;
    if (c.may == May::Confirmed) may = kConfirmed;
    if (c.may == May::ThisEntry) may = {OutputReplacement::Kind::Entry, entry};
    if (c.may == May::OtherEntry) may = {OutputReplacement::Kind::Entry, {entry.device, entry.inode + 1}};
    try {
      StagedOutput staged(out, may, c.folder, c.earlier);
      if (c.folder) testing::write_file(staged.path() + "/toc.dat", "new");
      else testing::write_file(staged.path(), "new");
      staged.commit();
      EXPECT_TRUE(c.replaced) << "replaced a path it should have refused";
      EXPECT_EQ(testing::read_file(c.folder ? out + "/toc.dat" : out), "new");
      if (c.folder) EXPECT_EQ(tree(out).size(), 1u);
    } catch (const AppError& e) {
      EXPECT_FALSE(c.replaced) << e.message();
      EXPECT_EQ(e.code(), "BACKUP_001");
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(out), std::string::npos) << e.message();
      if (c.files.count("")) EXPECT_EQ(testing::read_file(out), c.files.at(""));
      else EXPECT_EQ(tree(out), before);
    }
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"out"});
  }
}

// A link at the output path is neither followed into a folder nor replaced.
TEST_F(StagingTest, LinksAtTheOutputPathAreRefused) {
  const std::string target = dir_ / "Documents";
  testing::write_file(target + "/report.odt", "mine");
  const std::string link = dir_ / "link";
  std::filesystem::create_directory_symlink(target, link);
  for (bool folder : {false, true}) {
    EXPECT_THROW(StagedOutput(link, kConfirmed, folder, is_pg_dump_folder), AppError);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::read_file(target + "/report.odt"), "mine");
  EXPECT_TRUE(partials().empty());
}

// Files that appear in the output folder while the tool runs make the move
// refuse too: the staged backup is dropped, the folder kept.
TEST_F(StagingTest, CommitChecksTheOutputAgain) {
  const std::string out = dir_ / "dump";
  std::filesystem::create_directory(out);
  {
    StagedOutput staged(out, kConfirmed, true, is_pg_dump_folder);
    testing::write_file(staged.path() + "/toc.dat", "new");
    testing::write_file(out + "/later.txt", "mine");
    EXPECT_THROW(staged.commit(), AppError);
  }
  EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"later.txt", "mine"}}));
  EXPECT_TRUE(partials().empty());
}

// Where nothing stood, a file that appears while the tool runs is never
// replaced by the move.
TEST_F(StagingTest, FileAppearingAtAFreePathIsKept) {
  const std::string out = dir_ / "db.dump";
  {
    StagedOutput staged(out, {}, false);
    testing::write_file(staged.path(), "new");
    testing::write_file(out, "thesis");
    EXPECT_THROW(staged.commit(), AppError);
  }
  EXPECT_EQ(testing::read_file(out), "thesis");
  EXPECT_TRUE(partials().empty());
}

TEST_F(StagingTest, UnwritableFolderIsBackup001) {
  try {
    StagedOutput staged(dir_ / "missing/dir/db.dump", {}, false);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_001");
  }
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
