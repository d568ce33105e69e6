#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "migration/order.h"
#include "migration/report.h"
#include "migration/scheduler.h"
#include "server.h"
#include "transfer/process.h"
#include "stop.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using Sizes = std::vector<std::optional<int64_t>>;

TEST(Order, LargestFirstThenUnknownInListOrder) {
  struct Case {
    std::string name;
    Sizes sizes;
    std::vector<size_t> order;
  } cases[] = {
      {"none", {}, {}},
      {"all unknown keep list order", {std::nullopt, std::nullopt, std::nullopt}, {0, 1, 2}},
      {"largest first", {10, 300, 20}, {1, 2, 0}},
      {"equal sizes keep list order", {5, 9, 5, 9}, {1, 3, 0, 2}},
      {"unknown after the known ones, in list order", {std::nullopt, 1, std::nullopt, 0, 7}, {4, 1, 3, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order::LargestFirst(c.sizes), c.order);
  }
}

run::ImportProjectInstance Row(const std::string& source, const std::string& target) { return {source, target, "", 0}; }

// The sizes of an earlier dry run's report, as --report writes it, in both formats; rows are
// matched by source (without its password, as the report shows it) and target.
TEST(Order, SizesFromAnEarlierDryRunsReport) {
  TempDir tmp;
  std::vector<migration::TaskRecord> records(4);
  const char* sources[] = {"https://bot:pw@h/a.git", "-odd", "https://h/c.git", "https://h/d.git"};
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].row = i + 1;
    records[i].source = sources[i];
    records[i].target = "t/" + std::to_string(i);
    records[i].verdict = migration::Verdict::kPass;
  }
  records[0].inventory.repository_size = 100;
  records[0].inventory.lfs_size = 50;
  records[1].inventory.repository_size = 400;  // written as "'-odd" in the CSV
  records[3].inventory.repository_size = 0;
  const std::vector<run::ImportProjectInstance> rows = {
      Row("https://bot:other@h/a.git", "t/0"), Row("-odd", "t/1"), Row("https://h/c.git", "t/2"),
      Row("https://h/d.git", "t/3"), Row("https://h/new.git", "t/4")};
  for (const char* name : {"dry.csv", "dry.JSON"}) {
    SCOPED_TRACE(name);
    const std::string path = tmp.path() + "/" + name;
    ASSERT_FALSE(report::Write(path, records));
    auto known = order::ReadSizes(path);
    ASSERT_TRUE(known) << known.error().text();
    EXPECT_EQ(order::MatchSizes(rows, *known), (Sizes{150, 400, std::nullopt, 0, std::nullopt}));
  }
}

// Sizes as large as a file may claim add up without overflowing.
TEST(Order, HugeSizesSaturate) {
  TempDir tmp;
  const std::string path = tmp.path() + "/huge.json";
  std::ofstream(path) << R"([{"source": "a", "target": "b", "repository_size": 9223372036854775807, "lfs_size": 10}])";
  auto known = order::ReadSizes(path);
  ASSERT_TRUE(known) << known.error().text();
  ASSERT_EQ(known->size(), 1u);
  EXPECT_EQ(known->front().bytes, INT64_MAX);
}

// A file that cannot give sizes is refused in words that say which file and why.
TEST(Order, SizesFileThatCannotBeUsed) {
  TempDir tmp;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(tmp.path() + "/" + name, std::ios::binary) << text;
    return tmp.path() + "/" + name;
  };
  std::vector<migration::TaskRecord> ran(1);
  ran[0].result = migration::Outcome::kSucceeded;  // a real run's report: no sizes in it
  ASSERT_FALSE(report::Write(tmp.path() + "/run.csv", ran));
  ASSERT_FALSE(report::Write(tmp.path() + "/run.json", ran));
  const std::string missing = tmp.path() + "/missing.csv";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "无法读取仓库大小文件 " + missing + "：No such file or directory"},
      {tmp.path(), "仓库大小文件 " + tmp.path() + " 的格式无法识别，仅支持扩展名 .csv 或 .json"},
      {write("sizes.txt", ""), "仓库大小文件 " + tmp.path() + "/sizes.txt 的格式无法识别，仅支持扩展名 .csv 或 .json"},
      {tmp.path() + "/run.csv",
       "仓库大小文件 " + tmp.path() + "/run.csv 不是预检查（--dry-run）的报告：缺少 repository_size 列"},
      {tmp.path() + "/run.json",
       "仓库大小文件 " + tmp.path() + "/run.json 不是预检查（--dry-run）的报告：缺少 repository_size 字段"},
      {write("empty.csv", ""), "仓库大小文件 " + tmp.path() + "/empty.csv 是空文件"},
      {write("bad.csv", "source,target,repository_size\na,b,12\nc,d,1.5\n"),
       "仓库大小文件 " + tmp.path() + "/bad.csv 第 3 行的大小 1.5 不是整数"},
      {write("torn.json", "[{\"source\": \"a\", \"target\": \"b\", \"repository_size\": 1"),
       "仓库大小文件 " + tmp.path() + "/torn.json 无法解析：不是有效的 JSON"},
      {write("object.json", "{}"), "仓库大小文件 " + tmp.path() + "/object.json 无法解析：顶层不是记录列表"},
      {write("negative.json", "[{\"source\": \"a\", \"target\": \"b\", \"repository_size\": -1}]"),
       "仓库大小文件 " + tmp.path() + "/negative.json 第 1 条记录的大小不是整数"},
      {write("anon.json", "[{\"target\": \"b\", \"repository_size\": 1}]"),
       "仓库大小文件 " + tmp.path() + "/anon.json 第 1 条记录缺少 source 或 target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto known = order::ReadSizes(c.path);
    ASSERT_FALSE(known);
    EXPECT_EQ(known.error().text(), c.error);
  }
}

// An HTML report holds no sizes: it is refused by its name, like any other unknown format, before
// its page is read (a page would otherwise be taken for broken JSON).
TEST(Order, HtmlReportIsNoSizesFile) {
  TempDir tmp;
  std::vector<migration::TaskRecord> ran(1);
  const std::string page = tmp.path() + "/dry.HTML";
  ASSERT_FALSE(report::Write(page, ran));
  auto known = order::ReadSizes(page);
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().text(), "仓库大小文件 " + page + " 的格式无法识别，仅支持扩展名 .csv 或 .json");
  auto parsed = order::ParseSizes("x", report::Format::kHtml, "[]");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "仓库大小文件 x 的格式无法识别，仅支持扩展名 .csv 或 .json");
}

// A local repository's last activity: the newest commit a branch or a tag names (a tag's own date
// does not count, nor a commit no ref names), in UTC as GitLab writes the time; empty without one.
TEST(Order, LocalLastActivityIsTheNewestCommitOfBranchesAndTags) {
  TempDir tmp;
  const std::string repo = tmp.path() + "/repo";
  fs::create_directories(repo);
  auto git = [&](std::vector<std::string> args, const std::string& date = "2000-01-01T00:00:00Z") {
    transfer::ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
    spec.argv = {"git", "-c", "init.defaultBranch=main", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = repo;
    spec.env = transfer::CurrentEnvironment();
    for (const char* name : {"GIT_COMMITTER_DATE", "GIT_AUTHOR_DATE"}) transfer::SetEnv(*spec.env, name, date);
    transfer::SetEnv(*spec.env, "GIT_CONFIG_NOSYSTEM", "1");
    transfer::SetEnv(*spec.env, "GIT_CONFIG_GLOBAL", "/dev/null");
    auto ran = transfer::Run(spec);
    ASSERT_TRUE(ran && ran->ok()) << args[0] << ": " << (ran ? ran->err : ran.error().text());
  };
  struct Step {
    std::string name;
    std::vector<std::vector<std::string>> commands;  // each with its date as the last word
    std::string expected;
  } steps[] = {
      {"no repository", {}, ""},
      {"no commit yet", {{"init", "-q", ""}}, ""},
      {"a branch, its zone turned into UTC",
       {{"commit", "-q", "--allow-empty", "-m", "a", "2024-01-02T03:04:05+02:00"}},
       "2024-01-02T01:04:05.000Z"},
      {"an older branch changes nothing",
       {{"checkout", "-q", "--orphan", "old", ""},
        {"commit", "-q", "--allow-empty", "-m", "old", "2019-05-06T07:08:09Z"}},
       "2024-01-02T01:04:05.000Z"},
      {"an annotated tag counts by its commit, not by its own date",
       {{"checkout", "-q", "--detach", "main", ""},
        {"commit", "-q", "--allow-empty", "-m", "tagged", "2025-06-07T08:09:10Z"},
        {"tag", "-a", "-m", "t", "v1", "2018-01-01T00:00:00Z"},
        {"tag", "blob", "main^{tree}", "2030-01-01T00:00:00Z"}},
       "2025-06-07T08:09:10.000Z"},
      {"a commit no ref names does not count",
       {{"commit", "-q", "--allow-empty", "-m", "loose", "2026-01-01T00:00:00Z"}},
       "2025-06-07T08:09:10.000Z"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (auto command : step.commands) {
      const std::string date = command.back();
      command.pop_back();
      if (date.empty()) {
        git(command);
      } else {
        git(command, date);
      }
    }
    EXPECT_EQ(order::LocalLastActivity(repo, ProcessToken()), step.expected);
  }
  git({"clone", "-q", "--bare", ".", tmp.path() + "/bare.git"});
  EXPECT_EQ(order::LocalLastActivity(tmp.path() + "/bare.git", ProcessToken()), "2025-06-07T08:09:10.000Z") << "a bare repository";
}

// A local repository's size on disk: its git directory, LFS objects apart.
TEST(Order, LocalRepositoryMeasuredOnDisk) {
  TempDir tmp;
  const std::string work = tmp.path() + "/work";
  fs::create_directories(work + "/.git/objects/pack");
  fs::create_directories(work + "/.git/lfs/objects/ab/cd");
  std::ofstream(work + "/.git/objects/pack/p.pack") << std::string(1000, 'x');
  std::ofstream(work + "/.git/HEAD") << "ref: refs/heads/main\n";  // 21 bytes
  std::ofstream(work + "/.git/lfs/objects/ab/cd/abcd") << std::string(300, 'y');
  std::ofstream(work + "/big-checkout-file") << std::string(5000, 'z');  // the work tree does not count
  fs::create_symlink("/", work + "/.git/loop");                         // nor does what a link points to
  auto size = order::MeasureLocal(work);
  EXPECT_EQ(size.repository, std::optional<int64_t>(1021));
  EXPECT_EQ(size.lfs, std::optional<int64_t>(300));

  fs::create_directories(tmp.path() + "/bare.git/objects");
  std::ofstream(tmp.path() + "/bare.git/objects/o") << "1234";
  size = order::MeasureLocal(tmp.path() + "/bare.git");
  EXPECT_EQ(size.repository, std::optional<int64_t>(4));
  EXPECT_EQ(size.lfs, std::optional<int64_t>(0));

  size = order::MeasureLocal(tmp.path() + "/absent");
  EXPECT_FALSE(size.repository);
  EXPECT_FALSE(size.lfs);
}

// The scheduler starts rows in the order given and hands each its own index, so records and row
// numbers stay the rows' own; an order that is no permutation of the rows falls back to list order.
TEST(Order, SchedulerStartsInTheGivenOrderAndKeepsRecordsByRow) {
  struct Case {
    int jobs;
    std::vector<size_t> order;
    std::vector<size_t> started;  // with one job
  } cases[] = {
      {1, {2, 0, 3, 1}, {2, 0, 3, 1}},
      {1, {}, {0, 1, 2, 3}},
      {1, {0, 0, 1, 2}, {0, 1, 2, 3}},
      {1, {0, 1, 2}, {0, 1, 2, 3}},
      {2, {3, 2, 1, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.order) + " jobs " + std::to_string(c.jobs));
    run::SchedulerOptions options{.stop = ProcessToken()};
    options.jobs = c.jobs;
    options.order = c.order;
    std::mutex lock;
    std::vector<size_t> started;
    const std::vector<std::string> labels = {"a", "b", "c", "d"};
    ::testing::internal::CaptureStdout();
    auto done = run::Schedule(labels, options, [&](size_t i, migration::TaskContext& ctx) {
      std::lock_guard guard(lock);
      started.push_back(i);
      ctx.record.target = labels[i];
      return true;
    });
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(done.records.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(done.ran[i]);
      EXPECT_EQ(done.records[i].target, labels[i]);
    }
    if (c.jobs == 1) {
      EXPECT_EQ(started, c.started);
    }
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<size_t>{0, 1, 2, 3}));
  }
}

}  // namespace
}  // namespace pelmar::testing
