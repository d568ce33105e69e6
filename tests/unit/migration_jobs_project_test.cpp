#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migration/jobs/project/project.h"
#include "migration_jobs_mocks.h"

namespace pelmar::testing {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using migration::project::NewGitlab2PelmarJob;
using migration::project::NewLocal2PelmarJob;

const std::string kTo = "grp/sub/demo";
const std::string kStart = InfoLine("> > > 仓库同步 [grp/sub/demo] 任务开始 ");
const std::string kSucceeded = OkLine("> > > 仓库同步 [grp/sub/demo] 任务成功 ");
const std::string kFailed = FailLine("> > > 仓库同步 [grp/sub/demo] 任务失败 ");

gitlab::ProjectItem SourceProject(const std::string& visibility, const std::string& desc = "a demo") {
  gitlab::ProjectItem item;
  item.ID = 7;
  item.PathWithNamespace = "src/demo";
  item.Visibility = visibility;
  item.Desc = desc;
  item.HTTPURLToRepo = "http://127.0.0.1:8080/src/demo.git";
  return item;
}

target::Organization Org() { return target::Organization{4242, "org-path"}; }

// The repository as the target reports it after the creation, with that visibility.
target::ProjectItem Visible(int32_t level) {
  target::ProjectItem item;
  item.ID = 55;
  item.Visibility = level;
  return item;
}

TEST(ProjectJob, ConstructorsCopyArgumentsAndLeaveLevelZero) {
  auto gitlab = std::make_shared<StrictMock<MockGitlab>>();
  auto pelmar = std::make_shared<StrictMock<MockPelmar>>();
  auto job = NewGitlab2PelmarJob(gitlab, pelmar, "org-1", "20");
  EXPECT_EQ(job->GitlabCli, gitlab);
  EXPECT_EQ(job->PelmarCli, pelmar);
  EXPECT_EQ(job->PelmarOrgID, "org-1");
  EXPECT_EQ(job->TargetProjectVisibilityLevel, "20");
  EXPECT_EQ(job->Type, "");
  EXPECT_EQ(job->GetLevel(), 0);
  job->SetLevel(1);
  EXPECT_EQ(job->Level, 1);
  auto local = NewLocal2PelmarJob(pelmar, "org-2", "");
  EXPECT_EQ(local->PelmarOrgID, "org-2");
  EXPECT_EQ(local->GetLevel(), 0);
}

TEST(ProjectJob, VisibilityTranslationAndFilter) {
  struct Case {
    std::string visibility;
    int32_t level;
  } cases[] = {{"private", 0}, {"internal", 10}, {"public", 10}, {"", 10}, {"Private", 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(migration::project::translateGitlabVisibilityLevel2Pelmar(c.visibility), c.level) << c.visibility;
  }
  EXPECT_EQ(migration::project::pelmarVisibilityFilter(0), 0);
  for (int32_t level : {10, 20, -5, 1, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(migration::project::pelmarVisibilityFilter(level), 10) << level;
  }
}

// The level sent for each GitLab visibility and visibility column; -1 means the job refuses the column.
struct VisibilityCase {
  std::string gitlabVisibility;
  std::string column;
  int32_t sent;
};

TEST(ProjectJob, GitlabLevelSentForVisibilityAndColumn) {
  const VisibilityCase cases[] = {
      {"private", "", 0},         {"internal", "", 10},         {"public", "", 10},
      {"public", "0", 0},         {"public", "+0", 0},          {"public", "-0", 0},
      {"private", "10", 10},      {"public", "20", 10},         {"private", "-5", 10},
      {"private", "2147483647", 10}, {"private", "-2147483648", 10},
      {"public", "private", -1},  {"public", "1.0", -1},        {"public", "10 ", -1},
      {"public", " 10", -1},      {"public", "2147483648", -1}, {"public", "-2147483649", -1},
      {"public", "+", -1},        {"public", "+-1", -1},        {"public", "0x10", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("visibility=" + c.gitlabVisibility + " column=[" + c.column + "]");
    auto gitlab = std::make_shared<StrictMock<MockGitlab>>();
    auto pelmar = std::make_shared<StrictMock<MockPelmar>>();
    EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(SourceProject(c.gitlabVisibility)));
    EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(Org()));
    if (c.sent >= 0) {
      EXPECT_CALL(*pelmar, CreateProject(kTo, "a demo", "org-1", "http://127.0.0.1:8080/src/demo.git", c.sent, 4242))
          .WillOnce(Return(target::ProjectItem{}));
      EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(Visible(c.sent)));
    }
    auto job = NewGitlab2PelmarJob(gitlab, pelmar, "org-1", c.column);
    ::testing::internal::CaptureStdout();
    Err err = job->Do("src/demo", kTo);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.sent >= 0) {
      EXPECT_FALSE(err);
      EXPECT_EQ(out, kStart + kSucceeded);
    } else {
      EXPECT_TRUE(err);
      EXPECT_EQ(out, kStart + FailLine("检测到错误仓库可见性 " + c.column + "，请按迁移文档更正") + kFailed);
    }
  }
}

TEST(ProjectJob, GitlabEmptyDescriptionIsSentEmpty) {
  auto gitlab = std::make_shared<StrictMock<MockGitlab>>();
  auto pelmar = std::make_shared<StrictMock<MockPelmar>>();
  EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(SourceProject("internal", "")));
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(Org()));
  EXPECT_CALL(*pelmar, CreateProject(kTo, "", "org-1", "http://127.0.0.1:8080/src/demo.git", 10, 4242))
      .WillOnce(Return(target::ProjectItem{}));
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(Visible(10)));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(NewGitlab2PelmarJob(gitlab, pelmar, "org-1", "")->Do("src/demo", kTo));
  ::testing::internal::GetCapturedStdout();
}

TEST(ProjectJob, GitlabFailuresStopBeforeCreation) {
  struct Case {
    std::string name;
    bool gitlabFails;
    bool orgFails;
    bool createFails;
    std::string jobLines;  // lines of the job itself between start and status
  } cases[] = {
      {"gitlab lookup", true, false, false,
       FailLine("调用 gitlab api 获取 [src/demo] 仓库信息失败，错误信息：404 Project Not Found")},
      {"organisation", false, true, false, ""},
      {"creation refused", false, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gitlab = std::make_shared<StrictMock<MockGitlab>>();
    auto pelmar = std::make_shared<StrictMock<MockPelmar>>();
    if (c.gitlabFails) {
      EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(Refused("404 Project Not Found")));
    } else {
      EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(SourceProject("public")));
      if (c.orgFails) {
        EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(Refused("no org")));
      } else {
        EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(Org()));
        EXPECT_CALL(*pelmar, CreateProject(_, _, _, _, _, _)).WillOnce(Return(Refused("exists")));
      }
    }
    ::testing::internal::CaptureStdout();
    Err err = NewGitlab2PelmarJob(gitlab, pelmar, "org-1", "")->Do("src/demo", kTo);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kStart + c.jobLines + kFailed);
    EXPECT_TRUE(err);
  }
}

TEST(ProjectJob, RefusedTaskAsksNeitherPlatform) {
  auto gitlab = std::make_shared<StrictMock<MockGitlab>>();
  auto pelmar = std::make_shared<StrictMock<MockPelmar>>();
  const std::string reason = "目标仓库路径 [/etc/x] 不在工作目录 [/w] 之内，拒绝在该路径下创建或清理工作目录";
  auto gitlabJob = NewGitlab2PelmarJob(gitlab, pelmar, "org-1", "");
  gitlabJob->Refusal = Error(reason);
  auto localJob = NewLocal2PelmarJob(pelmar, "org-1", "");
  localJob->Refusal = Error(reason);
  for (migration::Job* job : {static_cast<migration::Job*>(gitlabJob.get()), static_cast<migration::Job*>(localJob.get())}) {
    ::testing::internal::CaptureStdout();
    Err err = job->Do("src/demo", kTo);  // StrictMocks: any platform call fails the test
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kStart + FailLine(reason) + kFailed);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), reason);
  }
}

TEST(ProjectJob, LocalCreatesWithFixedDescriptionNoImportURL) {
  struct Case {
    std::string column;
    int32_t sent;  // -1: refused
  } cases[] = {{"", 10}, {"0", 0}, {"-0", 0}, {"20", 10}, {"private", -1}, {"10\t", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("column=[" + c.column + "]");
    auto pelmar = std::make_shared<StrictMock<MockPelmar>>();
    EXPECT_CALL(*pelmar, GetOrganization("org-9")).WillOnce(Return(Org()));
    if (c.sent >= 0) {
      EXPECT_CALL(*pelmar, CreateProject(kTo, "仓库迁移自本地仓库", "org-9", "", c.sent, 4242))
          .WillOnce(Return(target::ProjectItem{}));
      EXPECT_CALL(*pelmar, GetProject(kTo, "org-9")).WillOnce(Return(Visible(c.sent)));
    }
    ::testing::internal::CaptureStdout();
    Err err = NewLocal2PelmarJob(pelmar, "org-9", c.column)->Do("/home/me/demo", kTo);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(bool(err), c.sent < 0);
    if (c.sent >= 0) {
      EXPECT_EQ(out, kStart + kSucceeded);
    } else {
      EXPECT_EQ(out, kStart + FailLine("检测到错误仓库可见性 " + c.column + "，请按迁移文档更正") + kFailed);
    }
  }
}

TEST(ProjectJob, VisibilityIsReadBackAfterCreation) {
  struct Case {
    std::string name;
    Result<target::ProjectItem> after;
    std::string jobLines;  // empty: the job succeeds
  } cases[] = {
      {"as sent", Visible(0), ""},
      {"another visibility", Visible(10), FailLine("仓库 grp/sub/demo 创建后读回的可见性为 10，而不是请求的 0")},
      // The target client prints its own line for a failed lookup.
      {"lookup fails", Refused("RepositoryNotFound"), "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pelmar = std::make_shared<StrictMock<MockPelmar>>();
    EXPECT_CALL(*pelmar, GetOrganization("org-9")).WillOnce(Return(Org()));
    EXPECT_CALL(*pelmar, CreateProject(kTo, "仓库迁移自本地仓库", "org-9", "", 0, 4242))
        .WillOnce(Return(target::ProjectItem{}));
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-9")).WillOnce(Return(c.after));
    ::testing::internal::CaptureStdout();
    Err err = NewLocal2PelmarJob(pelmar, "org-9", "0")->Do("/home/me/demo", kTo);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.jobLines.empty()) {
      EXPECT_FALSE(err);
      EXPECT_EQ(out, kStart + kSucceeded);
    } else {
      EXPECT_TRUE(err);
      EXPECT_EQ(out, kStart + (c.jobLines == "-" ? "" : c.jobLines) + kFailed);
    }
  }
}

TEST(ProjectJob, LocalOrganisationFailureIsTheResult) {
  auto pelmar = std::make_shared<StrictMock<MockPelmar>>();
  EXPECT_CALL(*pelmar, GetOrganization("org-9")).WillOnce(Return(Refused("org gone")));
  ::testing::internal::CaptureStdout();
  Err err = NewLocal2PelmarJob(pelmar, "org-9", "")->Do("/home/me/demo", kTo);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kStart + kFailed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "org gone");
}

}  // namespace
}  // namespace pelmar::testing
