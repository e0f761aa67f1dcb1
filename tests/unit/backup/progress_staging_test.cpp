#include <gtest/gtest.h>

#include "backup_test_support.hpp"
#include "providers/backup_restore/utils/output_staging.hpp"
#include "providers/backup_restore/utils/progress.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using testing::ScratchDir;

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

TEST_F(StagingTest, FailedRunLeavesTheEarlierBackupAndNoPartial) {
  const std::string out = dir_ / "db.dump";
  testing::write_file(out, "earlier backup");
  {
    StagedOutput staged(out, false);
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
    StagedOutput staged(file, false);
    testing::write_file(staged.path(), "new");
    staged.commit();
  }
  EXPECT_EQ(testing::read_file(file), "new");

  const std::string folder = dir_ / "dir.backup";
  testing::write_file(folder + "/old.dat", "old");
  {
    StagedOutput staged(folder, true);
    testing::write_file(staged.path() + "/toc.dat", "toc");
    staged.commit();
  }
  EXPECT_EQ(testing::read_file(folder + "/toc.dat"), "toc");
  EXPECT_FALSE(std::filesystem::exists(folder + "/old.dat"));
  EXPECT_TRUE(partials().empty());
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".old-"), std::string::npos);
  }
}

TEST_F(StagingTest, UnwritableFolderIsBackup001) {
  try {
    StagedOutput staged(dir_ / "missing/dir/db.dump", false);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_001");
  }
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
