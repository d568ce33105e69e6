#include <gtest/gtest.h>

#include "migration/task.h"

namespace {

using pelmar::Err;
using pelmar::Error;
using pelmar::migration::ExitActions;
using pelmar::migration::Job;
using pelmar::migration::NewTask;

// A job that records its calls and fails when told to.
class FakeJob : public Job {
 public:
  FakeJob(int level, bool fail, std::vector<std::string>* log, std::string name)
      : level_(level), fail_(fail), log_(log), name_(std::move(name)) {}
  Err Do(const std::string& from, const std::string& to) override {
    log_->push_back(name_ + ":" + from + "->" + to);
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

const std::string kInfo = "\x1b[36m【提示】\x1b[0m ";
const std::string kOk = "\x1b[32m【成功】\x1b[0m ";
const std::string kWarn = "\x1b[33m【警告】\x1b[0m ";
const std::string kFail = "\x1b[31m【失败】\x1b[0m ";

struct JobSpec {
  int level;
  bool fail;
};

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
    Err err = task.Run();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err.has_value(), c.failed) << c.name;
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
  task.RegisterJob(std::make_shared<FakeJob>(1, true, &log, "j1"));
  ::testing::internal::CaptureStdout();
  Err err = task.Run();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, kInfo + "+ + + 开始迁移 [ https://u:xxxxx@h/g/p.git -> t/p ] 任务\n" + kWarn +
                     "执行 https://u:xxxxx@h/g/p.git -> t/p 任务 Migration 失败，但任务层级为非阻塞层级，任务继续执行\n" +
                     kFail + "+ + + 迁移 [ https://u:xxxxx@h/g/p.git -> t/p ] 任务失败，任务层级为阻塞层级，任务执行失败\n");
  EXPECT_EQ(log, (std::vector<std::string>{"j0:https://u:s3cret@h/g/p.git->t/p", "j1:https://u:s3cret@h/g/p.git->t/p"}));
  ASSERT_TRUE(err);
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
  EXPECT_EQ(job.use_count(), 3);  // shared, not copied
}

TEST(ExitActionsTest, RunLastArmedFirstAndSeeTheFinalOutcome) {
  std::vector<std::string> order;
  Err outcome;
  {
    ExitActions on_exit;
    on_exit.Arm([&] { order.push_back(outcome ? "status:failed" : "status:ok"); });
    on_exit.Arm([&] { order.push_back("cleanup"); });
    outcome = Error("late failure");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"cleanup", "status:failed"}));
}

}  // namespace
