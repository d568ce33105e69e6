#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migration/jobs/protect_branch/protect_branch.h"
#include "migration/record.h"
#include "migration_jobs_mocks.h"

namespace pelmar::testing {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::StrictMock;

const std::string kTo = "grp/demo";
const std::string kStart = InfoLine("> > > 保护分支迁移 [grp/demo] 任务开始 ");
const std::string kSucceeded = OkLine("> > > 保护分支迁移 [grp/demo] 任务成功 ");
const std::string kFailed = FailLine("> > > 保护分支迁移 [grp/demo] 任务失败 ");

TEST(ProtectBranchJob, LevelTranslation) {
  using V = std::vector<int>;
  const std::pair<V, V> cases[] = {
      {{30}, {30, 40}}, {{40}, {40}},         {{50}, {40}},         {{0}, {10}},
      {{60}, {10}},     {{20}, {10}},         {{}, {}},             {{30, 40}, {30, 40, 40}},
      {{0, 50}, {10, 40}},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(migration::protect_branch::TranslateAccessLevels2Pelmar(in), out)
        << ::testing::PrintToString(in);
  }
}

class ProtectBranchDo : public ::testing::Test {
 protected:
  std::shared_ptr<StrictMock<MockGitlab>> gitlab = std::make_shared<StrictMock<MockGitlab>>();
  std::shared_ptr<StrictMock<MockPelmar>> pelmar = std::make_shared<StrictMock<MockPelmar>>();
  std::string Run(Err* err, migration::TaskRecord* record = nullptr) {
    TestTask task;
    auto job = migration::protect_branch::NewGitlab2PelmarJob(gitlab, pelmar, "org-1");
    EXPECT_EQ(job->GetLevel(), 0);
    EXPECT_EQ(job->PelmarOrgID, "org-1");
    ::testing::internal::CaptureStdout();
    *err = job->Do(task.ctx, "src/demo", kTo);
    if (record != nullptr) *record = task.record;
    return ::testing::internal::GetCapturedStdout();
  }
};

auto Request(const std::string& branch, std::vector<int> merge, std::vector<int> push) {
  return AllOf(Field(&target::ProtectBranchRequest::Branch, branch),
               Field(&target::ProtectBranchRequest::AllowMerge, merge),
               Field(&target::ProtectBranchRequest::AllowPush, push));
}

TEST_F(ProtectBranchDo, EachBranchSentARefusalWarnsAndTheNextFollows) {
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*gitlab, GetProjectProtectBranches("src/demo"))
      .WillOnce(Return(std::vector<gitlab::ProtectBranch>{
          {"main", {30}, {0}}, {"release/*", {40}, {40, 30}}, {"dev", {}, {50}}}));
  {
    InSequence order;
    EXPECT_CALL(*pelmar, AddProjectProtectBranch("31", "org-1", Request("main", {30, 40}, {10})))
        .WillOnce(Return(std::nullopt));
    EXPECT_CALL(*pelmar, AddProjectProtectBranch("31", "org-1", Request("release/*", {40}, {40, 30, 40})))
        .WillOnce(Return(Error("invalid branch")));
    EXPECT_CALL(*pelmar, AddProjectProtectBranch("31", "org-1", Request("dev", {}, {40})))
        .WillOnce(Return(std::nullopt));
  }
  Err err;
  migration::TaskRecord record;
  std::string out = Run(&err, &record);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, kStart + WarnLine("创建保护分支 release/* 失败，已跳过，错误原因：invalid branch") + kSucceeded);
  EXPECT_EQ(record.protected_branches, 2);  // the refused one is not counted
}

TEST_F(ProtectBranchDo, NoBranchesNoCalls) {
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*gitlab, GetProjectProtectBranches("src/demo")).WillOnce(Return(std::vector<gitlab::ProtectBranch>{}));
  Err err;
  EXPECT_EQ(Run(&err), kStart + kSucceeded);
  EXPECT_FALSE(err);
}

TEST_F(ProtectBranchDo, LookupFailuresFailTheJob) {
  {
    SCOPED_TRACE("target missing: GitLab not asked");
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(Refused("no such project")));
    Err err;
    EXPECT_EQ(Run(&err), kStart + FailLine("访问Pelmar获取仓库 grp/demo 信息错误：no such project\n") + kFailed);
    EXPECT_TRUE(err);
  }
  {
    SCOPED_TRACE("GitLab list fails");
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
    EXPECT_CALL(*gitlab, GetProjectProtectBranches("src/demo")).WillOnce(Return(Refused("500")));
    Err err;
    EXPECT_EQ(Run(&err), kStart + FailLine("访问Gitlab获取仓库信息 src/demo 错误：500\n") + kFailed);
    EXPECT_TRUE(err);
  }
}

}  // namespace
}  // namespace pelmar::testing
