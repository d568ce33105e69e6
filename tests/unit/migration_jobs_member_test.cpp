#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "migration/jobs/member/member.h"
#include "migration/record.h"
#include "migration_jobs_mocks.h"
#include "server.h"

namespace pelmar::testing {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using migration::member::Gitlab2pelmar;

const std::string kTo = "grp/demo";
const std::string kStart = InfoLine("> > > 成员迁移 [grp/demo] 任务开始 ");
const std::string kSucceeded = OkLine("> > > 成员迁移 [grp/demo] 任务成功 ");
const std::string kFailed = FailLine("> > > 成员迁移 [grp/demo] 任务失败 ");

gitlab::MemberItem M(const std::string& user, const std::string& level) { return {"", level, user}; }

std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<gitlab::MemberItem>& members) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : members) out.emplace_back(m.Username, m.AccessLevel);
  return out;
}

TEST(MemberJob, AccessLevelTranslation) {
  const std::pair<std::string, int32_t> cases[] = {{"50", 40}, {"40", 40}, {"30", 30}, {"20", 10}, {"10", 10},
                                                   {"5", 10},  {"", 10},   {"040", 10}, {" 30", 10}};
  for (const auto& [text, level] : cases) {
    EXPECT_EQ(migration::member::TranslateGitlabMemberAccessLevel2Pelmar(text), level) << "[" << text << "]";
  }
}

TEST(MemberJob, VersionGate) {
  struct Case {
    std::string version;
    bool newer;
    std::string lines;
  } cases[] = {
      {"11.4.4", false, ""},
      {"11.4", false, ""},
      {"11.4.4.9", false, ""},
      {"11.4.3", false, ""},
      {"10.99.99", false, ""},
      {"11.4.5", true, ""},
      {"11.10.0", true, ""},
      {"12.0.0", true, ""},
      {"13.12.15-ee", true, ""},
      {"12", true, ""},
      {"11.4.4-ee", false, FailLine("转换 Gitlab 版本号 4-ee 失败，parsing \"4-ee\": invalid syntax")},
      {"11.3-rc1", false, FailLine("转换 Gitlab 版本号 3-rc1 失败，parsing \"3-rc1\": invalid syntax")},
      {"v12.0.0", false, FailLine("转换 Gitlab 版本号 v12 失败，parsing \"v12\": invalid syntax")},
      {"+unknown", false, FailLine("获取 Gitlab 版本号失败，请检查 Gitlab 是否正常运行")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto gitlab = std::make_shared<StrictMock<MockGitlab>>();
    EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return(c.version));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(pelmar::gitlab::SupportsInheritedMembers(*gitlab, console::Stdout()), c.newer);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.lines);
  }
}

TEST(MemberJob, TopLevelGroup) {
  const std::pair<std::string, std::string> found[] = {
      {"grp/demo", "grp"},       {"grp/sub/demo", "grp"}, {"/grp/demo", "grp"},
      {"grp//demo/", "grp"},     {"./grp/./demo", "grp"}, {"a/../grp/demo", "grp"},
      {"//grp/demo", "grp"},
  };
  for (const auto& [path, group] : found) {
    auto got = gitlab::GetTopLevelGroup(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, group) << path;
  }
  for (std::string path : {"demo", "/demo", "", "/", "grp/..", "grp/demo/../.."}) {
    auto got = gitlab::GetTopLevelGroup(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), "invalid path " + path);
  }
}

TEST(MemberJob, MergeKeepsHigherLevelAndAppendsNewUsers) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::vector<gitlab::MemberItem> project, group;
    P merged;
    std::string lines;
  } cases[] = {
      {"group level higher", {M("ann", "30")}, {M("ann", "50")}, P{{"ann", "50"}}, ""},
      {"project level higher", {M("ann", "40")}, {M("ann", "10")}, P{{"ann", "40"}}, ""},
      {"group-only user appended in group order",
       {M("ann", "30")},
       {M("bob", "20"), M("cid", "10")},
       P{{"ann", "30"}, {"bob", "20"}, {"cid", "10"}},
       ""},
      {"group duplicates meet the appended entry",
       {},
       {M("bob", "20"), M("bob", "40")},
       P{{"bob", "40"}},
       ""},
      {"every matching project entry is raised",
       {M("ann", "10"), M("ann", "30")},
       {M("ann", "40")},
       P{{"ann", "40"}, {"ann", "40"}},
       ""},
      {"unconvertible project level",
       {M("ann", "x")},
       {M("ann", "50")},
       P{{"ann", "x"}},
       FailLine("convert project member access level x from string to int failed: parsing \"x\": invalid syntax")},
      {"unconvertible group level",
       {M("ann", "30")},
       {M("ann", "")},
       P{{"ann", "30"}},
       FailLine("convert group member access level  from string to int failed: parsing \"\": invalid syntax")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    auto merged = gitlab::mergeGitlabMembers(c.project, c.group);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.lines);
    EXPECT_EQ(Pairs(merged), c.merged);
  }
}

TEST(MemberJob, UsersMapAndRoles) {
  auto users = migration::member::getUsersMap({{"ann", "u-1"}, {"bob", ""}, {"ann", "u-2"}});
  ASSERT_TRUE(users);
  EXPECT_EQ(users->at("ann"), "u-2");
  EXPECT_EQ(users->at("bob"), "");

  auto bad = migration::member::getUsersMap({{"ann", "u-1"}, {"bob", "u-2", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "异常映射数据 [bob u-2 x]，丢弃\n");
  EXPECT_FALSE(migration::member::getUsersMap({{"solo"}}));

  std::vector<target::MemberItem> members = {{10, "a"}, {30, "b"}, {10, "c"}, {40, "d"}, {10, "a"}};
  EXPECT_EQ(migration::member::getMembersPKByRole(10, members), "a,c,a");
  EXPECT_EQ(migration::member::getMembersPKByRole(30, members), "b");
  EXPECT_EQ(migration::member::getMembersPKByRole(20, members), "");
}

class MemberDo : public ::testing::Test {
 protected:
  std::shared_ptr<StrictMock<MockGitlab>> gitlab = std::make_shared<StrictMock<MockGitlab>>();
  std::shared_ptr<StrictMock<MockPelmar>> pelmar = std::make_shared<StrictMock<MockPelmar>>();
  csv::Rows userMap = {{"ann", "u-ann"}, {"bob", "u-bob"}, {"cid", "u-cid"}, {"dan", ""}};
  std::vector<std::string> mapsRead;
  bool inherited = false;  // --inherited-members

  std::shared_ptr<Gitlab2pelmar> Job() {
    auto job = migration::member::NewGitlab2PelmarJob(gitlab, pelmar, "org-1", "/maps/users.csv");
    job->InheritedMembers = inherited;
    job->ReadUserMap = [this](const std::string& path) -> Result<csv::Rows> {
      mapsRead.push_back(path);
      return userMap;
    };
    return job;
  }
  std::string Run(Err* err, const std::string& from = "grp/demo", migration::TaskRecord* record = nullptr) {
    TestTask task;
    ::testing::internal::CaptureStdout();
    *err = Job()->Do(task.ctx, from, kTo);
    if (record != nullptr) *record = task.record;
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(MemberDo, OldGitlabMergesGroupMembersAndAddsByLevel) {
  EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("11.4.4"));
  EXPECT_CALL(*gitlab, ListProjectMembers("grp/demo"))
      .WillOnce(Return(std::vector<gitlab::MemberItem>{M("ann", "30"), M("bob", "10"), M("eve", "40"), M("dan", "50")}));
  EXPECT_CALL(*gitlab, ListGroupMembers("grp"))
      .WillOnce(Return(std::vector<gitlab::MemberItem>{M("ann", "50"), M("cid", "20"), M("bob", "5")}));
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo, "org-internal")));
  {
    InSequence order;
    EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-internal", "u-bob,u-cid", 10)).WillOnce(Return(std::nullopt));
    EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-internal", "u-ann", 40))
        .WillOnce(Return(Error("user not in organisation")));
  }
  Err err;
  std::string out = Run(&err);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, kStart +
                     WarnLine("添加成员失败，请核对账号UID:[u-ann] 是否正确，并被邀请到企业 "
                              "[https://devops.pelmar.com/organization/org-member/org-1] 下。") +
                     kSucceeded);
  EXPECT_EQ(mapsRead, std::vector<std::string>{"/maps/users.csv"});
}

TEST_F(MemberDo, NewGitlabAsksOnlyForProjectMembers) {
  EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("13.12.15-ee"));
  EXPECT_CALL(*gitlab, ListProjectMembers("grp/demo"))
      .WillOnce(Return(std::vector<gitlab::MemberItem>{M("ann", "40"), M("bob", "30"), M("cid", "30"), M("bob", "20")}));
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  {
    InSequence order;
    EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-1", "u-bob", 10)).WillOnce(Return(std::nullopt));
    EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-1", "u-bob,u-cid", 30)).WillOnce(Return(std::nullopt));
    EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-1", "u-ann", 40)).WillOnce(Return(std::nullopt));
  }
  Err err;
  EXPECT_EQ(Run(&err), kStart + kSucceeded);
  EXPECT_FALSE(err);
}

TEST_F(MemberDo, RecordCountsAddedMembersAndWhySkippedOnesWereLeftOut) {
  EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("16.0.0"));
  EXPECT_CALL(*gitlab, ListProjectMembers("grp/demo"))
      .WillOnce(Return(std::vector<gitlab::MemberItem>{M("ann", "40"), M("zed", "30"), M("bob", "30"), M("dan", "30"),
                                                       M("cid", "10")}));
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  {
    InSequence order;
    EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-1", "u-cid", 10)).WillOnce(Return(std::nullopt));
    // The service names the ids it does not know; an id that merely starts another one does not count.
    EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-1", "u-bob", 30))
        .WillOnce(Return(Error("SDKError:\n   Code: UserNotFound\n   Message: users u-bob are not members\n")));
    EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-1", "u-ann", 40))
        .WillOnce(Return(Error("users u-ann2 are not members")));
  }
  migration::TaskRecord record;
  Err err;
  Run(&err, "grp/demo", &record);
  EXPECT_FALSE(err);
  EXPECT_EQ(record.members_added, 1);
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const auto& m : record.members_skipped) skipped.emplace_back(m.name, m.reason);
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{{"zed", "no mapping"},
                                                                       {"dan", "no mapping"},
                                                                       {"bob", "unknown at target"},
                                                                       {"ann", "refused"}}));
}

TEST_F(MemberDo, OldGitlabEdgePaths) {
  {
    SCOPED_TRACE("unreadable version, single-segment path");
    EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("+unknown"));
    EXPECT_CALL(*gitlab, ListProjectMembers("demo")).WillOnce(Return(std::vector<gitlab::MemberItem>{M("ann", "30")}));
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
    EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-1", "u-ann", 30)).WillOnce(Return(std::nullopt));
    Err err;
    EXPECT_EQ(Run(&err, "demo"), kStart + FailLine("获取 Gitlab 版本号失败，请检查 Gitlab 是否正常运行") +
                                     WarnLine("从 demo 获取顶级组失败，跳过组成员迁移") + kSucceeded);
    EXPECT_FALSE(err);
  }
  {
    SCOPED_TRACE("group listing fails");
    EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("9.5.0"));
    EXPECT_CALL(*gitlab, ListProjectMembers("grp/demo")).WillOnce(Return(std::vector<gitlab::MemberItem>{}));
    EXPECT_CALL(*gitlab, ListGroupMembers("grp")).WillOnce(Return(Refused("403 Forbidden")));
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
    Err err;
    EXPECT_EQ(Run(&err),
              kStart + FailLine("调用 Gitlab 获取 [grp/demo] 项目成员信息失败，403 Forbidden") + kSucceeded);
    EXPECT_FALSE(err);
  }
  {
    SCOPED_TRACE("project listing fails: group not asked");
    EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("9.5.0"));
    EXPECT_CALL(*gitlab, ListProjectMembers("grp/demo")).WillOnce(Return(Refused("404 Not Found")));
    EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
    Err err;
    EXPECT_EQ(Run(&err),
              kStart + FailLine("调用 Gitlab 获取 [grp/demo] 项目成员信息失败，404 Not Found") + kSucceeded);
    EXPECT_FALSE(err);
  }
}

TEST_F(MemberDo, UserMapWithThreeFieldsFailsTheJob) {
  userMap = {{"ann", "u-ann", "extra"}, {"bob", "u-bob", "extra"}};
  EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("15.0.0"));
  EXPECT_CALL(*gitlab, ListProjectMembers("grp/demo")).WillOnce(Return(std::vector<gitlab::MemberItem>{M("ann", "30")}));
  Err err;
  EXPECT_EQ(Run(&err), kStart + kFailed);  // the map's error text is the task runner's to report
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "异常映射数据 [ann u-ann extra]，丢弃\n");
}

TEST_F(MemberDo, TargetRepositoryMissingFailsTheJob) {
  EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("15.0.0"));
  EXPECT_CALL(*gitlab, ListProjectMembers("grp/demo")).WillOnce(Return(std::vector<gitlab::MemberItem>{M("ann", "30")}));
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(Refused("project not found")));
  Err err;
  EXPECT_EQ(Run(&err), kStart + FailLine("调用 Pelmar 获取 [grp/demo] 项目信息失败，project not found") + kFailed);
  EXPECT_TRUE(err);
}

TEST_F(MemberDo, NobodyMappedMeansNoCreationCall) {
  EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("15.0.0"));
  EXPECT_CALL(*gitlab, ListProjectMembers("grp/demo"))
      .WillOnce(Return(std::vector<gitlab::MemberItem>{M("zed", "30"), M("dan", "40")}));
  EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
  Err err;
  EXPECT_EQ(Run(&err), kStart + kSucceeded);
  EXPECT_FALSE(err);
}

// Members through groups, with and without the choice to carry them. GitLab's listing of all
// members holds the own members too; a user it lists through two routes (older GitLab lists each
// route) ends at the higher level, and so does a user who is both an own and an inherited member.
TEST_F(MemberDo, InheritedMembersGoOverOnlyWithTheChoice) {
  using Members = std::vector<gitlab::MemberItem>;
  using Calls = std::vector<std::pair<int32_t, std::string>>;  // level, ids
  struct Case {
    std::string name;
    Members own;
    std::optional<Members> all;  // none: the listing fails
    Calls without;               // creations without the choice
    Calls with;                  // and with it
    std::string withLines;       // lines between start and end, with the choice
  } cases[] = {
      {"own members only", {M("ann", "30")}, Members{M("ann", "30")}, {{30, "u-ann"}}, {{30, "u-ann"}}, ""},
      {"inherited from the project's group",
       {M("ann", "30")},
       Members{M("ann", "30"), M("bob", "40")},
       {{30, "u-ann"}},
       {{30, "u-ann"}, {40, "u-bob"}},
       ""},
      {"member of a group the project is shared with, unmapped user left out",
       {},
       Members{M("cid", "30"), M("zed", "30")},
       {},
       {{30, "u-cid"}},
       ""},
      {"own member higher through a group: the higher level wins",
       {M("ann", "20")},
       Members{M("ann", "40")},
       {{10, "u-ann"}},
       {{40, "u-ann"}},
       ""},
      {"listed once per route: the higher level wins",
       {},
       Members{M("bob", "20"), M("bob", "30"), M("bob", "10")},
       {},
       {{30, "u-bob"}},
       ""},
      {"listing of all members fails: own members still go over",
       {M("ann", "30")},
       std::nullopt,
       {{30, "u-ann"}},
       {{30, "u-ann"}},
       FailLine("调用 Gitlab 获取 [grp/demo] 项目成员信息失败，403 Forbidden")},
  };
  for (const auto& c : cases) {
    for (bool choice : {false, true}) {
      SCOPED_TRACE(c.name + (choice ? " (with the choice)" : " (without)"));
      inherited = choice;
      EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("16.4.0"));
      EXPECT_CALL(*gitlab, ListProjectMembers("grp/demo")).WillOnce(Return(c.own));
      if (choice) {
        EXPECT_CALL(*gitlab, ListProjectAllMembers("grp/demo"))
            .WillOnce(Return(c.all ? Result<Members>(*c.all) : Result<Members>(Refused("403 Forbidden"))));
      }
      EXPECT_CALL(*pelmar, GetProject(kTo, "org-1")).WillOnce(Return(TargetProject(31, kTo)));
      Calls calls;
      EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-1", _, _))
          .WillRepeatedly([&](const std::string&, const std::string&, const std::string& ids, int32_t level) -> Err {
            calls.emplace_back(level, ids);
            return std::nullopt;
          });
      Err err;
      std::string out = Run(&err);
      EXPECT_FALSE(err);
      EXPECT_EQ(calls, choice ? c.with : c.without);
      EXPECT_EQ(out, kStart + (choice ? c.withLines : "") + kSucceeded);
      ::testing::Mock::VerifyAndClearExpectations(gitlab.get());
      ::testing::Mock::VerifyAndClearExpectations(pelmar.get());
    }
  }
}

// The dry run's count: asked for without the choice, the listing of all members is read only to
// count the users it adds; a failed listing then leaves the count unknown and says nothing.
TEST_F(MemberDo, InheritedMembersAreCountedWithoutBeingCarried) {
  struct Case {
    std::string version;
    Result<std::vector<gitlab::MemberItem>> all;
    std::optional<size_t> inheritedCount;
  } cases[] = {
      {"16.4.0", std::vector<gitlab::MemberItem>{M("ann", "30"), M("bob", "40"), M("cid", "10")}, 2},
      {"16.4.0", Refused("500 Internal Server Error"), std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return(c.version));
    EXPECT_CALL(*gitlab, ListProjectMembers("grp/demo")).WillOnce(Return(std::vector<gitlab::MemberItem>{M("ann", "50")}));
    EXPECT_CALL(*gitlab, ListProjectAllMembers("grp/demo")).WillOnce(Return(c.all));
    auto job = Job();
    job->CountInherited = true;
    ::testing::internal::CaptureStdout();
    auto members = job->getMigrationMembers("grp/demo");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Pairs(members), (std::vector<std::pair<std::string, std::string>>{{"ann", "50"}}));
    EXPECT_EQ(job->OwnCount, std::optional<size_t>(1));
    EXPECT_EQ(job->InheritedCount, c.inheritedCount);
    ::testing::Mock::VerifyAndClearExpectations(gitlab.get());
  }
}

// With the real task-file reader: a readable map of the wrong width fails the job, a map that
// cannot be parsed ends the process with status 1, a missing map fails the job.
class MemberUserMapFile : public ::testing::Test {
 protected:
  std::shared_ptr<NiceMock<MockGitlab>> gitlab = std::make_shared<NiceMock<MockGitlab>>();
  std::shared_ptr<NiceMock<MockPelmar>> pelmar = std::make_shared<NiceMock<MockPelmar>>();
  TempDir tmp;
  std::string path = tmp.path() + "/users.csv";

  void SetUp() override {
    ON_CALL(*gitlab, GetVersion()).WillByDefault(Return("15.0.0"));
    ON_CALL(*gitlab, ListProjectMembers("grp/demo"))
        .WillByDefault(Return(std::vector<gitlab::MemberItem>{M("ann", "30")}));
    ON_CALL(*pelmar, GetProject(kTo, "org-1")).WillByDefault(Return(TargetProject(31, kTo)));
  }
  void Write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  Err Run() {
    ::testing::internal::CaptureStdout();
    Err err = migration::member::NewGitlab2PelmarJob(gitlab, pelmar, "org-1", path)->Do(TestTask().Ctx(), "grp/demo", kTo);
    ::testing::internal::GetCapturedStdout();
    return err;
  }
};

TEST_F(MemberUserMapFile, ReadThroughTheTaskFileClient) {
  Write("ann,u-ann\r\n\r\nbob,u-bob\r\n");
  EXPECT_CALL(*pelmar, CreateProjectMember("31", "org-1", "u-ann", 30)).WillOnce(Return(std::nullopt));
  EXPECT_FALSE(Run());

  Write("ann,u-ann,x\nbob,u-bob,y\n");
  Err err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "异常映射数据 [ann u-ann x]，丢弃\n");

  std::filesystem::remove(path);
  EXPECT_TRUE(Run());
}

// The reader hands the parse error back instead of ending the process (the run decides that it
// ends the command); the job fails with it.
TEST_F(MemberUserMapFile, UnparsableMapFailsTheJobWithItsLine) {
  Write("ann,u-ann\nbob,u-bob,extra\n");
  Err err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->line, 2);
}

}  // namespace
}  // namespace pelmar::testing
