/*
 * Runs the import's dry run against mocked services and a recording git client, and checks the
 * verdict, reason and output it gives for each row. A test writes its project list to disk, sets
 * the calls it expects, then runs the check and compares the returned records with the rows by
 * index. Expectations have to be set before the run, because the mocks answer from them. A blocked
 * row still yields an outcome, with all_passed false; an empty outcome means that the run could
 * not start.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "migration/preflight.h"
#include "migration_run_fixture.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Return;
using ::testing::StrictMock;

// A common-source configuration with stand-in clients.
class Preflight : public RunFixture {
 protected:
  // The base SetUp has to run first, since the fields set here go on top of its configuration.
  // Assigning a fresh Remote drops the source settings it left, so only these three differ from
  // the defaults.
  void SetUp() override {
    RunFixture::SetUp();
    auto& source = config.Import.Source;
    source = conf::Remote{};
    source.Platform = "common";
    source.Username = "reader";
    source.Password = "pw";
  }
  // Opening the file truncates it, so a second call in one test replaces the earlier list. The
  // temporary stream closes at the end of the statement, which puts the rows on disk before Check
  // reads them.
  void Rows(const std::string& text) { std::ofstream(config.Import.ProjectListPath) << text; }
  std::optional<preflight::Outcome> Check(std::string* out) { return DryRun(out); }
};

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The status is set apart from the text; the 403 error in the next test carries its code in the
// text alone.
Error NotFound() {
  Error err("SDKError:\n   StatusCode: 404\n   Code: RepositoryNotFound\n");
  err.status = 404;
  return err;
}

TEST_F(Preflight, ReasonsOfBlockedRowsAndNothingWritten) {
  Rows("https://h/a.git,t/a,\n"        // passes
       "https://h/b.git,t/b,10 \n"     // visibility with a blank
       "https://h/c.git,t/c,\n"        // target lookup fails for another reason than absence
       "https://h/d.git,../d,\n"       // working copy outside the working directory
       "https://h/e.git,t/e,\n");      // working copy already there
  fs::create_directories(tmp.path() + "/work/t/e");
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(target::Organization{7, "o"}));
  EXPECT_CALL(*pelmar, GetProject(_, "org-1")).WillRepeatedly(Return(std::unexpected(NotFound())));
  // gmock tries the newest matching expectation first, so this one must come after the general one
  // above. In the other order the wildcard would answer for t/c with a 404.
  EXPECT_CALL(*pelmar, GetProject("t/c", "org-1"))
      .WillOnce(Return(std::unexpected(Error("SDKError:\n   StatusCode: 403\n   Code: Forbidden\n"))));
  std::string out;
  auto outcome = Check(&out);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->all_passed);
  ASSERT_EQ(outcome->records.size(), 5u);
  // Indexed by row, so the order must follow the list above. Row 2 shows two blanks after 10: one
  // belongs to the cell, the other to the message. Row 3 shows the error's three lines folded into
  // one.
  const std::string reasons[] = {
      "",
      "仓库可见性 10  无效，须为整数（0 为私有）",
      "无法确认目标路径是否空闲：SDKError: StatusCode: 403 Code: Forbidden",
      "目标仓库路径 ../d 不在工作目录之内",
      "工作目录 " + tmp.path() + "/work/t/e 已存在，导入时拉取会失败",
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome->records[i].verdict, i == 0 ? migration::Verdict::kPass : migration::Verdict::kBlocked);
    EXPECT_EQ(outcome->records[i].reason, reasons[i]);
    EXPECT_EQ(outcome->records[i].branches, 1);  // the source's refs, listed with the source credentials
  }
  EXPECT_EQ(git->made.front().username, "reader");
  // Five listings for five rows: a row blocked by its visibility or target still has its source
  // read.
  EXPECT_EQ(git->listed.size(), 5u);
  EXPECT_TRUE(git->calls.empty());  // neither fetch nor push
  EXPECT_FALSE(fs::exists(tmp.path() + "/work/t/a"));
  EXPECT_THAT(out, ::testing::EndsWith(WarnLine("预检查结束，总任务数：5，通过：1，提醒：0，阻塞：4")));
}

TEST_F(Preflight, SourceProblemsBlockTheRow) {
  struct Case {
    std::string name;
    Err listError;
    std::vector<transfer::RemoteRef> refs;
    std::string reason;
  } cases[] = {
      {"unreachable", Error("authentication failed for https://h/a.git"), {},
       "来源仓库无法读取：authentication failed for https://h/a.git"},
      {"empty", std::nullopt, {}, "来源仓库没有任何分支或标签，导入时拉取会失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows("https://h/a.git,t/a\n");
    // Both fields are assigned on each pass, so the first case's error is cleared before the empty
    // repository is tried.
    git->listError = c.listError;
    git->localRefs = c.refs;
    // Expectations from the first pass stay on the mock but are used up; the ones added in this
    // pass are newer and match first.
    EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(target::Organization{7, "o"}));
    EXPECT_CALL(*pelmar, GetProject("t/a", "org-1")).WillOnce(Return(std::unexpected(NotFound())));
    std::string out;
    auto outcome = Check(&out);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->all_passed);
    EXPECT_EQ(outcome->records[0].reason, c.reason);
  }
}

TEST_F(Preflight, UnreachableOrganisationBlocksEveryRowWithoutAskingForThem) {
  config.Import.Source.Platform = "local";
  Rows(tmp.path() + "/repo,t/a\n");
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(std::unexpected(Error("InvalidAccessKeyId"))));
  std::string out;
  auto outcome = Check(&out);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->records[0].reason, "目标企业无法访问：InvalidAccessKeyId");
  EXPECT_THAT(out, Not(HasSubstr("调用 Pelmar")));
}

// The cutover's dry run of GitLab rows: the sync check, the freeze check and the source check all
// read the one answer to the row's project look-up. StrictMock counts the look-ups.
TEST_F(RunFixture, SyncAndFreezeLookEachProjectUpOnce) {
  options.Sync = true;
  options.FreezeSource = true;
  options.Journal = tmp.path() + "/journal.jsonl";
  // The journal's target_id 5 is the id the target look-up returns for t/a below, and that row
  // comes out as synced although its target exists.
  WriteFile(options.Journal, R"({"row":1,"source":"g/a","target":"t/a","result":"succeeded","target_id":5})" "\n");
  WriteFile(config.Import.ProjectListPath, "g/a,t/a\ng/b,t/b\n");  // a copy to top up, and a fresh row
  WriteFile(config.Import.UserMapPath, "ann,u-ann\n");
  gitlab::ProjectItem project;
  project.ID = 11;
  project.AccessLevel = 50;
  project.SSHURLToRepo = "ssh://git@127.0.0.1:1/g/a.git";
  EXPECT_CALL(*gitlab, GetProjectByPath("g/a")).WillOnce(Return(project));
  Error gone("Gitlab:GetProjectByPath g/b 调用失败，错误原因：404 Not Found");
  gone.status = 404;
  EXPECT_CALL(*gitlab, GetProjectByPath("g/b")).WillOnce(Return(std::unexpected(gone)));
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(target::Organization{7, "o"}));
  EXPECT_CALL(*pelmar, GetProject("t/a", "org-1")).WillOnce(Return(TargetProject(5, "t/a")));
  EXPECT_CALL(*pelmar, GetProject("t/b", "org-1")).WillOnce(Return(std::unexpected(NotFound())));
  std::string out;
  auto outcome = DryRun(&out);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->records.size(), 2u);
  EXPECT_TRUE(outcome->records[0].synced);
  EXPECT_THAT(outcome->records[0].reason, HasSubstr("将先归档（冻结）GitLab 源项目，再做最后一次同步"));
  EXPECT_EQ(outcome->records[1].reason, "来源项目无法访问：Gitlab:GetProjectByPath g/b 调用失败，错误原因：404 Not Found");
  EXPECT_EQ(git->listed.front(), "ls-remote ssh://git@127.0.0.1:1/g/a.git");  // the URL the look-up gave
}

// No call is expected on any client here: the missing OrgID ends the run with a single failure
// line.
TEST_F(Preflight, RunThatCannotStartGivesNoOutcome) {
  config.Import.Target.OrgID = "";
  std::string out;
  EXPECT_FALSE(Check(&out));
  EXPECT_EQ(out, FailLine("配置文件中缺少 OrgID 字段"));
}

}  // namespace
}  // namespace pelmar::testing
