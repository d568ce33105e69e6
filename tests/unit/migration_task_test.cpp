/*
 * Checks how a migration task runs its chain of jobs: what it prints, when it goes on after a
 * failure, when a stop request ends it, and what it leaves in its record. Fake jobs stand in for
 * real work; each is registered on a task, which calls them in order with the same source and
 * target texts. The stop source in TestStops is shared by several tests, so they reset it before
 * each case. The remaining tests cover exit actions, the label shown in the status block, and how
 * Fail picks an outcome.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "base/stop.h"
#include "migration/context.h"
#include "migration/record.h"
#include "migration/task.h"
#include "stop.h"

namespace {

using pelmar::Err;
using pelmar::Error;
using pelmar::migration::ExitActions;
using pelmar::migration::Job;
using pelmar::migration::NewTask;
using pelmar::migration::TaskContext;
using pelmar::migration::TaskRecord;

// Runs a task in a context of its own; the record lands in `record` when given.
Err RunTask(pelmar::migration::Task& task, pelmar::base::StopToken stop = pelmar::testing::ProcessToken(),
            TaskRecord* record = nullptr) {
  // The context refers to the record instead of holding one, so a caller that gives none still
  // needs an object that lives until Run returns.
  TaskRecord scratch;
  TaskContext ctx{.record = record != nullptr ? *record : scratch, .stop = stop};
  return task.Run(ctx);
}

// A job that records its calls and fails when told to.
class FakeJob : public Job {
 public:
  FakeJob(int level, bool fail, std::vector<std::string>* log, std::string name)
      : level_(level), fail_(fail), log_(log), name_(std::move(name)) {}
  Err Do(TaskContext&, const std::string& from, const std::string& to) override {
    log_->push_back(name_ + ":" + from + "->" + to);
    // The exact comparison of the output in the tests below would fail if this text were printed.
    // It may only reach the record's reason.
    if (fail_) return Error("job error text that the runner must not show");
    return std::nullopt;
  }
  int GetLevel() const override { return level_; }
  void SetLevel(int level) override { level_ = level; }

 private:
  int level_;
  bool fail_;
  std::vector<std::string>* log_;
  std::string name_;
};

// The marks include their terminal colour codes, because the output is compared byte for byte.
const std::string kInfo = "\x1b[36m【提示】\x1b[0m ";
const std::string kOk = "\x1b[32m【成功】\x1b[0m ";
const std::string kWarn = "\x1b[33m【警告】\x1b[0m ";
const std::string kFail = "\x1b[31m【失败】\x1b[0m ";

struct JobSpec {
  int level;
  bool fail;
};

// `ran` lists the jobs expected to be called, in order, and `out` is the whole standard output of
// the run.
struct RunCase {
  const char* name;
  std::vector<JobSpec> jobs;
  std::vector<std::string> ran;
  bool failed;
  std::string out;
};

TEST(TaskRun, LevelsDecideWhetherTheChainGoesOn) {
  const std::string start = kInfo + "+ + + 开始迁移 [ g/p -> t/p ] 任务\n";
  const std::string ok = kOk + "+ + + 迁移 [ g/p -> t/p ] 任务成功\n";
  const std::string blocked = kFail + "+ + + 迁移 [ g/p -> t/p ] 任务失败，任务层级为阻塞层级，任务执行失败\n";
  const std::string warn = kWarn + "执行 g/p -> t/p 任务 Migration 失败，但任务层级为非阻塞层级，任务继续执行\n";
  // Only level 1 blocks: its failure ends the chain. Every other level tried here (-1, 0 and 2)
  // costs one warning line and the chain goes on. In the last case j0 and j1 warn, j2 has level 1
  // and ends the run, and j3 is not called. A task that only collected warnings still ends with
  // the success line.
  const RunCase cases[] = {
      {"empty chain", {}, {}, false, start + ok},
      {"all succeed", {{1, false}, {1, false}, {0, false}}, {"j0", "j1", "j2"}, false, start + ok},
      {"first blocking job fails", {{1, true}, {1, false}, {0, false}}, {"j0"}, true, start + blocked},
      {"later blocking job fails", {{1, false}, {1, true}, {0, false}}, {"j0", "j1"}, true, start + blocked},
      {"level 0 fails", {{1, false}, {0, true}, {0, false}}, {"j0", "j1", "j2"}, false, start + warn + ok},
      {"level 2 is not blocking", {{2, true}, {1, false}}, {"j0", "j1"}, false, start + warn + ok},
      {"negative level is not blocking", {{-1, true}}, {"j0"}, false, start + warn + ok},
      {"two warnings then block", {{0, true}, {0, true}, {1, true}, {0, false}}, {"j0", "j1", "j2"}, true,
       start + warn + warn + blocked},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto task = NewTask("g/p", "t/p");
    for (size_t i = 0; i < c.jobs.size(); ++i) {
      task.RegisterJob(std::make_shared<FakeJob>(c.jobs[i].level, c.jobs[i].fail, &log, "j" + std::to_string(i)));
    }
    ::testing::internal::CaptureStdout();
    Err err = RunTask(task);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err.has_value(), c.failed) << c.name;
    // The error of a failed task carries the source text alone, not the job's error.
    if (err) {
      EXPECT_EQ(err->text(), "g/p") << c.name;
    }
    std::vector<std::string> want;
    for (const auto& name : c.ran) want.push_back(name + ":g/p->t/p");
    EXPECT_EQ(log, want) << c.name;
  }
}

TEST(TaskRun, LinesHideAPasswordInTheSourceButJobsGetItWhole) {
  std::vector<std::string> log;
  auto task = NewTask("https://u:s3cret@h/g/p.git", "t/p");
  task.RegisterJob(std::make_shared<FakeJob>(0, true, &log, "j0"));
  // The second job blocks, so that one run prints all three kinds of line that name the source:
  // start, warning and failure. Each must show xxxxx in place of the password.
  task.RegisterJob(std::make_shared<FakeJob>(1, true, &log, "j1"));
  ::testing::internal::CaptureStdout();
  Err err = RunTask(task);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, kInfo + "+ + + 开始迁移 [ https://u:xxxxx@h/g/p.git -> t/p ] 任务\n" + kWarn +
                     "执行 https://u:xxxxx@h/g/p.git -> t/p 任务 Migration 失败，但任务层级为非阻塞层级，任务继续执行\n" +
                     kFail + "+ + + 迁移 [ https://u:xxxxx@h/g/p.git -> t/p ] 任务失败，任务层级为阻塞层级，任务执行失败\n");
  EXPECT_EQ(log, (std::vector<std::string>{"j0:https://u:s3cret@h/g/p.git->t/p", "j1:https://u:s3cret@h/g/p.git->t/p"}));
  ASSERT_TRUE(err);
  // Unlike the printed lines, the returned error holds the source unmasked, so a caller that
  // prints it has to hide the password itself.
  EXPECT_EQ(err->text(), "https://u:s3cret@h/g/p.git");
}

TEST(TaskRun, NewTaskAndRegisterJob) {
  auto task = NewTask("https://h/g/demo.git", "ns/demo");
  EXPECT_EQ(task.Type, "Migration");
  EXPECT_EQ(task.From, "https://h/g/demo.git");
  EXPECT_EQ(task.To, "ns/demo");
  EXPECT_TRUE(task.JobChains.empty());
  std::vector<std::string> log;
  auto job = std::make_shared<FakeJob>(1, false, &log, "j");
  task.RegisterJob(job);
  task.RegisterJob(job);  // no duplicate check
  ASSERT_EQ(task.JobChains.size(), 2u);
  EXPECT_EQ(task.JobChains[0], job);
  // One reference is the local pointer and two are the entries in the chain.
  EXPECT_EQ(job.use_count(), 3);  // shared, not copied
}

// The stop requests of the task test below: its own, not the process's.
pelmar::base::StopSource& TestStops() {
  // Made at the first call and kept for the whole process. A request made in one case would still
  // be pending in the next, hence the Reset calls in the tests.
  static pelmar::base::StopSource source;
  return source;
}

// A job that does its work and may then find that a stop was requested meanwhile.
class StoppingJob : public Job {
 public:
  StoppingJob(int level, bool stop, bool fail) : level_(level), stop_(stop), fail_(fail) {}
  Err Do(TaskContext&, const std::string&, const std::string&) override {
    ++runs;
    // The request comes before the return, so the task can notice it only after this job has
    // ended, well or not.
    if (stop_) TestStops().Request(SIGINT);
    if (fail_) return Error("cut short");
    return std::nullopt;
  }
  int GetLevel() const override { return level_; }
  void SetLevel(int level) override { level_ = level; }
  int runs = 0;

 private:
  int level_;
  bool stop_;
  bool fail_;
};

// The record the task fills, and where a stop request ends the chain.
TEST(TaskRun, StopRequestEndsTheChainAndTheRecordTellsWhy) {
  const std::string start = kInfo + "+ + + 开始迁移 [ g/p -> t/p ] 任务\n";
  const std::string ok = kOk + "+ + + 迁移 [ g/p -> t/p ] 任务成功\n";
  const std::string blocked = kFail + "+ + + 迁移 [ g/p -> t/p ] 任务失败，任务层级为阻塞层级，任务执行失败\n";
  const std::string warn = kWarn + "执行 g/p -> t/p 任务 Migration 失败，但任务层级为非阻塞层级，任务继续执行\n";
  const std::string stopped = kFail + "+ + + 迁移 [ g/p -> t/p ] 任务中断：收到中断信号 SIGINT，操作已中止\n";
  struct Case {
    const char* name;
    bool stop_before;
    // These are patterns: the test registers copies, so the counters here stay at zero.
    std::vector<StoppingJob> jobs;  // named "project", "repository", "member"
    std::vector<int> runs;
    std::string out, result, failed_job, reason;
  } cases[] = {
      {"succeeds", false, {{1, false, false}, {1, false, false}, {0, false, false}}, {1, 1, 1}, start + ok,
       "succeeded", "", ""},
      {"blocking job fails", false, {{1, false, false}, {1, false, true}, {0, false, false}}, {1, 1, 0},
       start + blocked, "failed", "repository", "cut short"},
      {"stopped before it began", true, {{1, false, false}, {1, false, false}}, {0, 0}, start + stopped,
       "interrupted", "", "收到中断信号 SIGINT，操作已中止"},
      {"job cut short by the stop", false, {{1, false, false}, {1, true, true}, {0, false, false}}, {1, 1, 0},
       start + blocked, "interrupted", "repository", "cut short"},
      {"stop while a job ends well", false, {{1, true, false}, {1, false, false}}, {1, 0}, start + stopped,
       "interrupted", "project", "收到中断信号 SIGINT，操作已中止"},
      {"stop in the last, non-blocking job", false, {{1, false, false}, {1, false, false}, {0, true, true}},
       {1, 1, 1}, start + warn + stopped, "interrupted", "member", "收到中断信号 SIGINT，操作已中止"},
  };
  const char* names[] = {"project", "repository", "member"};
  // A blocking failure under a stop prints the usual failure line and keeps the job's own reason,
  // but is recorded as interrupted. If the job ended well or only warned, the task notices the
  // stop afterwards, prints the stop line and records the stop's text, naming the job that ran
  // last. With a stop before the first job no job is named.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestStops().Reset();
    if (c.stop_before) TestStops().Request(SIGINT);
    auto task = NewTask("g/p", "t/p");
    std::vector<std::shared_ptr<StoppingJob>> jobs;
    for (size_t i = 0; i < c.jobs.size(); ++i) {
      // The pointer is kept here as well, so that the run counter can be read after the task is
      // done.
      jobs.push_back(std::make_shared<StoppingJob>(c.jobs[i]));
      task.RegisterJob(jobs.back(), names[i], names[i]);
    }
    TaskRecord record;
    ::testing::internal::CaptureStdout();
    Err err = RunTask(task, TestStops().Token(), &record);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err.has_value(), c.result != "succeeded");
    EXPECT_EQ(pelmar::migration::OutcomeText(record.result), c.result);
    EXPECT_EQ(record.failed_job, c.failed_job);
    EXPECT_EQ(record.reason, c.reason);
    EXPECT_LE(record.start, record.end);
    // A default time point is the epoch, so this fails if the start was never set; the comparison
    // above would accept two unset times.
    EXPECT_NE(record.start, std::chrono::system_clock::time_point{});
    std::vector<int> runs;
    for (const auto& job : jobs) runs.push_back(job->runs);
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(ExitActionsTest, RunLastArmedFirstAndSeeTheFinalOutcome) {
  std::vector<std::string> order;
  Err outcome;
  {
    ExitActions on_exit;
    // The outcome is captured by reference and read only when the action runs. A copy taken here
    // would report "status:ok" although the outcome is set to a failure further down.
    on_exit.Arm([&] { order.push_back(outcome ? "status:failed" : "status:ok"); });
    on_exit.Arm([&] { order.push_back("cleanup"); });
    // Set while on_exit is still alive; the actions run when its scope closes.
    outcome = Error("late failure");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"cleanup", "status:failed"}));
}

}  // namespace

namespace {

// A job that looks at the task's line in the status block while it runs.
class LookingJob : public Job {
 public:
  LookingJob(pelmar::console::Board* board, std::vector<std::string>* seen) : board_(board), seen_(seen) {}
  Err Do(TaskContext&, const std::string&, const std::string&) override {
    // Index 1 is the line of the task started in the first slot. at() throws if the block has no
    // such line, so a block without a task line cannot pass unnoticed.
    seen_->push_back(board_->Lines(200).at(1));
    return std::nullopt;
  }
  int GetLevel() const override { return 1; }
  void SetLevel(int) override {}

 private:
  pelmar::console::Board* board_;
  std::vector<std::string>* seen_;
};

// The status block shows each job by the label it was registered with; a job registered without
// one shows none.
TEST(TaskRun, StatusBlockShowsTheRegisteredLabels) {
  pelmar::console::Board board(1, false);
  std::vector<std::string> seen;
  auto task = NewTask("g/p", "t/p");
  task.RegisterJob(std::make_shared<LookingJob>(&board, &seen), "repository", "Git数据同步");
  // Registered between two labelled jobs, so that a label left over from the first one would show
  // up here.
  task.RegisterJob(std::make_shared<LookingJob>(&board, &seen));
  task.RegisterJob(std::make_shared<LookingJob>(&board, &seen), "sync", "增量同步");
  TaskRecord record;
  TaskContext ctx{.record = record, .stop = pelmar::testing::ProcessToken()};
  ctx.slot = {&board, board.Start("[t/p]")};
  std::string held;
  // Sends the task's own lines into a string, so that they stay out of the test's output.
  ctx.out = pelmar::console::Console(&held);
  ASSERT_FALSE(task.Run(ctx));
  EXPECT_EQ(seen, (std::vector<std::string>{"  [t/p]  Git数据同步", "  [t/p]", "  [t/p]  增量同步"}));
}

// Fail: interrupted when a stop was requested, whatever the failure looked like; failed otherwise.
TEST(TaskContextFail, StopDecidesBetweenInterruptedAndFailed) {
  struct Case {
    bool stop;
    std::string reason;
    pelmar::migration::Outcome result;
    std::string recorded;
  } cases[] = {
      {false, "refused", pelmar::migration::Outcome::kFailed, "refused"},
      {false, "", pelmar::migration::Outcome::kFailed, ""},
      {true, "cut short", pelmar::migration::Outcome::kInterrupted, "cut short"},
      {true, "", pelmar::migration::Outcome::kInterrupted, "收到中断信号 SIGINT，操作已中止"},
  };
  // A stop alone decides the outcome. A given reason is kept as it is, and only an empty one is
  // replaced by the stop's own text; without a stop an empty reason stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TestStops().Reset();
    if (c.stop) TestStops().Request(SIGINT);
    TaskRecord record;
    TaskContext ctx{.record = record, .stop = pelmar::testing::ProcessToken()};
    // Replaces the process's token, so that only requests made through TestStops count here.
    ctx.stop = TestStops().Token();
    ctx.Fail("freeze", c.reason);
    EXPECT_EQ(record.result, c.result);
    EXPECT_EQ(record.failed_job, "freeze");
    EXPECT_EQ(record.reason, c.recorded);
  }
  // Leaves no request pending in the shared source once the last case is done.
  TestStops().Reset();
}

}  // namespace
