#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "conf/config.h"
#include "console/draw.h"
#include "server.h"
#include "gitlab/gitlab.h"
#include "taskfile/gen.h"
#include "stop.h"

namespace {

using ::testing::_;
using ::testing::Return;
using namespace pelmar;

class MockAPI : public gitlab::API {
 public:
  MOCK_METHOD(Result<std::vector<gitlab::User>>, GetAllUsers, (), (override));
  MOCK_METHOD(Result<gitlab::ProjectItem>, GetProjectByPath, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<gitlab::ProtectBranch>>, GetProjectProtectBranches, (const std::string&), (override));
  MOCK_METHOD(std::string, GetVersion, (), (override));
  MOCK_METHOD(Result<std::vector<gitlab::ProjectItem>>, ListAllProjects, (bool), (override));
  MOCK_METHOD(Result<std::vector<gitlab::MemberItem>>, ListGroupMembers, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<gitlab::MergeRequestItem>>, ListMergeRequests, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<std::vector<gitlab::MemberItem>>, ListProjectAllMembers, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<gitlab::MemberItem>>, ListProjectMembers, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<gitlab::Webhook>>, ListProjectWebhooks, (const std::string&), (override));
};

class MockFile : public csv::Operator {
 public:
  MOCK_METHOD(Err, Input, (const csv::Rows&), (override));
  MOCK_METHOD(Result<csv::Rows>, OutPut, (), (override));
};

const std::string kWarn = "\x1b[33m【警告】\x1b[0m ";
const std::string kFail = "\x1b[31m【失败】\x1b[0m ";

gitlab::ProjectItem Project(const std::string& path, const std::string& visibility) {
  gitlab::ProjectItem p;
  p.PathWithNamespace = path;
  p.Visibility = visibility;
  return p;
}

class GenTest : public ::testing::Test {};

TEST_F(GenTest, ProjectRowsMirrorThePathAndCodeTheVisibility) {
  MockAPI api;
  MockFile file;
  std::vector<gitlab::ProjectItem> projects = {Project("acme/a.b", "private"), Project("acme/web", "internal"),
                                               Project("open/kit", "public"), Project("x/ten", "10"),
                                               Project("x/twenty", "20"), Project("x/odd", "Public")};
  csv::Rows expected = {{"acme/a.b", "acme/a.b", "0"}, {"acme/web", "acme/web", "10"}, {"open/kit", "open/kit", "20"},
                        {"x/ten", "x/ten", "10"},      {"x/twenty", "x/twenty", "20"}, {"x/odd", "x/odd", "0"}};
  EXPECT_CALL(api, ListAllProjects(false)).WillOnce(Return(projects));
  EXPECT_CALL(file, Input(expected)).WillOnce(Return(Err{}));
  ::testing::internal::CaptureStdout();
  gen::GenerateProjectTasks(api, file, "projects.csv", "123", "https://gitlab.example.com", false);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, console::RenderTable({"source URL", "target path(123)", "Visibility"}, expected));
  EXPECT_NE(out.find("TARGET PATH(123)"), std::string::npos);
}

// The switch is the generation's own decision on the value it was given: the configuration is
// not written.
TEST_F(GenTest, PublicHostSwitchesToMembershipOnlyWhenNeeded) {
  struct Case {
    std::string endpoint;
    bool as_member_before;
    bool asked_membership;
    std::string printed;  // what comes before the table
  };
  const Case cases[] = {
      {"https://gitlab.com", false, true, kWarn + "导入来源为PaaS平台 https://gitlab.com, 仅支持导入作为成员的仓库\n"},
      {"https://github.com/api/v4", false, true,
       kWarn + "导入来源为PaaS平台 https://github.com/api/v4, 仅支持导入作为成员的仓库\n"},
      {"https://gitlab.com:443", false, false, ""},
      {"https://GitLab.com", false, false, ""},
      {"gitlab.com", false, false, ""},
      {"https://gitlab.example.com", false, false, ""},
      {"https://gitlab.com", true, true, ""},
      {"http://bad host", true, true, ""},  // the host is not looked at: no parse warning
  };
  for (const auto& c : cases) {
    MockAPI api;
    MockFile file;
    EXPECT_CALL(api, ListAllProjects(c.asked_membership)).WillOnce(Return(std::vector<gitlab::ProjectItem>{}));
    EXPECT_CALL(file, Input(csv::Rows{})).WillOnce(Return(Err{}));
    ::testing::internal::CaptureStdout();
    gen::GenerateProjectTasks(api, file, "p.csv", "9", c.endpoint, c.as_member_before);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.printed + console::RenderTable({"source URL", "target path(9)", "Visibility"}, {})) << c.endpoint;
  }
}

TEST_F(GenTest, IsPublicCodeHostingComparesTheHostPartExactly) {
  const std::pair<std::string, bool> cases[] = {
      {"https://gitlab.com", true},     {"http://github.com/", true},     {"https://gitee.com/api/v4", true},
      {"https://bitbucket.org", true},  {"https://codeberg.org", true},   {"https://gitlab.com:443", false},
      {"https://GITLAB.COM", false},    {"https://www.gitlab.com", false}, {"gitlab.com", false},
      {"https://user@gitlab.com", true}, {"", false},
  };
  for (const auto& [host, expected] : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gen::IsPublicCodeHosting(host), expected) << host;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << host;
  }
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(gen::IsPublicCodeHosting("https://git hub.com"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            kWarn + "解析源Host出错，请检查 https://git hub.com 配置，错误原因：parse \"https://git hub.com\": invalid "
                    "character \" \" in host name\n");
  for (const auto& host : gen::PublicCodeHosting) {
    EXPECT_EQ(host.find_first_of(":/"), std::string::npos) << host;
  }
  EXPECT_NE(std::find(gen::PublicCodeHosting.begin(), gen::PublicCodeHosting.end(), "gitlab.com"),
            gen::PublicCodeHosting.end());
}

TEST_F(GenTest, FailedListingLeavesTheFileAlone) {
  MockAPI api;
  MockFile file;
  std::vector<gitlab::ProjectItem> none;
  EXPECT_CALL(api, ListAllProjects(_)).WillOnce(Return(std::unexpected(Error("Gitlab:ListAllProjects 调用失败，错误原因：boom"))));
  EXPECT_CALL(file, Input(_)).Times(0);
  ::testing::internal::CaptureStdout();
  gen::GenerateProjectTasks(api, file, "lists/projects.csv", "7", "https://gitlab.example.com", false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            kFail + "调用Gitlab获取仓库列表异常，错误信息：Gitlab:ListAllProjects 调用失败，错误原因：boom\n" + kWarn +
                "由于列表获取失败，未写入任务文件 lists/projects.csv，已有内容保持不变。\n" +
                console::RenderTable({"source URL", "target path(7)", "Visibility"}, {}));

  EXPECT_CALL(api, GetAllUsers()).WillOnce(Return(std::unexpected(Error("Gitlab:GetAllUsers 调用失败"))));
  ::testing::internal::CaptureStdout();
  gen::GenerateUserTasks(api, file, "users.csv");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            kFail + "Get all users failed\n" + kWarn + "由于列表获取失败，未写入任务文件 users.csv，已有内容保持不变。\n" +
                console::RenderTable({"源平台 username", "目标平台 uuid"}, {}));
}

TEST_F(GenTest, UserRowsCarryThePlaceholderAndWriteFailuresStillShowTheTable) {
  MockAPI api;
  MockFile file;
  std::vector<gitlab::User> users = {{3, "jdoe"}, {7, "bob"}};
  csv::Rows rows = {{"jdoe", "vostra-uuid"}, {"bob", "vostra-uuid"}};
  EXPECT_CALL(api, GetAllUsers()).WillOnce(Return(users));
  EXPECT_CALL(file, Input(rows)).WillOnce(Return(Err(Error("open file failed users.csv"))));
  ::testing::internal::CaptureStdout();
  gen::GenerateUserTasks(api, file, "users.csv");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "generate csv failed with open file failed users.csv" + console::RenderTable({"源平台 username", "目标平台 uuid"}, rows));
}

TEST_F(GenTest, UnknownTaskTypeWritesNothing) {
  pelmar::testing::TempDir dir;
  std::string file = dir.path() + "/out.csv";
  conf::ImportSettings config;
  config.Source.APIEndpoint = "http://127.0.0.1:9";
  config.Source.AccessToken = "tok";
  config.Target.OrgID = "1";
  for (std::string type : {"Project", "users", ""}) {
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(gen::GenerateTasks(config, pelmar::testing::ProcessToken(), file, type));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              kFail + "抱歉，您输入的 " + type + " 类型不正确，仅支持 --gen project 或 --gen user\n");
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// An address that cannot be parsed ends the command: the condition comes back, nothing is printed
// or written (app prints the line).
TEST_F(GenTest, UnparsableSourceAddressIsFatalAndWritesNothing) {
  pelmar::testing::TempDir dir;
  std::string file = dir.path() + "/projects.csv";
  conf::ImportSettings config;
  config.Source.APIEndpoint = "http://git lab.example.com";
  ::testing::internal::CaptureStdout();
  auto fatal = gen::GenerateTasks(config, pelmar::testing::ProcessToken(), file, "project");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->text,
            "Failed to create client: parse \"http://git lab.example.com\": invalid character \" \" in host name");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(GenTest, TemplatesHaveTheDocumentedShape) {
  ASSERT_EQ(gen::TasksLocalTemplateData.size(), 1u);
  EXPECT_EQ(gen::TasksLocalTemplateData[0], (csv::Row{"/Users/my/Downloads/groupname/demo", "groupname/demo", "10"}));
  ASSERT_EQ(gen::TasksCommonHostingTemplateData.size(), 4u);
  for (const auto& row : gen::TasksCommonHostingTemplateData) {
    ASSERT_EQ(row.size(), 3u);
    EXPECT_TRUE(row[0].starts_with("https://")) << row[0];
    EXPECT_TRUE(row[0].ends_with("/namesapce/demo.git")) << row[0];
    EXPECT_EQ(row[1], "namesapce/demo");
    EXPECT_EQ(row[2], "10");
  }
}

}  // namespace
