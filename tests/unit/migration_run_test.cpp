#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/interrupt.h"
#include "migration/journal.h"

#include "base/text.h"
#include "migration/jobs/repository/repository.h"
#include "migration/run.h"
#include "migration_run_fixture.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using migration::repository::AuthBox;

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

using RunTest = RunFixture;

TEST_F(RunTest, RequiredFieldsFirstMissingOnlyAndNoClient) {
  struct Case {
    std::string name;
    std::function<void(conf::ConfigConf&)> change;
    std::string out;
  } cases[] = {
      {"gitlab without access token", [](auto& c) { c.Import.Source.AccessToken = ""; },
       FailLine("配置文件中缺少 AccessToken 字段")},
      {"source host and target org both missing: the source is reported",
       [](auto& c) {
         c.Import.Source.Host = "";
         c.Import.Target.OrgID = "";
       },
       FailLine("配置文件中缺少 Host 字段")},
      {"source endpoint before token", [](auto& c) {
         c.Import.Source.APIEndpoint = "";
         c.Import.Source.AccessToken = "";
       },
       FailLine("配置文件中缺少 APIEndpoint 字段")},
      {"target platform first on the target", [](auto& c) {
         c.Import.Target.Platform = "";
         c.Import.Target.SecretKey = "";
       },
       FailLine("配置文件中缺少 Platform 字段")},
      {"target secret key", [](auto& c) { c.Import.Target.SecretKey = ""; },
       FailLine("配置文件中缺少 SecretKey 字段")},
      {"local needs no source endpoint, but the target org", [](auto& c) {
         c.Import.Source.Platform = "local";
         c.Import.Source.APIEndpoint = "";
         c.Import.Source.Host = "";
         c.Import.Target.OrgID = "";
       },
       FailLine("配置文件中缺少 OrgID 字段")},
      {"common, target host", [](auto& c) {
         c.Import.Source.Platform = "common";
         c.Import.Target.Host = "";
       },
       FailLine("配置文件中缺少 Host 字段")},
      {"platform in another case does nothing", [](auto& c) {
         c.Import.Source.Platform = "GitLab";
         c.Import.Target.OrgID = "";
       },
       ""},
      {"empty platform does nothing", [](auto& c) { c.Import.Source.Platform = ""; }, ""},
  };
  const conf::ConfigConf complete = config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config = complete;
    c.change(config);
    EXPECT_EQ(RunImport(), c.out);
    EXPECT_TRUE(gitlabMade.empty());
    EXPECT_TRUE(pelmarMade.empty());
  }
}

TEST_F(RunTest, TargetClientFailureEndsTheRun) {
  pelmarError = Error("ParameterMissing");
  EXPECT_EQ(RunImport(), FailLine("初始化 pelmar cli 失败，错误原因 : ParameterMissing"));
  EXPECT_EQ(gitlabMade, std::vector<std::string>{"http://127.0.0.1:1/ glpat-secret"});
  EXPECT_EQ(pelmarMade, std::vector<std::string>{"ak sk 127.0.0.1:2"});
}

TEST_F(RunTest, ProjectListFailures) {
  const std::string path = config.Import.ProjectListPath;
  const std::string kEnd = FailLine("初始化导入项目失败");
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string head;                    // the output before the parser's own wording, or all of it
    bool parserWording;
  } cases[] = {
      {"missing file", std::nullopt,
       FailLine("打开仓库列表文件 [" + path + "] 失败，错误原因 : open " + path + ": no such file or directory\n"),
       false},
      {"rows of different widths", "a,b,10\nc,d\n",
       "\x1b[31m【失败】\x1b[0m 解析仓库列表文件 [" + path + "] 失败，错误原因 : ", true},
      {"stray quote", "a,b\"c,d\n", "\x1b[31m【失败】\x1b[0m 解析仓库列表文件 [" + path + "] 失败，错误原因 : ",
       true},
      {"one column", "a\nb\n", FailLine("读取到不合法的行内容 [a]") + FailLine("读取到不合法的行内容 [b]"), false},
      {"empty file", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.content) WriteFile(path, *c.content);
    std::string out = RunImport();
    if (c.parserWording) {
      EXPECT_THAT(out, ::testing::StartsWith(c.head));
      // The parse failure ends with a line break of its own, so an empty line follows it.
      EXPECT_THAT(out, ::testing::EndsWith("\n\n" + kEnd));
      EXPECT_EQ(Lines(out).size(), 3u) << out;
    } else {
      EXPECT_EQ(out, c.head + kEnd);
    }
  }
}

TEST_F(RunTest, ProjectListRows) {
  struct Case {
    std::string content;
    std::vector<std::vector<std::string>> rows;  // Source, Target, VisibilityLevel
    std::string out;
  } cases[] = {
      {"g/a,t/a,0\ng/b,t/b,\n", {{"g/a", "t/a", "0"}, {"g/b", "t/b", ""}}, ""},
      {"g/a,t/a\r\n\r\ng/b,t/b\r\n", {{"g/a", "t/a", ""}, {"g/b", "t/b", ""}}, ""},
      {"g/a,t/a,20,x\n", {{"g/a", "t/a", ""}}, ""},
      {"\"g,a\",\" t/a \",\"1\"\"0\"\n", {{"g,a", " t/a ", "1\"0"}}, ""},
      {"source,target,visibility\n", {{"source", "target", "visibility"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(config.Import.ProjectListPath, c.content);
    std::optional<std::vector<run::ImportProjectInstance>> got;
    EXPECT_EQ(Capture([&] { got = run::getImportProjectsInstanceFromFile(config.Import.ProjectListPath); }),
              c.out);
    ASSERT_TRUE(got);
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : *got) rows.push_back({r.Source, r.Target, r.VisibilityLevel});
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(RunTest, SelectAuthBox) {
  struct Case {
    std::string user, password, key;
    std::optional<AuthBox> box;
  } cases[] = {
      {"u", "p", "", AuthBox{"basic", "", "u", "p"}},
      {"u", "p", "/k", AuthBox{"basic", "", "u", "p"}},
      {"u", "", "/k", AuthBox{"ssh", "/k", "", ""}},
      {"", "p", "/k", AuthBox{"ssh", "/k", "", ""}},
      {"", "", "/k", AuthBox{"ssh", "/k", "", ""}},
      {"u", "", "", std::nullopt},
      {"", "p", "", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "|" + c.password + "|" + c.key);
    auto box = run::selectAuthBox(c.user, c.password, c.key);
    ASSERT_EQ(box != nullptr, c.box.has_value());
    if (!box) continue;
    EXPECT_EQ(box->Type, c.box->Type);
    EXPECT_EQ(box->SSHKeyPath, c.box->SSHKeyPath);
    EXPECT_EQ(box->Username, c.box->Username);
    EXPECT_EQ(box->Password, c.box->Password);
  }
}

TEST_F(RunTest, RepositoryJobByPlatform) {
  namespace repository = migration::repository;
  const std::string work = config.Import.WorkDir;
  std::shared_ptr<migration::Job> job;
  EXPECT_EQ(Capture([&] { job = run::selectRepositoryJobByPlatform(config.Import, "gitlab", gitlab, pelmar, work, "g/a", "t/sub/a"); }),
            "");
  auto g = std::dynamic_pointer_cast<repository::Gitlab2pelmar>(job);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->WorkDir, work + "/t/sub/a");
  EXPECT_FALSE(g->WorkDirError);
  EXPECT_EQ(g->Source->Type, "ssh");
  EXPECT_EQ(g->Source->SSHKeyPath, "/keys/source");
  EXPECT_EQ(g->Target->Type, "basic");
  EXPECT_EQ(g->PelmarOrgID, "org-1");

  job = run::selectRepositoryJobByPlatform(config.Import, "common", nullptr, pelmar, "", "https://h/x.git", "t//a/./b/");
  auto c = std::dynamic_pointer_cast<repository::Common2Pelmar>(job);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->WorkDir, "t/a/b");  // no working directory: relative to the current one

  config.Import.Source.LocalSSHKeyPath = "";
  job = run::selectRepositoryJobByPlatform(config.Import, "local", nullptr, pelmar, work, "/home/me/repo", "t/a");
  auto l = std::dynamic_pointer_cast<repository::Local2pelmar>(job);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->WorkDir, "/home/me/repo");  // the local repository itself, no source credentials needed

  EXPECT_EQ(Capture([&] { job = run::selectRepositoryJobByPlatform(config.Import, "svn", nullptr, pelmar, work, "s", "t"); }), "");
  EXPECT_FALSE(job);
  for (std::string platform : {"gitlab", "common"}) {
    EXPECT_EQ(Capture([&] { job = run::selectRepositoryJobByPlatform(config.Import, platform, gitlab, pelmar, work, "s", "t"); }),
              FailLine("请检查配置文件，源仓库的认证方式必须设置"));
    EXPECT_FALSE(job);
  }
  config.Import.Target.Password = "";
  EXPECT_EQ(Capture([&] { job = run::selectRepositoryJobByPlatform(config.Import, "local", nullptr, pelmar, work, "s", "t"); }),
            FailLine("请检查配置文件，目标仓库的认证方式必须设置"));
  EXPECT_FALSE(job);
}

TEST_F(RunTest, TargetPathsOutsideTheWorkDirAreRefused) {
  namespace repository = migration::repository;
  struct Case {
    std::string workDir, target;
  } cases[] = {
      {"/w", "../../home/me"}, {"/w", "/etc"}, {"/w", "."}, {"/w", ""}, {"/w", "a/../.."},
      {"/w", "a/../../w2/x"},  {"", ".."},     {"", "/tmp/x"}, {"", "./"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workDir + " + " + c.target);
    auto job = run::selectRepositoryJobByPlatform(config.Import, "gitlab", gitlab, pelmar, c.workDir, "s", c.target);
    auto g = std::dynamic_pointer_cast<repository::Gitlab2pelmar>(job);
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->WorkDirError);
    EXPECT_EQ(g->WorkDirError->text(),
              "目标仓库路径 [" + c.target + "] 不在工作目录 [" + (c.workDir.empty() ? "." : c.workDir) +
                  "] 之内，拒绝在该路径下创建或清理工作目录");
    EXPECT_EQ(g->WorkDir, "");
  }
}

// A target repository as the service reports it, with that visibility.
Result<target::ProjectItem> Visible(Result<target::ProjectItem> project, int32_t level) {
  project->Visibility = level;
  return project;
}

// The GitLab chain against mocks: three rows, the second fails in its git data job.
TEST_F(RunTest, GitlabRunChainsJobsAndSummarisesFailures) {
  config.Import.Target.LocalSSHKeyPath = "";
  WriteFile(config.Import.ProjectListPath, "g/a,t/a\ng/b,t/b\ng/c,t/c\n");
  WriteFile(config.Import.UserMapPath, "ann,u-ann\n");
  git->failPushFor = {"https://127.0.0.1:8443/t/b.git"};
  git->pushError = Error("rejected");
  auto& gl = *gitlab;
  auto& pm = *pelmar;
  EXPECT_CALL(gl, GetVersion()).WillRepeatedly(Return("16.0.0"));
  for (std::string name : {"a", "b", "c"}) {
    gitlab::ProjectItem source;
    source.Visibility = "private";
    source.SSHURLToRepo = "ssh://git@127.0.0.1:1/g/" + name + ".git";
    source.HTTPURLToRepo = "http://127.0.0.1:1/g/" + name + ".git";
    source.DefaultBranch = "main";
    EXPECT_CALL(gl, GetProjectByPath("g/" + name)).Times(2).WillRepeatedly(Return(source));
    EXPECT_CALL(pm, CreateProject("t/" + name, _, "org-1", source.HTTPURLToRepo, 0, 77))
        .WillOnce(Return(target::ProjectItem{}));
  }
  EXPECT_CALL(pm, GetOrganization("org-1")).Times(3).WillRepeatedly(Return(target::Organization{77, "o"}));
  // Each task reads its repository back after creating it and after setting the default branch.
  EXPECT_CALL(pm, GetProject("t/a", "org-1")).Times(6).WillRepeatedly(Return(TargetProject(1, "t/a")));
  EXPECT_CALL(pm, GetProject("t/b", "org-1")).Times(2).WillRepeatedly(Return(TargetProject(2, "t/b")));
  EXPECT_CALL(pm, GetProject("t/c", "org-1")).Times(6).WillRepeatedly(Return(TargetProject(3, "t/c")));
  EXPECT_CALL(pm, RemoveProject("2", "org-1")).WillOnce(Return(std::nullopt));
  EXPECT_CALL(pm, UpdateProject(_, "org-1", "main")).Times(2).WillRepeatedly(Return(std::nullopt));
  for (std::string name : {"a", "c"}) {
    EXPECT_CALL(gl, ListProjectWebhooks("g/" + name)).WillOnce(Return(std::vector<gitlab::Webhook>{}));
    EXPECT_CALL(gl, GetProjectProtectBranches("g/" + name)).WillOnce(Return(std::vector<gitlab::ProtectBranch>{}));
    EXPECT_CALL(gl, ListProjectMembers("g/" + name))
        .WillOnce(Return(std::vector<gitlab::MemberItem>{{"", "30", "ann"}}));
  }
  EXPECT_CALL(pm, CreateProjectMember("1", "org-1", "u-ann", 30)).WillOnce(Return(std::nullopt));
  EXPECT_CALL(pm, CreateProjectMember("3", "org-1", "u-ann", 30)).WillOnce(Return(std::nullopt));

  std::string out = RunImport();
  // One record per row at the end of the run, the failing job and its own error text included.
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].row, i + 1);
    EXPECT_EQ(migration::OutcomeText(records[i].result), i == 1 ? "failed" : "succeeded");
    EXPECT_EQ(records[i].failed_job, i == 1 ? "repository" : "");
    EXPECT_EQ(records[i].reason, i == 1 ? "rejected" : "");
    EXPECT_EQ(records[i].members_added, i == 1 ? 0 : 1);
    EXPECT_LE(records[i].start, records[i].end);
  }
  EXPECT_EQ(records[1].source, "g/b");
  EXPECT_EQ(records[1].target, "t/b");
  std::vector<std::string> starts;
  for (const auto& line : Lines(out)) {
    if (line.find("任务开始") != std::string::npos) starts.push_back(line.substr(line.find("> > > ")));
  }
  const std::vector<std::string> chain = {"> > > 仓库同步 [t/%s] 任务开始 ", "> > > Git数据同步 [t/%s]  任务开始 ",
                                          "> > > Webhook迁移 [t/%s] 任务开始 ", "> > > 保护分支迁移 [t/%s] 任务开始 ",
                                          "> > > 成员迁移 [t/%s] 任务开始 "};
  std::vector<std::string> expected;
  for (std::string name : {"a", "b", "c"}) {
    for (size_t i = 0; i < chain.size() && (name != "b" || i < 2); ++i) expected.push_back(base::Sprintf(chain[i], name));
  }
  EXPECT_EQ(starts, expected);
  EXPECT_THAT(out, HasSubstr(FailLine("+ + + 迁移 [ g/b -> t/b ] 任务失败，任务层级为阻塞层级，任务执行失败")));
  EXPECT_THAT(out, ::testing::EndsWith(WarnLine("迁移结束，总任务数：3, 失败数：1，失败任务：[g/b]")));
  EXPECT_EQ(gitlabMade.size(), 1u);
  EXPECT_EQ(pelmarMade.size(), 1u);
  EXPECT_FALSE(fs::exists(config.Import.WorkDir + "/t/a"));
}

// The user map is checked before the first task: a malformed row is one line naming the file and
// the line, and nothing is created at the target.
TEST_F(RunTest, MalformedUserMapStopsTheRunBeforeAnythingIsCreated) {
  WriteFile(config.Import.ProjectListPath, "g/a,t/a,10\n");
  const std::string path = config.Import.UserMapPath;
  struct Case {
    std::string map;
    int line;
    std::string reason;  // the start of it
  } cases[] = {
      {"ann,u-ann,x\n", 1, "应为 2 列（用户名,目标用户ID），实际为 3 列"},
      {"\n\r\nann,u-ann,x\nbob,u-bob,y\n", 3, "应为 2 列（用户名,目标用户ID），实际为 3 列"},
      {"ann,u-ann\nbob,u-bob,extra\n", 2, "record on line 2"},
      {"ann,u-ann\nbob,\"u-\"bob\n", 2, ""},
      {"ann\n", 1, "应为 2 列（用户名,目标用户ID），实际为 1 列"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map);
    WriteFile(path, c.map);
    std::string out = RunImport();  // StrictMocks: no call reaches either platform
    const std::string head = base::Sprintf(
        "成员映射文件 [%s] 第 %d 行格式错误，导入未开始，请修正后重试，错误原因：%s", path, c.line, c.reason);
    EXPECT_THAT(out, ::testing::StartsWith(FailLine(head).substr(0, FailLine(head).size() - 1)));
    EXPECT_EQ(Lines(out).size(), 1u);
  }
}

// A readable map is read once, before the first task, and handed to every member job.
TEST_F(RunTest, CheckedUserMapServesTheMemberJobs) {
  WriteFile(config.Import.ProjectListPath, "g/a,t/a,10\n");
  WriteFile(config.Import.UserMapPath, "ann,u-ann\n");
  gitlab::ProjectItem source;
  source.Visibility = "private";
  source.SSHURLToRepo = "ssh://git@127.0.0.1:1/g/a.git";
  EXPECT_CALL(*gitlab, GetProjectByPath("g/a")).Times(2).WillRepeatedly(Return(source));
  EXPECT_CALL(*gitlab, GetVersion()).WillOnce(Return("16.0.0"));
  EXPECT_CALL(*gitlab, ListProjectWebhooks("g/a")).WillOnce(Return(std::vector<gitlab::Webhook>{}));
  EXPECT_CALL(*gitlab, GetProjectProtectBranches("g/a")).WillOnce(Return(std::vector<gitlab::ProtectBranch>{}));
  EXPECT_CALL(*gitlab, ListProjectMembers("g/a")).WillOnce(::testing::Invoke([this](const std::string&) {
    // Edited while the run goes on: the run keeps to the map it checked.
    WriteFile(config.Import.UserMapPath, "ann,u-ann,broken\n");
    return Result<std::vector<gitlab::MemberItem>>(std::vector<gitlab::MemberItem>{{"", "30", "ann"}});
  }));
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(target::Organization{77, "o"}));
  EXPECT_CALL(*pelmar, CreateProject("t/a", _, "org-1", _, 10, 77)).WillOnce(Return(target::ProjectItem{}));
  EXPECT_CALL(*pelmar, GetProject("t/a", "org-1")).Times(6).WillRepeatedly(Return(Visible(TargetProject(1, "t/a"), 10)));
  EXPECT_CALL(*pelmar, UpdateProject("1", "org-1", "")).WillOnce(Return(std::nullopt));
  EXPECT_CALL(*pelmar, CreateProjectMember("1", "org-1", "u-ann", 30)).WillOnce(Return(std::nullopt));
  std::string out = RunImport();
  EXPECT_THAT(out, ::testing::EndsWith(OkLine("迁移结束，总任务数：1, 失败数：0，失败任务：[]")));
}

TEST_F(RunTest, MissingCredentialsStopAtTheFirstRowWithoutSummary) {
  WriteFile(config.Import.ProjectListPath, "https://h/a.git,t/a\nhttps://h/b.git,t/b\n");
  config.Import.Source.Platform = "common";
  config.Import.Target.Password = "";  // user name alone and no key file
  EXPECT_EQ(RunImport(), FailLine("请检查配置文件，目标仓库的认证方式必须设置") +
                                   FailLine("初始化仓库任务失败 common"));
  config.Import.Target.Password = "pw";
  config.Import.Source.LocalSSHKeyPath = "";
  EXPECT_EQ(RunImport(), FailLine("请检查配置文件，源仓库的认证方式必须设置") +
                                   FailLine("初始化仓库任务失败 common"));
  EXPECT_TRUE(gitlabMade.empty());
}

TEST_F(RunTest, LocalRunPushesEachRepositoryInPlace) {
  config.Import.Source = conf::Remote{};
  config.Import.Source.Platform = "local";
  const std::string repo = tmp.path() + "/repos/demo";
  fs::create_directories(repo + "/.git");
  WriteFile(config.Import.ProjectListPath, repo + ",t/demo\n");
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(target::Organization{77, "o"}));
  EXPECT_CALL(*pelmar, CreateProject("t/demo", "仓库迁移自本地仓库", "org-1", "", 10, 77))
      .WillOnce(Return(target::ProjectItem{}));
  EXPECT_CALL(*pelmar, GetProject("t/demo", "org-1")).Times(2).WillRepeatedly(Return(Visible(TargetProject(5, "t/demo"), 10)));
  std::string out = RunImport();
  EXPECT_EQ(git->calls, std::vector<std::string>{"push https://127.0.0.1:8443/t/demo.git @" + repo});
  EXPECT_THAT(out, ::testing::EndsWith(OkLine("迁移结束，总任务数：1, 失败数：0，失败任务：[]")));
  EXPECT_TRUE(fs::exists(repo + "/.git"));
  EXPECT_TRUE(gitlabMade.empty());
}

TEST_F(RunTest, EscapingTargetPathFailsItsTaskAndTouchesNothingOutside) {
  config.Import.Source.Platform = "common";
  const std::string victim = tmp.path() + "/victim";
  WriteFile(victim + "/keep.txt", "data");
  WriteFile(config.Import.ProjectListPath, "https://h/a.git,../victim\nhttps://h/b.git,t/b\n");
  // The refused row creates nothing on the target: only the second row reaches the service.
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(target::Organization{77, "o"}));
  EXPECT_CALL(*pelmar, CreateProject("t/b", _, "org-1", "", 10, 77)).WillOnce(Return(target::ProjectItem{}));
  EXPECT_CALL(*pelmar, GetProject("t/b", "org-1")).Times(2).WillRepeatedly(Return(Visible(TargetProject(9, "t/b"), 10)));
  std::string out = RunImport();
  EXPECT_THAT(out, ::testing::StartsWith(
                       InfoLine("+ + + 开始迁移 [ https://h/a.git -> ../victim ] 任务") +
                       InfoLine("> > > 仓库同步 [../victim] 任务开始 ") +
                       FailLine("目标仓库路径 [../victim] 不在工作目录 [" + config.Import.WorkDir +
                                "] 之内，拒绝在该路径下创建或清理工作目录") +
                       FailLine("> > > 仓库同步 [../victim] 任务失败 ") +
                       FailLine("+ + + 迁移 [ https://h/a.git -> ../victim ] 任务失败，任务层级为阻塞层级，任务执行失败")));
  EXPECT_THAT(out, ::testing::EndsWith(WarnLine("迁移结束，总任务数：2, 失败数：1，失败任务：[https://h/a.git]")));
  EXPECT_TRUE(fs::exists(victim + "/keep.txt"));
  const std::string work = config.Import.WorkDir;
  EXPECT_EQ(git->calls, (std::vector<std::string>{"fetch https://h/b.git @" + work + "/t/b",
                                                  "push https://127.0.0.1:8443/t/b.git @" + work + "/t/b"}));
}

TEST_F(RunTest, SummaryHidesPasswordsOfFailedSources) {
  config.Import.Source.Platform = "common";
  WriteFile(config.Import.ProjectListPath, "https://u:hunter2@h/a.git,t/a\n");
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(Refused("no org")));
  std::string out = RunImport();
  EXPECT_THAT(out, ::testing::EndsWith(WarnLine("迁移结束，总任务数：1, 失败数：1，失败任务：[https://u:xxxxx@h/a.git]")));
}

// The rows of a generic git host, each copied by the fake transfer.
class CommonRunTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    config.Import.Source.Platform = "common";
    options.Journal = tmp.path() + "/journal.jsonl";
    EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillRepeatedly(Return(target::Organization{77, "o"}));
  }
  // Expects a row's creation and lookup; `during` runs while the repository is made.
  void ExpectRow(const std::string& name, int id, std::function<void()> during = [] {}) {
    EXPECT_CALL(*pelmar, CreateProject("t/" + name, _, "org-1", "", 10, 77))
        .WillOnce(::testing::Invoke([during](auto&&...) {
          during();
          return Result<target::ProjectItem>(target::ProjectItem{});
        }));
    EXPECT_CALL(*pelmar, GetProject("t/" + name, "org-1")).WillRepeatedly(Return(Visible(TargetProject(id, "t/" + name), 10)));
  }
  std::vector<std::string> JournalLines() {
    std::ifstream in(options.Journal);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The rows the last run handled, as "row target result".
  std::vector<std::string> Ended() const {
    std::vector<std::string> ended;
    for (const auto& r : records) ended.push_back(std::to_string(r.row) + " " + r.target + " " + std::string(migration::OutcomeText(r.result)));
    return ended;
  }
};

TEST_F(CommonRunTest, EveryFinishedTaskIsJournaledAndResumeSkipsTheSucceededOnes) {
  WriteFile(config.Import.ProjectListPath, "https://u:pw@h/a.git,t/a\nhttps://h/b.git,t/b\nhttps://h/c.git,t/c\n");
  git->failPushFor = {"https://127.0.0.1:8443/t/b.git"};
  git->pushError = Error("rejected");
  ExpectRow("a", 1);
  ExpectRow("b", 2);
  ExpectRow("c", 3);
  EXPECT_CALL(*pelmar, RemoveProject("2", "org-1")).WillOnce(Return(std::nullopt));
  std::string out = RunImport();
  EXPECT_THAT(out, ::testing::EndsWith(WarnLine("迁移结束，总任务数：3, 失败数：1，失败任务：[https://h/b.git]")));
  // Each task's creation, then its end.
  auto lines = JournalLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], HasSubstr(R"("row":1,"source":"https://u:xxxxx@h/a.git","target":"t/a","result":"running")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("row":1,"source":"https://u:xxxxx@h/a.git","target":"t/a","result":"succeeded")"));
  EXPECT_THAT(lines[3], HasSubstr(R"("result":"failed","failed_job":"repository","reason":"rejected","created":true,)"
                                  R"("rolled_back":true,"target_id":2,)"));
  EXPECT_EQ(Ended(), (std::vector<std::string>{"1 t/a succeeded", "2 t/b failed", "3 t/c succeeded"}));
  ::testing::Mock::VerifyAndClearExpectations(pelmar.get());

  // Again with --resume: only the failed row runs.
  options.Resume = true;
  git->pushError.reset();
  git->calls.clear();
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillRepeatedly(Return(target::Organization{77, "o"}));
  ExpectRow("b", 2);
  out = RunImport();
  EXPECT_THAT(out, ::testing::StartsWith(InfoLine("运行日志记录该任务已成功，跳过 [ https://u:xxxxx@h/a.git -> t/a ]") +
                                         InfoLine("+ + + 开始迁移 [ https://h/b.git -> t/b ] 任务")));
  EXPECT_THAT(out, HasSubstr(OkLine("+ + + 迁移 [ https://h/b.git -> t/b ] 任务成功") +
                             InfoLine("运行日志记录该任务已成功，跳过 [ https://h/c.git -> t/c ]") +
                             OkLine("迁移结束，总任务数：3, 失败数：0，失败任务：[]")));
  EXPECT_EQ(git->calls.size(), 2u);  // the fetch and push of t/b
  EXPECT_EQ(Ended(), (std::vector<std::string>{"1 t/a skipped", "2 t/b succeeded", "3 t/c skipped"}));
  EXPECT_EQ(JournalLines().size(), 8u);
  EXPECT_EQ(runs, 2);
}

// A stop request ends the run after the task in progress; that task's repository goes even where
// the repository job's own rollback does not reach, and the summary counts what ran.
TEST_F(CommonRunTest, StopRequestEndsTheRunAfterTheTaskInProgress) {
  WriteFile(config.Import.ProjectListPath, "https://h/a.git,t/a\nhttps://h/b.git,t/b\nhttps://h/c.git,t/c\n");
  ExpectRow("a", 1);
  ExpectRow("b", 2, [] { base::ProcessStop().Request(SIGTERM); });
  EXPECT_CALL(*pelmar, RemoveProject("2", "org-1")).WillOnce(Return(std::nullopt));
  std::string out = RunImport();
  EXPECT_THAT(out, ::testing::EndsWith(
                       InfoLine("> > > 仓库同步 [t/b] 任务开始 ") + OkLine("> > > 仓库同步 [t/b] 任务成功 ") +
                       FailLine("+ + + 迁移 [ https://h/b.git -> t/b ] 任务中断：收到中断信号 SIGTERM，操作已中止") +
                       WarnLine("Git数据迁移失败，终止迁移并尝试回滚，开始清理Pelmar的仓库 org-1/2") +
                       OkLine("清理Pelmar的仓库 org-1/2 成功，请流程结束后再单独针对失败仓库进行迁移") +
                       WarnLine("迁移结束，总任务数：2, 失败数：1，失败任务：[https://h/b.git]")));
  // The report lists the row that never started; the summary above does not count it.
  EXPECT_EQ(Ended(), (std::vector<std::string>{"1 t/a succeeded", "2 t/b interrupted", "3 t/c not started"}));
  EXPECT_EQ(records[2].source, "https://h/c.git");
  auto lines = JournalLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[3], HasSubstr(R"("result":"interrupted","failed_job":"project",)"
                                  R"("reason":"收到中断信号 SIGTERM，操作已中止","created":true,"rolled_back":true)"));
  EXPECT_EQ(base::StopExitStatus(), 143);
}

// A repository that the journal records as this task's own unfinished creation is removed before
// the task starts over; one with another id at the same path is somebody else's and stays.
TEST_F(CommonRunTest, ResumeRemovesOnlyTheRepositoryTheJournalLeftBehind) {
  WriteFile(config.Import.ProjectListPath, "https://h/a.git,t/a\nhttps://h/b.git,t/b\n");
  auto left = [](const std::string& name, int64_t id) {
    migration::TaskRecord r;
    r.row = 1;
    r.source = "https://h/" + name + ".git";
    r.target = "t/" + name;
    r.result = migration::Outcome::kRunning;
    r.created = true;
    r.target_id = id;
    return migration::RecordToJson(r) + "\n";
  };
  WriteFile(options.Journal, left("a", 5) + left("b", 6));
  options.Resume = true;
  ExpectRow("a", 5);
  ExpectRow("b", 9);
  EXPECT_CALL(*pelmar, RemoveProject("5", "org-1")).WillOnce(Return(std::nullopt));
  std::string out = RunImport();
  EXPECT_THAT(out, ::testing::StartsWith(InfoLine("运行日志记录目标仓库 [t/a] 由上次未完成的任务创建，先删除再重新迁移") +
                                         InfoLine("+ + + 开始迁移 [ https://h/a.git -> t/a ] 任务")));
  EXPECT_THAT(out, HasSubstr(OkLine("+ + + 迁移 [ https://h/a.git -> t/a ] 任务成功") +
                             InfoLine("+ + + 开始迁移 [ https://h/b.git -> t/b ] 任务")));
  EXPECT_EQ(Ended(), (std::vector<std::string>{"1 t/a succeeded", "2 t/b succeeded"}));
  // Each new creation is written down at once, then the task's end.
  auto lines = JournalLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[2], HasSubstr(R"("target":"t/a","result":"running","failed_job":"","reason":"","created":true,)"
                                  R"("rolled_back":false,"target_id":5,)"));
  EXPECT_THAT(lines[3], HasSubstr(R"("target":"t/a","result":"succeeded")"));
}

// A torn last line of a killed run's journal is skipped with a warning; a missing journal runs all.
TEST_F(CommonRunTest, ResumeWarnsAboutWhatItCannotRead) {
  WriteFile(config.Import.ProjectListPath, "https://h/a.git,t/a\n");
  options.Resume = true;
  struct Case {
    std::optional<std::string> journal;
    std::string warning;
  } cases[] = {
      {std::nullopt, "未找到运行日志 " + options.Journal + "，将执行全部任务"},
      {std::string("{\"row\":1,\"sou"), "运行日志 " + options.Journal + " 第 1 行不完整或无法解析，已忽略"},
  };
  for (const auto& c : cases) {
    fs::remove(options.Journal);
    if (c.journal) WriteFile(options.Journal, *c.journal);
    ExpectRow("a", 1);
    std::string out = RunImport();
    EXPECT_THAT(out, ::testing::StartsWith(WarnLine(c.warning) + InfoLine("+ + + 开始迁移 [ https://h/a.git -> t/a ] 任务")));
    EXPECT_THAT(out, ::testing::EndsWith(OkLine("迁移结束，总任务数：1, 失败数：0，失败任务：[]")));
    ::testing::Mock::VerifyAndClearExpectations(pelmar.get());
    EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillRepeatedly(Return(target::Organization{77, "o"}));
  }
}

}  // namespace
}  // namespace pelmar::testing
