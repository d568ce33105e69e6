#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migration/jobs/webhook/webhook.h"
#include "migration/record.h"
#include "migration_jobs_mocks.h"

namespace pelmar::testing {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;

const std::string kTo = "grp/demo";
const std::string kStart = InfoLine("> > > Webhook迁移 [grp/demo] 任务开始 ");
const std::string kSucceeded = OkLine("> > > Webhook迁移 [grp/demo] 任务成功 ");
const std::string kFailed = FailLine("> > > Webhook迁移 [grp/demo] 任务失败 ");
const std::string kRaw = "【错误】迁移代码评审-创建 webhook 失败";

gitlab::Webhook Hook(const std::string& url, bool push, bool tag, bool note, bool mr) {
  gitlab::Webhook hook;
  hook.URL = url;
  hook.SecretToken = "from-somewhere";
  hook.PushEvents = push;
  hook.TagPushEvents = tag;
  hook.NoteEvents = note;
  hook.MergeRequestEvents = mr;
  hook.Description = "gitlab project 7 hook " + url;
  return hook;
}

MATCHER_P2(SameHook, source, orgID, "") {
  return arg.URL == source.URL && arg.SecretToken.empty() && arg.PushEvents == source.PushEvents &&
         arg.TagPushEvents == source.TagPushEvents && arg.NoteEvents == source.NoteEvents &&
         arg.MergeRequestEvents == source.MergeRequestEvents && arg.Description == source.Description &&
         arg.OrganizationID == orgID;
}

class WebhookDo : public ::testing::Test {
 protected:
  std::shared_ptr<StrictMock<MockGitlab>> gitlab = std::make_shared<StrictMock<MockGitlab>>();
  std::shared_ptr<StrictMock<MockPelmar>> pelmar = std::make_shared<StrictMock<MockPelmar>>();
  std::string Run(Err* err, migration::TaskRecord* record = nullptr) {
    TestTask task;
    auto job = migration::webhook::NewGitlab2PelmarJob(gitlab, pelmar, "org-1");
    EXPECT_EQ(job->GetLevel(), 0);
    ::testing::internal::CaptureStdout();
    *err = job->Do(task.ctx, "src/demo", kTo);
    if (record != nullptr) *record = task.record;
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(WebhookDo, EveryHookMappedRefusalPrintsRawTextAndNextLineFollowsOnIt) {
  const auto a = Hook("https://ci.example/a", true, false, true, false);
  const auto b = Hook("https://ci.example/b", false, true, false, true);
  const auto c = Hook("https://ci.example/c", true, true, true, true);
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*gitlab, ListProjectWebhooks("src/demo")).WillOnce(Return(std::vector<gitlab::Webhook>{a, b, c}));
  {
    InSequence order;
    EXPECT_CALL(*pelmar, CreateProjectHooks("31", SameHook(a, "org-1"))).WillOnce(Return(std::nullopt));
    EXPECT_CALL(*pelmar, CreateProjectHooks("31", SameHook(b, "org-1"))).WillOnce(Return(Error("bad url")));
    EXPECT_CALL(*pelmar, CreateProjectHooks("31", SameHook(c, "org-1"))).WillOnce(Return(Error("bad url")));
  }
  Err err;
  migration::TaskRecord record;
  std::string out = Run(&err, &record);
  EXPECT_FALSE(err);
  // No line end after the raw text: the status line continues the same console line.
  EXPECT_EQ(out, kStart + kRaw + kRaw + kSucceeded);
  EXPECT_EQ(record.webhooks, 1);  // only the hook the target took
}

TEST_F(WebhookDo, NoHooksNoCalls) {
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*gitlab, ListProjectWebhooks("src/demo")).WillOnce(Return(std::vector<gitlab::Webhook>{}));
  Err err;
  EXPECT_EQ(Run(&err), kStart + kSucceeded);
  EXPECT_FALSE(err);
}

TEST_F(WebhookDo, LookupFailuresFailTheJob) {
  {
    SCOPED_TRACE("target missing: GitLab not asked");
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(Refused("gone")));
    Err err;
    EXPECT_EQ(Run(&err), kStart + FailLine("访问Pelmar获取仓库 grp/demo 信息错误：gone\n") + kFailed);
    EXPECT_TRUE(err);
  }
  {
    SCOPED_TRACE("GitLab list fails");
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
    EXPECT_CALL(*gitlab, ListProjectWebhooks("src/demo")).WillOnce(Return(Refused("401 Unauthorized")));
    Err err;
    EXPECT_EQ(Run(&err), kStart + FailLine("访问Gitlab获取仓库信息 src/demo 错误：401 Unauthorized\n") + kFailed);
    EXPECT_TRUE(err);
  }
}

}  // namespace
}  // namespace pelmar::testing
