/*
 * Fills a task file with either rows listed from a source platform or fixed example rows, then
 * shows the same rows as a console table. GenerateTasks opens an API client for the configured
 * source and hands it, with a CSV client, to the project or user step. Each step lists first and
 * writes only if the listing succeeded, because writing replaces the file's content. Listing and
 * writing failures end as console messages, so a caller learns of them from no return value.
 */
#include "taskfile/gen.h"

#include "base/text.h"
#include "console/draw.h"
#include "console/message.h"
#include "gitlab/url.h"
#include "platforms/open.h"

namespace pelmar::gen {

const std::array<std::string, 5> PublicCodeHosting = {
    "gitlab.com", "github.com", "gitee.com", "bitbucket.org", "codeberg.org",
};

const csv::Rows TasksCommonHostingTemplateData = {
    {"https://github.com/namesapce/demo.git", "namesapce/demo", "10"},
    {"https://gitlab.com/namesapce/demo.git", "namesapce/demo", "10"},
    {"https://gitee.com/namesapce/demo.git", "namesapce/demo", "10"},
    {"https://bitbucket.org/namesapce/demo.git", "namesapce/demo", "10"},
};

const csv::Rows TasksLocalTemplateData = {
    {"/Users/my/Downloads/groupname/demo", "groupname/demo", "10"},
};

namespace {

// The organisation ID is joined straight onto the second heading, so "42" gives "target path(42)".
// This header goes to the console table only, not into the file.
std::vector<std::string> ProjectHeader(const std::string& orgID) {
  return {"source URL", "target path" + base::Sprintf("(%s)", orgID), "Visibility"};
}

// A failed write is printed and not passed on, so the callers still show their table after it.
void Write(csv::Operator& file, const csv::Rows& rows) {
  if (Err err = file.Input(rows)) console::PlainPrint(base::Sprintf("generate csv failed with %s", err->text()));
}

// After a failed listing the empty result must not wipe a task file the user may have edited.
void KeepFile(const std::string& path) {
  console::WarningPrintln(base::Sprintf("由于列表获取失败，未写入任务文件 %s，已有内容保持不变。", path));
}

}  // namespace

// Accepts both words and codes, so translating a result again leaves it unchanged. Anything else,
// including "private" and an empty string, becomes "0".
std::string translateVisibility2code(const std::string& visibility) {
  if (visibility == "public" || visibility == "20") return "20";
  if (visibility == "internal" || visibility == "10") return "10";
  return "0";
}

bool IsPublicCodeHosting(const std::string& host) {
  auto url = gitlab::ParseURL(host);
  if (!url) {
    console::WarningPrintln(base::Sprintf("解析源Host出错，请检查 %s 配置，错误原因：%s", host, url.error().text()));
    // An address that cannot be parsed counts as not public, which leaves the configured asMember
    // setting in force.
    return false;
  }
  for (const std::string& entry : PublicCodeHosting) {
    if (url->host == entry) return true;
  }
  return false;
}

void GenerateProjectTasks(source::API& client, csv::Operator& file, const std::string& taskFileName,
                          const std::string& orgID, const std::string& baseURL, bool asMember) {
  // A public host lists only the projects its user is a member of, whatever the configuration says.
  if (!asMember && IsPublicCodeHosting(baseURL)) {
    console::WarningPrintln(base::Sprintf("导入来源为PaaS平台 %s, 仅支持导入作为成员的仓库", baseURL));
    asMember = true;
  }
  // Declared outside the branches because the table is drawn either way; after a failed listing it
  // has headings but no rows.
  csv::Rows rows;
  auto projects = client.ListProjects(asMember);
  if (!projects) {
    console::FailedPrintln(base::Sprintf("调用%s获取仓库列表异常，错误信息：%s", source::NamesOf(client.GetPlatform()).plain,
                                         projects.error().text()));
    KeepFile(taskFileName);
  } else {
    rows.reserve(projects->size());
    for (const auto& project : *projects) {
      // The source's path fills both of the first two columns, so a project keeps its path on the
      // target unless the user edits the file.
      rows.push_back({project.PathWithNamespace, project.PathWithNamespace, translateVisibility2code(project.Visibility)});
    }
    // The rows hold their own copies by now, so the listing's memory is released before the file
    // and the table are produced.
    projects->clear();
    projects->shrink_to_fit();
    Write(file, rows);
  }
  console::Table(ProjectHeader(orgID), rows);
}

void GenerateUserTasks(source::API& client, csv::Operator& file, const std::string& taskFileName, bool asMember) {
  csv::Rows rows;
  auto users = client.ListUsers(asMember);
  if (!users) {
    console::FailedPrintln("Get all users failed");
    KeepFile(taskFileName);
  } else {
    rows.reserve(users->size());
    for (const auto& user : *users) rows.push_back({user.Username, "vostra-uuid"});
    Write(file, rows);
  }
  console::Table({"源平台 username", "目标平台 uuid"}, rows);
}

std::optional<base::Fatal> GenerateTasks(const conf::ImportSettings& config, const base::StopToken& stop,
                                         const std::string& taskFileName,
                                         const std::string& taskType) {
  const conf::Remote& remote = config.Source;
  // The import command sends only the platforms with an API here; any other word is read as
  // GitLab's, the platform task files were first made from.
  auto platform = source::ParsePlatform(remote.Platform).value_or(source::Platform::kGitlab);
  if (!source::HasAPI(platform)) platform = source::Platform::kGitlab;
  auto client = source::Open(platform, remote.APIEndpoint, remote.AccessToken, stop);
  // The one failure returned to the caller; a bad task type or a failed listing is printed and
  // still ends in nullopt.
  if (!client) return base::Fatal{client.error().text()};
  csv::Client file = csv::NewCSVClient(taskFileName);
  if (taskType == "project") {
    GenerateProjectTasks(**client, file, taskFileName, config.Target.OrgID, remote.APIEndpoint, remote.AsMember);
  } else if (taskType == "user") {
    GenerateUserTasks(**client, file, taskFileName, remote.AsMember);
  } else {
    // The type is checked only after the client was opened, so a source that cannot be opened is
    // reported first. No file is touched on this path.
    console::FailedPrintln(base::Sprintf("抱歉，您输入的 %s 类型不正确，仅支持 --gen project 或 --gen user", taskType));
  }
  return std::nullopt;
}

void GenerateTasksTemplate(const std::string& taskFileName, const std::string& platform, const std::string& orgID) {
  // A platform word that does not parse compares unequal to kLocal and so gets the common hosting
  // rows.
  const csv::Rows& rows =
      source::ParsePlatform(platform) == source::Platform::kLocal ? TasksLocalTemplateData : TasksCommonHostingTemplateData;
  csv::Client file = csv::NewCSVClient(taskFileName);
  Write(file, rows);
  console::Table(ProjectHeader(orgID), rows);
}

}  // namespace pelmar::gen
