#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/interrupt.h"
#include "migration/jobs/repository/repository.h"
#include "migration/jobs/repository/workdir.h"
#include "migration/record.h"
#include "migration_jobs_mocks.h"
#include "server.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;
using migration::repository::AuthBox;

const std::string kTo = "grp/demo";
const std::string kStart = InfoLine("> > > Git数据同步 [grp/demo]  任务开始 ");
const std::string kSucceeded = OkLine("> > > Git数据同步 [grp/demo] 任务成功 ");
const std::string kFailed = FailLine("> > > Git数据同步 [grp/demo] 任务失败 ");
const std::string kTargetSSH = "ssh://git@127.0.0.1:2222/grp/demo.git";
const std::string kTargetHTTP = "https://127.0.0.1:8443/grp/demo.git";
const std::string kSourceSSH = "git@127.0.0.1:src/demo.git";
const std::string kSourceHTTP = "http://127.0.0.1:8080/src/demo.git";

std::string Rollback(const std::string& pid = "31") {
  return WarnLine("Git数据迁移失败，终止迁移并尝试回滚，开始清理Pelmar的仓库 org-1/" + pid) +
         OkLine("清理Pelmar的仓库 org-1/" + pid + " 成功，请流程结束后再单独针对失败仓库进行迁移");
}

std::shared_ptr<AuthBox> Ssh(const std::string& key) { return std::make_shared<AuthBox>(AuthBox{"ssh", key, "", ""}); }
std::shared_ptr<AuthBox> Basic(const std::string& user, const std::string& password) {
  return std::make_shared<AuthBox>(AuthBox{"basic", "", user, password});
}

gitlab::ProjectItem Source(const std::string& defaultBranch = "main") {
  gitlab::ProjectItem item;
  item.PathWithNamespace = "src/demo";
  item.SSHURLToRepo = kSourceSSH;
  item.HTTPURLToRepo = kSourceHTTP;
  item.DefaultBranch = defaultBranch;
  return item;
}

class RepositoryJob : public ::testing::Test {
 protected:
  std::shared_ptr<StrictMock<MockGitlab>> gitlab = std::make_shared<StrictMock<MockGitlab>>();
  std::shared_ptr<StrictMock<MockPelmar>> pelmar = std::make_shared<StrictMock<MockPelmar>>();
  std::shared_ptr<FakeGitState> git = std::make_shared<FakeGitState>();
  TempDir tmp;
  std::string workDir = tmp.path() + "/work/grp/demo";

  std::shared_ptr<migration::repository::Gitlab2pelmar> GitlabJob(std::shared_ptr<AuthBox> source,
                                                                  std::shared_ptr<AuthBox> target) {
    auto job = migration::repository::NewGitlab2PelmarJob(gitlab, pelmar, "org-1", workDir, source, target);
    job->NewGitClient = FakeGitFactory(git);
    return job;
  }
  std::shared_ptr<migration::repository::Common2Pelmar> CommonJob(std::shared_ptr<AuthBox> source,
                                                                  std::shared_ptr<AuthBox> target) {
    auto job = migration::repository::NewCommon2PelmarJob(pelmar, "org-1", workDir, source, target);
    job->NewGitClient = FakeGitFactory(git);
    return job;
  }

  // `record` and `removalTried`, when given, receive what the job left in its task's context.
  std::string Run(migration::Job& job, const std::string& from, Err* err, migration::TaskRecord* record = nullptr,
                  bool* removalTried = nullptr) {
    TestTask task;
    ::testing::internal::CaptureStdout();
    *err = job.Do(task.ctx, from, kTo);
    if (record != nullptr) *record = task.record;
    if (removalTried != nullptr) *removalTried = task.ctx.removal_tried;
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(RepositoryJob, GitlabCopiesSetsDefaultBranchAndCleansUp) {
  EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Source("develop")));
  // Once to find the target, once to read the default branch back.
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).Times(2).WillRepeatedly(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*pelmar, UpdateProject("31", "org-1", "develop")).WillOnce(Return(std::nullopt));
  Err err;
  std::string out = Run(*GitlabJob(Ssh("/keys/src"), Basic("bot", "s3cret")), "src/demo", &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, kStart + InfoLine("从 " + kSourceSSH + " 克隆代码，并推送到 " + kTargetHTTP) +
                     OkLine("清理工作目录：" + workDir) + kSucceeded);
  EXPECT_THAT(git->calls, ElementsAre("fetch " + kSourceSSH + " @" + workDir, "push " + kTargetHTTP + " @" + workDir));
  ASSERT_EQ(git->made.size(), 2u);
  EXPECT_EQ(git->made[0].sshKeyPath, "/keys/src");
  EXPECT_EQ(git->made[1].username, "bot");
  EXPECT_EQ(git->made[1].password, "s3cret");
  EXPECT_FALSE(fs::exists(workDir));
  EXPECT_TRUE(fs::exists(tmp.path() + "/work/grp"));  // only the repository's own directory goes
}

TEST_F(RepositoryJob, GitlabURLChoiceBySideType) {
  struct Case {
    std::string sourceType, targetType;
    std::string fetched, pushed;
  } cases[] = {
      {"basic", "ssh", kSourceHTTP, kTargetSSH},
      {"ssh", "ssh", kSourceSSH, kTargetSSH},
      {"basic", "basic", kSourceHTTP, kTargetHTTP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sourceType + "->" + c.targetType);
    git->calls.clear();
    EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Source()));
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).Times(2).WillRepeatedly(Return(TargetProject(31, kTo)));
    EXPECT_CALL(*pelmar, UpdateProject("31", "org-1", "main")).WillOnce(Return(std::nullopt));
    auto source = std::make_shared<AuthBox>(AuthBox{c.sourceType, "/k", "u", "p"});
    auto target = std::make_shared<AuthBox>(AuthBox{c.targetType, "/k", "u", "p"});
    Err err;
    Run(*GitlabJob(source, target), "src/demo", &err);
    EXPECT_FALSE(err);
    EXPECT_THAT(git->calls, ElementsAre("fetch " + c.fetched + " @" + workDir, "push " + c.pushed + " @" + workDir));
  }
}

TEST_F(RepositoryJob, GitlabUnsupportedSourceTypeFailsBeforeTargetLookup) {
  EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Source()));
  auto source = std::make_shared<AuthBox>(AuthBox{"SSH", "/k", "", ""});
  Err err;
  std::string out = Run(*GitlabJob(source, Ssh("/k")), "src/demo", &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "读取到未支持的Git传输协议：SSH,default URL: " + kSourceHTTP);
  EXPECT_EQ(out, kStart + kFailed);
  EXPECT_TRUE(git->calls.empty());
}

TEST_F(RepositoryJob, GitlabUnsupportedTargetTypeRollsBack) {
  EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Source()));
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
  auto target = std::make_shared<AuthBox>(AuthBox{"token", "", "", ""});
  Err err;
  std::string out = Run(*GitlabJob(Ssh("/k"), target), "src/demo", &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "读取到未支持的Git传输协议：token, default URL: " + kTargetHTTP);
  EXPECT_EQ(out, kStart + Rollback() + kFailed);
  EXPECT_TRUE(git->calls.empty());
}

TEST_F(RepositoryJob, GitlabLookupFailuresLeaveTargetAlone) {
  {
    SCOPED_TRACE("gitlab project missing");
    EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Refused("404 Project Not Found")));
    Err err;
    std::string out = Run(*GitlabJob(Ssh("/k"), Ssh("/k")), "src/demo", &err);
    EXPECT_EQ(out, kStart + FailLine("调用 Gitlab API 获取源项目 src/demo 失败，错误信息：404 Project Not Found") +
                       kFailed);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "404 Project Not Found");
  }
  {
    SCOPED_TRACE("target repository missing");
    EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Source()));
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(Refused("not found")));
    Err err;
    std::string out = Run(*GitlabJob(Ssh("/k"), Ssh("/k")), "src/demo", &err);
    EXPECT_EQ(out, kStart + kFailed);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "not found");
  }
  EXPECT_TRUE(git->calls.empty());
  EXPECT_FALSE(fs::exists(workDir));
}

TEST_F(RepositoryJob, GitlabFetchFailureRollsBackWithoutCleanUp) {
  // A directory left by an earlier run stays: nothing the fetch may have written is removed.
  fs::create_directories(workDir + "/objects");
  git->fetchError = Error("repository already exists");
  EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Source()));
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
  Err err;
  std::string out = Run(*GitlabJob(Ssh("/k"), Ssh("/k")), "src/demo", &err);
  EXPECT_EQ(out, kStart + InfoLine("从 " + kSourceSSH + " 克隆代码，并推送到 " + kTargetSSH) +
                     FailLine("从来源拉取 " + kSourceSSH + " 失败，错误原因：repository already exists") + Rollback() +
                     kFailed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "repository already exists");
  EXPECT_TRUE(fs::exists(workDir + "/objects"));
}

TEST_F(RepositoryJob, GitlabPushFailureCleansUpThenRollsBackThenReports) {
  git->pushError = Error("rejected\n详细原因如下:\n");
  EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Source()));
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(Error("HTTP 500")));
  Err err;
  std::string out = Run(*GitlabJob(Ssh("/k"), Ssh("/k")), "src/demo", &err);
  EXPECT_EQ(out, kStart + InfoLine("从 " + kSourceSSH + " 克隆代码，并推送到 " + kTargetSSH) +
                     FailLine("推送到目标 " + kTargetSSH + " 失败，错误原因：rejected\n详细原因如下:\n") +
                     OkLine("清理工作目录：" + workDir) +
                     WarnLine("Git数据迁移失败，终止迁移并尝试回滚，开始清理Pelmar的仓库 org-1/31") +
                     FailLine("尝试清理Pelmar仓库 org-1/31 失败, 请手动在页面删除，失败原因：HTTP 500") + kFailed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "rejected\n详细原因如下:\n");
  EXPECT_FALSE(fs::exists(workDir));
}

TEST_F(RepositoryJob, GitlabDefaultBranchRefusalIsOnlyAWarning) {
  EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Source("")));
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*pelmar, UpdateProject("31", "org-1", "")).WillOnce(Return(Error("branch not found")));
  Err err;
  std::string out = Run(*GitlabJob(Ssh("/k"), Ssh("/k")), "src/demo", &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, kStart + InfoLine("从 " + kSourceSSH + " 克隆代码，并推送到 " + kTargetSSH) +
                     WarnLine("设置 Pelmar 仓库 grp/demo 的默认分支失败，请在页面手动设置，错误原因：branch not found") +
                     OkLine("清理工作目录：" + workDir) + kSucceeded);
}

TEST_F(RepositoryJob, UnsafeWorkDirFailsBeforeAnythingIsTouched) {
  const std::string reason = "目标仓库路径 [../../etc] 不在工作目录 [/w] 之内";
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "gitlab" : "common");
    std::shared_ptr<migration::Job> job;
    if (kind == 0) {
      auto j = GitlabJob(Ssh("/k"), Ssh("/k"));
      j->WorkDir = "";
      j->WorkDirError = Error(reason);
      job = j;
    } else {
      auto j = CommonJob(Ssh("/k"), Ssh("/k"));
      j->WorkDir = "";
      j->WorkDirError = Error(reason);
      job = j;
    }
    Err err;
    std::string out = Run(*job, "src/demo", &err);  // StrictMocks: no call to either platform
    EXPECT_EQ(out, kStart + FailLine(reason) + kFailed);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), reason);
  }
  EXPECT_TRUE(git->made.empty());
}

TEST_F(RepositoryJob, CommonFetchesTheSourceURLWithSourceCredentials) {
  const std::string from = "https://127.0.0.1:9443/team/demo.git";
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  // The source type is not consulted for a common source.
  auto source = std::make_shared<AuthBox>(AuthBox{"whatever", "/keys/src", "alice", "pw"});
  Err err;
  std::string out = Run(*CommonJob(source, Ssh("/keys/dst")), from, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, kStart + InfoLine("从 " + from + " 克隆代码，并推送到 " + kTargetSSH) +
                     OkLine("清理工作目录：" + workDir) + kSucceeded);
  EXPECT_THAT(git->calls, ElementsAre("fetch " + from + " @" + workDir, "push " + kTargetSSH + " @" + workDir));
  ASSERT_EQ(git->made.size(), 2u);
  EXPECT_EQ(git->made[0].username, "alice");
  EXPECT_EQ(git->made[0].sshKeyPath, "/keys/src");
  EXPECT_EQ(git->made[1].sshKeyPath, "/keys/dst");
}

TEST_F(RepositoryJob, CommonFailures) {
  const std::string from = "https://127.0.0.1:9443/team/demo.git";
  {
    SCOPED_TRACE("target missing: no rollback");
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(Refused("missing")));
    Err err;
    EXPECT_EQ(Run(*CommonJob(Ssh("/k"), Ssh("/k")), from, &err), kStart + kFailed);
    EXPECT_TRUE(err);
  }
  {
    SCOPED_TRACE("push refused: clean-up, then rollback");
    git->pushError = Error("refused");
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
    EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
    Err err;
    std::string out = Run(*CommonJob(Ssh("/k"), Basic("u", "p")), from, &err);
    EXPECT_EQ(out, kStart + InfoLine("从 " + from + " 克隆代码，并推送到 " + kTargetHTTP) +
                       FailLine("推送到目标 " + kTargetHTTP + " 失败，错误原因：refused") +
                       OkLine("清理工作目录：" + workDir) + Rollback() + kFailed);
    EXPECT_TRUE(err);
  }
  {
    SCOPED_TRACE("fetch fails: rollback, no clean-up");
    git->fetchError = Error("missing key");
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
    EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
    Err err;
    std::string out = Run(*CommonJob(Basic("u", "p"), Ssh("/k")), from, &err);
    EXPECT_EQ(out, kStart + InfoLine("从 " + from + " 克隆代码，并推送到 " + kTargetSSH) +
                       FailLine("从来源拉取 " + from + " 失败，错误原因：missing key") + Rollback() + kFailed);
    EXPECT_TRUE(err);
  }
}

TEST_F(RepositoryJob, PrintedURLsHideThePassword) {
  const std::string from = "https://alice:hunter2@127.0.0.1:9443/team/demo.git";
  git->fetchError = Error("auth failed");
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
  Err err;
  std::string out = Run(*CommonJob(Basic("alice", "hunter2"), Ssh("/k")), from, &err);
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_NE(out.find("https://alice:xxxxx@127.0.0.1:9443/team/demo.git"), std::string::npos) << out;
  ASSERT_EQ(git->calls.size(), 1u);
  EXPECT_EQ(git->calls[0], "fetch " + from + " @" + workDir);  // the transfer still gets the real URL
}

TEST_F(RepositoryJob, LocalPushesTheRepositoryAndNeverRemovesIt) {
  const std::string local = tmp.path() + "/mine";
  fs::create_directories(local + "/.git");
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  auto job = migration::repository::NewLocal2PelmarJob(pelmar, "org-1", local, Basic("bot", "pw"));
  job->NewGitClient = FakeGitFactory(git);
  Err err;
  std::string out = Run(*job, local, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, kStart + InfoLine("从 " + local + " 推送到 " + kTargetHTTP) + kSucceeded);
  EXPECT_THAT(git->calls, ElementsAre("push " + kTargetHTTP + " @" + local));
  EXPECT_TRUE(fs::exists(local + "/.git"));

  git->calls.clear();
  git->pushError = Error("denied");
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
  out = Run(*job, local, &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(out, kStart + InfoLine("从 " + local + " 推送到 " + kTargetHTTP) +
                     FailLine("推送到目标 " + kTargetHTTP + " 失败，错误原因：denied") + Rollback() + kFailed);
  EXPECT_TRUE(fs::exists(local + "/.git"));
}

transfer::RemoteRef Ref(const std::string& name, char digit) { return {name, std::string(40, digit)}; }

TEST_F(RepositoryJob, CheckAfterPushComparesEveryRefWithTheTarget) {
  const std::string from = "https://127.0.0.1:9443/team/demo.git";
  const std::vector<transfer::RemoteRef> pushed = {Ref("refs/heads/dev", '2'), Ref("refs/heads/main", '1'),
                                                 Ref("refs/tags/v1", '3'), Ref("refs/tags/v2", '4')};
  std::vector<transfer::RemoteRef> many = pushed;
  for (char c = 'a'; c <= 'e'; ++c) many.push_back(Ref(std::string("refs/tags/x-") + c, c));
  struct Case {
    std::string name;
    std::vector<transfer::RemoteRef> local, target;
    std::string difference;  // empty: the copy is whole
    int branches_verified, tags_verified;
  } cases[] = {
      {"identical", pushed, pushed, "", 2, 2},
      {"a tag dropped", pushed, {pushed[0], pushed[1], pushed[3]},
       "1 个分支或标签与来源不一致：refs/tags/v1（目标缺失）", 2, 1},
      {"a branch elsewhere and a ref too many",
       pushed, {Ref("refs/heads/dev", '9'), pushed[1], Ref("refs/heads/stray", '5'), pushed[2], pushed[3]},
       "2 个分支或标签与来源不一致：refs/heads/dev（对象不同）, refs/heads/stray（目标多出）", 1, 2},
      {"only the first five are named", many, {},
       "9 个分支或标签与来源不一致：refs/heads/dev（目标缺失）, refs/heads/main（目标缺失）, refs/tags/v1（目标缺失）, "
       "refs/tags/v2（目标缺失）, refs/tags/x-a（目标缺失） ...",
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git->localRefs = c.local;
    git->targetRefs = c.target;
    git->listed.clear();
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
    if (!c.difference.empty()) EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
    migration::TaskRecord record;
    Err err;
    std::string out = Run(*CommonJob(Ssh("/src"), Basic("bot", "pw")), from, &err, &record);
    // The target is listed with the target's credentials, once.
    EXPECT_THAT(git->listed, ElementsAre("ls-remote " + kTargetHTTP));
    EXPECT_EQ(git->made.back().username, "bot");
    const std::string head = kStart + InfoLine("从 " + from + " 克隆代码，并推送到 " + kTargetHTTP);
    if (c.difference.empty()) {
      EXPECT_FALSE(err);
      EXPECT_EQ(out, head + OkLine("清理工作目录：" + workDir) + kSucceeded);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text(), c.difference);
      EXPECT_EQ(out, head + FailLine("校验目标 " + kTargetHTTP + " 失败，" + c.difference) +
                         OkLine("清理工作目录：" + workDir) + Rollback() + kFailed);
    }
    int branches = 0, tags = 0;
    for (const auto& ref : c.local) ++(ref.name.starts_with("refs/tags/") ? tags : branches);
    EXPECT_EQ(record.branches, branches);
    EXPECT_EQ(record.tags, tags);
    EXPECT_EQ(record.branches_verified, c.branches_verified);
    EXPECT_EQ(record.tags_verified, c.tags_verified);
  }
}

TEST_F(RepositoryJob, TargetThatCannotBeListedAfterThePushFailsTheCopy) {
  git->listError = Error("could not read from remote repository");
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
  const std::string local = tmp.path() + "/mine";
  auto job = migration::repository::NewLocal2PelmarJob(pelmar, "org-1", local, Ssh("/k"));
  job->NewGitClient = FakeGitFactory(git);
  Err err;
  std::string out = Run(*job, local, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(out, kStart + InfoLine("从 " + local + " 推送到 " + kTargetSSH) +
                     FailLine("校验目标 " + kTargetSSH +
                              " 失败，列出目标的分支和标签失败：could not read from remote repository") +
                     Rollback() + kFailed);
}

TEST_F(RepositoryJob, DefaultBranchIsReadBack) {
  struct Case {
    std::string name;
    std::optional<std::string> reported;
    std::string warning;  // empty: no warning
  } cases[] = {
      {"as set", "develop", ""},
      {"not reported", std::nullopt, ""},
      {"another branch", "main",
       "设置 Pelmar 仓库 grp/demo 的默认分支失败，请在页面手动设置，错误原因：设置后读回的默认分支为 \"main\"，而不是 "
       "\"develop\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto after = TargetProject(31, kTo);
    after->DefaultBranch = c.reported;
    EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Source("develop")));
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo))).WillOnce(Return(after));
    EXPECT_CALL(*pelmar, UpdateProject("31", "org-1", "develop")).WillOnce(Return(std::nullopt));
    Err err;
    std::string out = Run(*GitlabJob(Ssh("/k"), Ssh("/k")), "src/demo", &err);
    EXPECT_FALSE(err);  // a default branch that did not take is a warning, as a refused one
    EXPECT_EQ(out, kStart + InfoLine("从 " + kSourceSSH + " 克隆代码，并推送到 " + kTargetSSH) +
                       (c.warning.empty() ? "" : WarnLine(c.warning)) + OkLine("清理工作目录：" + workDir) +
                       kSucceeded);
  }
}

TEST_F(RepositoryJob, CleanDirOfMissingPathCountsAsRemoved) {
  ::testing::internal::CaptureStdout();
  migration::repository::tryCleanDir(console::Stdout(), tmp.path() + "/never-made");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), OkLine("清理工作目录：" + tmp.path() + "/never-made"));
}

TEST_F(RepositoryJob, ConstructorsCopyArguments) {
  auto src = Ssh("/a");
  auto dst = Basic("u", "p");
  auto g = migration::repository::NewGitlab2PelmarJob(gitlab, pelmar, "o", "/w/x", src, dst);
  EXPECT_EQ(g->WorkDir, "/w/x");
  EXPECT_EQ(g->Source, src);
  EXPECT_EQ(g->Target, dst);
  EXPECT_EQ(g->GetLevel(), 0);
  EXPECT_EQ(g->Type, "");
  auto c = migration::repository::NewCommon2PelmarJob(pelmar, "o", "/w/y", src, dst);
  EXPECT_EQ(c->PelmarOrgID, "o");
  EXPECT_EQ(c->WorkDir, "/w/y");
  auto l = migration::repository::NewLocal2PelmarJob(pelmar, "o", "/repo", dst);
  EXPECT_EQ(l->WorkDir, "/repo");
  l->SetLevel(1);
  EXPECT_EQ(l->GetLevel(), 1);
}

}  // namespace
}  // namespace pelmar::testing

namespace pelmar::testing {
namespace {

// A working directory this tool made and left behind is emptied before the next fetch; one it
// did not make, or that was replaced since, is left for the fetch to refuse.
TEST_F(RepositoryJob, LeftoverWorkingDirectoryOfThisToolIsClearedOthersAreNot) {
  namespace repo = migration::repository;
  const std::string root = tmp.path() + "/work";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool cleared;
  } cases[] = {
      {"left by this tool",
       [&](const std::string& dir) {
         ASSERT_EQ(repo::PrepareWorkDir(root, dir), repo::WorkDirState::Created);
         std::ofstream(dir + "/HEAD") << "ref: refs/heads/main\n";
       },
       true},
      {"made by someone else",
       [](const std::string& dir) {
         fs::create_directories(dir);
         std::ofstream(dir + "/notes.txt") << "mine";
       },
       false},
      {"replaced since this tool made it",
       [&](const std::string& dir) {
         ASSERT_EQ(repo::PrepareWorkDir(root, dir), repo::WorkDirState::Created);
         fs::remove_all(dir);
         fs::create_directories(dir);
         std::ofstream(dir + "/notes.txt") << "mine";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    c.make(workDir);
    git->calls.clear();
    // The real fetch refuses a directory that is not empty; an emptied one it fills.
    git->fetchError = c.cleared ? std::nullopt : std::optional<Error>(Error("is not empty"));
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
    if (!c.cleared) EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
    auto job = CommonJob(Ssh("/k"), Ssh("/k"));
    job->WorkRoot = root;
    Err err;
    std::string out = Run(*job, kSourceHTTP, &err);
    const std::string cleared = InfoLine("清理上次运行遗留的工作目录：" + workDir);
    EXPECT_EQ(out.find(cleared) != std::string::npos, c.cleared) << out;
    EXPECT_EQ(static_cast<bool>(err), !c.cleared);
    if (c.cleared) {
      EXPECT_FALSE(fs::exists(workDir));
      EXPECT_FALSE(repo::IsOwnWorkDir(root, workDir));  // its mark went with it
    } else {
      EXPECT_TRUE(fs::exists(workDir + "/notes.txt"));
    }
    ::testing::Mock::VerifyAndClearExpectations(pelmar.get());
  }
}

// After a stop request the failed fetch's directory goes, the rollback still runs; after a
// second request the rollback is skipped with a line that says so.
TEST_F(RepositoryJob, InterruptedFetchRemovesItsDirectoryAndRollsBackUnlessHurried) {
  const std::string root = tmp.path() + "/work";
  for (int stops : {1, 2}) {
    SCOPED_TRACE(stops);
    base::ProcessStop().Reset();
    for (int i = 0; i < stops; ++i) base::ProcessStop().Request(SIGINT);
    git->fetchError = Error(console::StopReason(SIGINT));
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
    if (stops == 1) EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
    auto job = CommonJob(Ssh("/k"), Ssh("/k"));
    job->WorkRoot = root;
    migration::TaskRecord record;
    Err err;
    bool removalTried = false;
    std::string out = Run(*job, kSourceHTTP, &err, &record, &removalTried);
    base::ProcessStop().Reset();
    const std::string rollback =
        stops == 1 ? Rollback()
                   : FailLine("再次收到中断信号，跳过回滚，请手动在页面删除Pelmar仓库 org-1/31");
    EXPECT_EQ(out, kStart + InfoLine("从 " + kSourceHTTP + " 克隆代码，并推送到 " + kTargetSSH) +
                       FailLine("从来源拉取 " + kSourceHTTP + " 失败，错误原因：收到中断信号 SIGINT，操作已中止") +
                       OkLine("清理工作目录：" + workDir) + rollback + kFailed);
    EXPECT_EQ(record.rolled_back, stops == 1);
    EXPECT_TRUE(removalTried);
    EXPECT_FALSE(fs::exists(workDir));
    EXPECT_FALSE(migration::repository::IsOwnWorkDir(root, workDir));
    ::testing::Mock::VerifyAndClearExpectations(pelmar.get());
  }
}

// A fetch that fails on its own leaves what it wrote for the next run to clear, but not an empty
// directory that only this tool made.
TEST_F(RepositoryJob, FailedFetchLeavesNoEmptyDirectoryOfItsOwn) {
  const std::string root = tmp.path() + "/work";
  git->fetchError = Error("remote repository is empty");
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  EXPECT_CALL(*pelmar, RemoveProject("31", "org-1")).WillOnce(Return(std::nullopt));
  auto job = CommonJob(Ssh("/k"), Ssh("/k"));
  job->WorkRoot = root;
  Err err;
  std::string out = Run(*job, kSourceHTTP, &err);
  EXPECT_EQ(out.find("清理工作目录"), std::string::npos);
  EXPECT_FALSE(fs::exists(workDir));
  EXPECT_FALSE(migration::repository::IsOwnWorkDir(root, workDir));
}

}  // namespace
}  // namespace pelmar::testing
