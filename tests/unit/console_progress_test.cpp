#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/progress.h"

namespace pelmar::testing {
namespace {

using console::Board;

TEST(Progress, FitCountsWideCharactersAndDropsControls) {
  struct Case {
    std::string text;
    int width;
    std::string shown;
  } cases[] = {
      {"Receiving objects:  45% (450/1000)", 18, "Receiving objects:"},
      {"仓库同步 [a/b]", 6, "仓库同"},   // two columns each
      {"仓库同步", 7, "仓库同"},         // a wide character never half-shown
      {"a\x1b[2Kb\tc", 10, "a[2Kbc"},   // escapes and tabs would move the cursor
      {"ok", 0, ""},
      {"\xff\xfeok", 5, "ok"},           // broken bytes shown as nothing
  };
  for (const auto& c : cases) EXPECT_EQ(console::Fit(c.text, c.width), c.shown) << c.text;
}

TEST(Progress, ClockShowsHoursOnlyWhenThereAreAny) {
  EXPECT_EQ(console::Clock(std::chrono::seconds(0)), "0:00");
  EXPECT_EQ(console::Clock(std::chrono::seconds(245)), "4:05");
  EXPECT_EQ(console::Clock(std::chrono::seconds(3723)), "1:02:03");
}

// The block: one line for the run, one per running task with its job and git's latest line; a
// finished task's line goes and its place is taken by the next task.
TEST(Progress, BlockFollowsTasksJobsAndGitProgress) {
  Board board(3, false);
  size_t a = board.Start("[t/a]");
  size_t b = board.Start("[t/b]");
  board.Job(a, "Git数据同步");
  board.Git(a, "Counting objects: 10% (1/10)\rCounting objects: 100% (10/10), done.\nReceiving obj");
  board.Job(b, "成员迁移");
  auto lines = board.Lines(200);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("迁移进度：已完成 0/3，失败 0，已用时 0:00，预计剩余 --:--", 0), 0u) << lines[0];
  // The partial line after the last line end is not shown until it is complete.
  EXPECT_EQ(lines[1], "  [t/a]  Git数据同步  Counting objects: 100% (10/10), done.");
  EXPECT_EQ(lines[2], "  [t/b]  成员迁移");

  board.Finish(a, true);
  size_t c = board.Start("[t/c]");
  EXPECT_EQ(c, a);  // the slot is taken again
  lines = board.Lines(200);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("迁移进度：已完成 1/3，失败 1，", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "  [t/c]");
}

}  // namespace
}  // namespace pelmar::testing
