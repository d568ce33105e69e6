#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migration/jobs/project/project.h"
#include "migration/record.h"
#include "migration_jobs_mocks.h"
#include "stop.h"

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
  EXPECT_EQ(job->SourceCli, gitlab);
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
    Err err = job->Do(TestTask().Ctx(), "src/demo", kTo);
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
  EXPECT_FALSE(NewGitlab2PelmarJob(gitlab, pelmar, "org-1", "")->Do(TestTask().Ctx(), "src/demo", kTo));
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
    Err err = NewGitlab2PelmarJob(gitlab, pelmar, "org-1", "")->Do(TestTask().Ctx(), "src/demo", kTo);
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
    Err err = job->Do(TestTask().Ctx(), "src/demo", kTo);  // StrictMocks: any platform call fails the test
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
    Err err = NewLocal2PelmarJob(pelmar, "org-9", c.column)->Do(TestTask().Ctx(), "/home/me/demo", kTo);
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
  const std::string removed = OkLine("清理Pelmar的仓库 org-9/55 成功，请流程结束后再单独针对失败仓库进行迁移");
  const std::string unreadable = "仓库 grp/sub/demo 创建后无法读回，终止迁移并尝试回滚，开始清理Pelmar的仓库 org-9/";
  struct Case {
    std::string name;
    int64_t createdID;  // as the creation's answer tells it; 0: not told
    Result<target::ProjectItem> after;
    bool removed;        // RemoveProject("55") is sent
    std::string jobLines;  // empty: the job succeeds
  } cases[] = {
      {"as sent", 55, Visible(0), false, ""},
      // The repository this job has just made goes again: the task must not leave it visible.
      {"another visibility", 55, Visible(10), true,
       FailLine("仓库 grp/sub/demo 创建后读回的可见性为 10，而不是请求的 0") +
           WarnLine("仓库 grp/sub/demo 的可见性与请求的不一致（请求 0，读回 10），终止迁移并尝试回滚，开始清理Pelmar的仓库 org-9/55") +
           removed},
      // A repository that cannot be read back is not kept either; the target client has printed
      // its own line for the failed lookup.
      {"lookup fails", 55, Refused("RepositoryNotFound"), true, WarnLine(unreadable + "55") + removed},
      // Without the id, a second lookup by path is all there is; when it fails too, the user is
      // told to remove it by hand.
      {"lookup fails, no id", 0, Refused("RepositoryNotFound"), false,
       WarnLine(unreadable + "grp/sub/demo") +
           FailLine("尝试清理Pelmar仓库 org-9/grp/sub/demo 失败, 请手动在页面删除，失败原因：RepositoryNotFound")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pelmar = std::make_shared<StrictMock<MockPelmar>>();
    EXPECT_CALL(*pelmar, GetOrganization("org-9")).WillOnce(Return(Org()));
    target::ProjectItem created;
    created.ID = c.createdID;
    EXPECT_CALL(*pelmar, CreateProject(kTo, "仓库迁移自本地仓库", "org-9", "", 0, 4242)).WillOnce(Return(created));
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-9")).Times(c.createdID == 0 ? 2 : 1).WillRepeatedly(Return(c.after));
    if (c.removed) EXPECT_CALL(*pelmar, RemoveProject("55", "org-9")).WillOnce(Return(std::nullopt));
    TestTask task;
    ::testing::internal::CaptureStdout();
    Err err = NewLocal2PelmarJob(pelmar, "org-9", "0")->Do(task.ctx, "/home/me/demo", kTo);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(task.record.rolled_back, c.removed);
    EXPECT_EQ(task.ctx.removal_tried, !c.jobLines.empty());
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
  Err err = NewLocal2PelmarJob(pelmar, "org-9", "")->Do(TestTask().Ctx(), "/home/me/demo", kTo);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kStart + kFailed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "org gone");
}

// The target client with the two calls a lost creation answer leads to.
class LostAnswerPelmar : public MockPelmar {
 public:
  MOCK_METHOD(Creation, CreateProjectChecked,
              (const std::string&, const std::string&, const std::string&, const std::string&, int32_t, int64_t),
              (override));
  MOCK_METHOD(Result<target::ProjectItem>, FindProject, (const std::string&, const std::string&), (override));
};

TEST(ProjectJob, ALostCreationAnswerIsAdoptedOnlyForAnEmptyRepositoryAtThePath) {
  const std::string adopted =
      InfoLine("创建仓库 [grp/sub/demo] 的应答丢失，但目标端已有该路径的空仓库，视为本任务创建的仓库继续迁移");
  enum class Found { kNotAsked, kMissing, kEmpty, kWithRefs, kProbeFails };
  struct Case {
    std::string name;
    bool created;      // the creation call succeeded
    bool answer_lost;  // it failed without an answer
    bool probe_set;    // the run gave the job a way to list the target's refs
    Found found;
    bool ok;           // the job succeeds and the task owns the repository
  } cases[] = {
      {"created", true, false, true, Found::kNotAsked, true},
      {"refused with an answer", false, false, true, Found::kNotAsked, false},
      {"lost, empty repository now there", false, true, true, Found::kEmpty, true},
      {"lost, repository with refs", false, true, true, Found::kWithRefs, false},
      {"lost, nothing there", false, true, true, Found::kMissing, false},
      {"lost, refs cannot be listed", false, true, true, Found::kProbeFails, false},
      {"lost, no way to list refs", false, true, false, Found::kNotAsked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool gitlabSource : {true, false}) {
      auto gitlab = std::make_shared<StrictMock<MockGitlab>>();
      auto pelmar = std::make_shared<StrictMock<LostAnswerPelmar>>();
      if (gitlabSource) EXPECT_CALL(*gitlab, GetProjectByPath("src/demo")).WillOnce(Return(SourceProject("public")));
      EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(Org()));
      target::API::Creation creation{c.created ? Result<target::ProjectItem>(target::ProjectItem{})
                                               : Result<target::ProjectItem>(Refused("connection closed")),
                                     c.answer_lost};
      EXPECT_CALL(*pelmar, CreateProjectChecked(kTo, _, "org-1", _, 10, 4242)).WillOnce(Return(creation));
      // A repository the job made or adopted has its visibility read back.
      EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).Times(::testing::AtMost(1)).WillRepeatedly(Return(Visible(10)));
      if (c.found == Found::kMissing) {
        EXPECT_CALL(*pelmar, FindProject(kTo, "org-1")).WillOnce(Return(Refused("404")));
      } else if (c.found != Found::kNotAsked) {
        EXPECT_CALL(*pelmar, FindProject(kTo, "org-1")).WillOnce(Return(TargetProject(77, "org-path/" + kTo)));
      }
      std::vector<int64_t> probed;
      migration::project::RefsProbe probe;
      if (c.probe_set) {
        probe = [&](const target::ProjectItem& item) -> Result<bool> {
          probed.push_back(item.ID);
          if (c.found == Found::kProbeFails) return Fail("ls-remote failed");
          return c.found == Found::kWithRefs;
        };
      }
      std::shared_ptr<migration::Job> job;
      if (gitlabSource) {
        auto j = NewGitlab2PelmarJob(gitlab, pelmar, "org-1", "");
        j->TargetHoldsRefs = probe;
        job = j;
      } else {
        auto j = NewLocal2PelmarJob(pelmar, "org-1", "");
        j->TargetHoldsRefs = probe;
        job = j;
      }
      TestTask task;
      const migration::TaskRecord& record = task.record;
      ::testing::internal::CaptureStdout();
      Err err = job->Do(task.ctx, "src/demo", kTo);
      std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(!err, c.ok);
      EXPECT_EQ(record.created, c.ok);
      if (!c.ok) {
        EXPECT_EQ(err->text(), "connection closed");  // the creation's own failure stands
        EXPECT_EQ(out, kStart + kFailed);
      } else {
        EXPECT_EQ(out, kStart + (c.found == Found::kEmpty ? adopted : "") + kSucceeded);
      }
      bool asked = c.found == Found::kEmpty || c.found == Found::kWithRefs || c.found == Found::kProbeFails;
      EXPECT_EQ(probed, asked ? std::vector<int64_t>{77} : std::vector<int64_t>{});
    }
  }
}

// A transfer that only lists refs.
class ListingGit : public transfer::GitClient {
 public:
  ListingGit(std::vector<std::string>* asked, Result<std::vector<transfer::RemoteRef>> refs, const transfer::Session& io)
      : GitClient(io), asked_(asked), refs_(std::move(refs)) {}
  Result<std::vector<transfer::RemoteRef>> ListRefs(const std::string& url) override {
    asked_->push_back(url + " key=" + SSHPublicKeyPath + " user=" + Username + " password=" + Password);
    return refs_;
  }

 private:
  std::vector<std::string>* asked_;
  Result<std::vector<transfer::RemoteRef>> refs_;
};

TEST(ProjectJob, TargetRefsProbeListsWithThePushCredentials) {
  using migration::repository::AuthBox;
  auto item = *TargetProject(77, "org-path/grp/demo");
  struct Case {
    std::string name;
    AuthBox box;
    Result<std::vector<transfer::RemoteRef>> refs;
    std::string asked;
    Result<bool> holds;
  } cases[] = {
      {"basic, empty", {"basic", "", "u", "p"}, std::vector<transfer::RemoteRef>{},
       item.HTTPURLToRepo + " key= user=u password=p", false},
      {"ssh, one branch", {"ssh", "/keys/id", "", ""}, std::vector<transfer::RemoteRef>{{"refs/heads/main", "abc"}},
       item.SSHURLToRepo + " key=/keys/id user= password=", true},
      {"listing fails", {"basic", "", "u", "p"}, Refused("could not read"), item.HTTPURLToRepo + " key= user=u password=p",
       Refused("could not read")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto factory = [&](const std::string& workDir, const std::string& key, const std::string& user,
                       const std::string& password, const transfer::Session& io) -> std::unique_ptr<transfer::GitClient> {
      auto git = std::make_unique<ListingGit>(&asked, c.refs, io);
      git->WorkDir = workDir;
      git->SSHPublicKeyPath = key;
      git->Username = user;
      git->Password = password;
      return git;
    };
    auto probe = migration::project::NewTargetRefsProbe(factory, std::make_shared<AuthBox>(c.box), ProcessSession());
    ASSERT_TRUE(probe);
    auto holds = probe(item);
    EXPECT_EQ(asked, std::vector<std::string>{c.asked});
    ASSERT_EQ(bool(holds), bool(c.holds));
    if (holds) {
      EXPECT_EQ(*holds, *c.holds);
    } else {
      EXPECT_EQ(holds.error().text(), c.holds.error().text());
    }
  }
  EXPECT_FALSE(migration::project::NewTargetRefsProbe(nullptr, std::make_shared<AuthBox>(), ProcessSession()));
  EXPECT_FALSE(migration::project::NewTargetRefsProbe(
      [](const std::string&, const std::string&, const std::string&, const std::string&, const transfer::Session&) {
        return nullptr;
      },
      nullptr, ProcessSession()));
}

}  // namespace
}  // namespace pelmar::testing
