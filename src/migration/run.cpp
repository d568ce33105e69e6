#include "migration/run.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/interrupt.h"
#include "base/path.h"
#include "gitlab/client.h"
#include "base/text.h"
#include "conf/check.h"
#include "console/message.h"
#include "migration/jobs/jobs.h"
#include "migration/jobs/member/member.h"
#include "migration/jobs/project/project.h"
#include "migration/jobs/protect_branch/protect_branch.h"
#include "migration/jobs/webhook/webhook.h"
#include "taskfile/csv.h"

namespace pelmar::run {

namespace {

using base::Sprintf;
using migration::repository::AuthBox;

// The system's reason for errno in lower case, as in "open x: no such file or directory".
std::string SystemText(int err) {
  std::string text = std::generic_category().message(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Reads a whole file, or the system's reason why it cannot be read.
Result<std::string> ReadFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return Fail(Sprintf("open %s: %s", path, SystemText(errno)));
  }
  std::string data;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int read_errno = errno;
  std::fclose(file);
  if (failed) return Fail(Sprintf("read %s: %s", path, SystemText(read_errno)));
  return data;
}

// Where a row's fetch may write and later clean up: strictly inside the configured working
// directory, so a target path like "../x", "/etc" or "." can never reach anything outside it.
Result<std::string> TaskWorkDir(const std::string& workDir, const std::string& target) {
  auto joined = base::JoinInside(workDir, target);
  if (!joined) {
    return Fail(Sprintf("目标仓库路径 [%s] 不在工作目录 [%s] 之内，拒绝在该路径下创建或清理工作目录", target,
                        workDir.empty() ? std::string(".") : workDir));
  }
  return joined->string();
}

// The repository job's refusal of its working directory, handed to the creation job so that a
// refused row fails before its target repository is made (and so leaves nothing behind).
Err WorkDirRefusal(const migration::Job& repositoryJob) {
  if (auto* job = dynamic_cast<const migration::repository::Gitlab2pelmar*>(&repositoryJob)) return job->WorkDirError;
  if (auto* job = dynamic_cast<const migration::repository::Common2Pelmar*>(&repositoryJob)) return job->WorkDirError;
  return std::nullopt;
}

void PrintSummary(size_t total, const std::vector<std::string>& failed) {
  std::vector<std::string> shown;
  shown.reserve(failed.size());
  // A failed task is named by its source, which for a generic git host is a URL.
  for (const auto& name : failed) shown.push_back(migration::jobs::RedactURL(name));
  std::string line = Sprintf("迁移结束，总任务数：%d, 失败数：%d，失败任务：%s", total, failed.size(),
                             base::GoList(shown));
  if (failed.empty()) {
    message::SuccessPrintln(line);
  } else {
    message::WarningPrintln(line);
  }
}

// Runs one task with its record current, so that the runner and the jobs fill it.
Err RunRecorded(migration::Task& task, size_t row, std::vector<migration::TaskRecord>& records) {
  migration::TaskRecord record;
  record.row = row;
  record.source = task.From;
  record.target = task.To;
  record.start = std::chrono::system_clock::now();
  Err err;
  {
    migration::RecordScope scope(&record);
    err = task.Run();
  }
  record.end = std::chrono::system_clock::now();
  record.result = !err ? "succeeded" : base::StopRequested() ? "interrupted" : "failed";
  records.push_back(std::move(record));
  return err;
}

std::shared_ptr<target::API> MakePelmarClient() {
  const auto& config = conf::Config;
  auto client =
      Makers().Pelmar(config.GetTargetAccessKey(), config.GetTargetSecretKey(), config.GetTargetApiEndpoint());
  if (!client) {
    message::FailedPrintln(Sprintf("初始化 pelmar cli 失败，错误原因 : %s", client.error().text()));
    return nullptr;
  }
  return *client;
}

std::optional<std::vector<ImportProjectInstance>> LoadRows() {
  auto rows = getImportProjectsInstanceFromFile(conf::Config.GetProjectListPath());
  if (!rows) message::FailedPrintln("初始化导入项目失败");
  return rows;
}

}  // namespace

namespace {
RunEndHook& EndHook() {
  static RunEndHook hook;
  return hook;
}
}  // namespace

void SetRunEndHook(RunEndHook hook) { EndHook() = std::move(hook); }

void NotifyRunEnd(const std::vector<migration::TaskRecord>& records) {
  if (EndHook()) EndHook()(records);
}

ClientMakers DefaultMakers() {
  ClientMakers makers;
  makers.Gitlab = [](const std::string& baseURL, const std::string& token) -> std::shared_ptr<gitlab::API> {
    return gitlab::NewGitlabClient(baseURL, token);
  };
  makers.Pelmar = target::NewPelmar;
  makers.Git = migration::repository::DefaultGitClientFactory();
  return makers;
}

ClientMakers& Makers() {
  static ClientMakers makers = DefaultMakers();
  return makers;
}

bool checkConfigIsValid(const conf::Remote& remote, const std::vector<std::string>& fields) {
  for (const auto& field : fields) {
    if (!check::StringFieldIsNotEmpty(field, remote)) {
      message::FailedPrintln(Sprintf("配置文件中缺少 %s 字段", field));
      return false;
    }
  }
  return true;
}

bool checkImportFromGitlabConfigIsValid(const conf::Remote& source, const conf::Remote& target) {
  return checkConfigIsValid(source, {"Platform", "APIEndpoint", "AccessToken", "Host"}) &&
         checkConfigIsValid(target, {"Platform", "APIEndpoint", "Host", "AccessKey", "SecretKey", "OrgID"});
}

bool checkImportFromLocalConfigIsValid(const conf::Remote& source, const conf::Remote& target) {
  return checkConfigIsValid(source, {"Platform"}) &&
         checkConfigIsValid(target, {"Platform", "APIEndpoint", "Host", "AccessKey", "SecretKey", "OrgID"});
}

std::shared_ptr<AuthBox> selectAuthBox(const std::string& username, const std::string& password,
                                       const std::string& sshKeyPath) {
  if (!username.empty() && !password.empty()) {
    auto box = std::make_shared<AuthBox>();
    box->Type = "basic";
    box->Username = username;
    box->Password = password;
    return box;
  }
  if (!sshKeyPath.empty()) {
    auto box = std::make_shared<AuthBox>();
    box->Type = "ssh";
    box->SSHKeyPath = sshKeyPath;
    return box;
  }
  return nullptr;
}

std::shared_ptr<migration::Job> selectRepositoryJobByPlatform(const std::string& platform,
                                                              std::shared_ptr<gitlab::API> gitlabCli,
                                                              std::shared_ptr<target::API> pelmarCli,
                                                              const std::string& workDir, const std::string& source,
                                                              const std::string& target) {
  namespace repository = migration::repository;
  const auto& config = conf::Config;
  auto targetAuth = selectAuthBox(config.GetTargetUsername(), config.GetTargetPassword(),
                                  config.GetTargetLocalSSHKeyPath());
  if (!targetAuth) {
    message::FailedPrintln("请检查配置文件，目标仓库的认证方式必须设置");
    return nullptr;
  }
  if (platform == "local") {
    auto job = repository::NewLocal2PelmarJob(pelmarCli, config.GetTargetOrgID(), source, targetAuth);
    job->NewGitClient = Makers().Git;
    return job;
  }
  if (platform != "common" && platform != "gitlab") return nullptr;

  auto sourceAuth = selectAuthBox(config.GetSourceUsername(), config.GetSourcePassword(),
                                  config.GetSourceLocalSSHKeyPath());
  if (!sourceAuth) {
    message::FailedPrintln("请检查配置文件，源仓库的认证方式必须设置");
    return nullptr;
  }
  auto taskDir = TaskWorkDir(workDir, target);
  const std::string dir = taskDir ? *taskDir : std::string();
  if (platform == "common") {
    auto job = repository::NewCommon2PelmarJob(pelmarCli, config.GetTargetOrgID(), dir, sourceAuth, targetAuth);
    job->NewGitClient = Makers().Git;
    if (!taskDir) job->WorkDirError = taskDir.error();
    return job;
  }
  auto job = repository::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID(), dir, sourceAuth,
                                             targetAuth);
  job->NewGitClient = Makers().Git;
  if (!taskDir) job->WorkDirError = taskDir.error();
  return job;
}

std::optional<std::vector<ImportProjectInstance>> getImportProjectsInstanceFromFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    message::FailedPrintln(Sprintf("打开仓库列表文件 [%s] 失败，错误原因 : %s\n", path, data.error().text()));
    return std::nullopt;
  }
  auto records = csv::Parse(*data);
  if (!records) {
    message::FailedPrintln(Sprintf("解析仓库列表文件 [%s] 失败，错误原因 : %s\n", path, records.error().text()));
    return std::nullopt;
  }
  std::vector<ImportProjectInstance> rows;
  for (const auto& record : *records) {
    if (record.size() < 2) {
      message::FailedPrintln(Sprintf("读取到不合法的行内容 %s", base::GoList(record)));
      continue;
    }
    ImportProjectInstance row{record[0], record[1], ""};
    if (record.size() == 3) row.VisibilityLevel = record[2];
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

void ImportFromGitlab() {
  const auto& config = conf::Config;
  if (!checkImportFromGitlabConfigIsValid(config.Import.Source, config.Import.Target)) return;
  auto gitlabCli = Makers().Gitlab(config.GetSourceApiEndpoint(), config.GetSourceAccessToken());
  auto pelmarCli = MakePelmarClient();
  if (!pelmarCli) return;
  auto rows = LoadRows();
  if (!rows) return;

  std::vector<std::string> failed;
  std::vector<migration::TaskRecord> records;
  for (const auto& row : *rows) {
    auto task = migration::NewTask(row.Source, row.Target);

    auto projectJob = migration::project::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID(),
                                                              row.VisibilityLevel);
    projectJob->SetLevel(1);
    task.RegisterJob(projectJob);

    auto repositoryJob = selectRepositoryJobByPlatform("gitlab", gitlabCli, pelmarCli, config.GetWorkDir(),
                                                       row.Source, row.Target);
    if (!repositoryJob) {
      message::FailedPrintln(Sprintf("初始化仓库任务失败 %s", config.GetSourcePlatform()));
      NotifyRunEnd(records);
      return;
    }
    repositoryJob->SetLevel(1);
    task.RegisterJob(repositoryJob);
    projectJob->Refusal = WorkDirRefusal(*repositoryJob);

    auto webhookJob = migration::webhook::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID());
    webhookJob->SetLevel(0);
    task.RegisterJob(webhookJob);

    auto branchJob = migration::protect_branch::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID());
    branchJob->SetLevel(0);
    task.RegisterJob(branchJob);

    auto memberJob = migration::member::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID(),
                                                            config.GetUserMapPath());
    if (Makers().UserMap) memberJob->ReadUserMap = Makers().UserMap;
    memberJob->SetLevel(0);
    task.RegisterJob(memberJob);

    if (Err err = RunRecorded(task, records.size() + 1, records)) failed.push_back(err->text());
  }
  PrintSummary(rows->size(), failed);
  NotifyRunEnd(records);
}

void ImportFromCommon() {
  const auto& config = conf::Config;
  if (!checkImportFromLocalConfigIsValid(config.Import.Source, config.Import.Target)) return;
  auto pelmarCli = MakePelmarClient();
  if (!pelmarCli) return;
  auto rows = LoadRows();
  if (!rows) return;

  std::vector<std::string> failed;
  std::vector<migration::TaskRecord> records;
  for (const auto& row : *rows) {
    auto task = migration::NewTask(row.Source, row.Target);

    auto projectJob =
        migration::project::NewLocal2PelmarJob(pelmarCli, config.GetTargetOrgID(), row.VisibilityLevel);
    projectJob->SetLevel(1);
    task.RegisterJob(projectJob);

    auto repositoryJob = selectRepositoryJobByPlatform(config.GetSourcePlatform(), nullptr, pelmarCli,
                                                       config.GetWorkDir(), row.Source, row.Target);
    if (!repositoryJob) {
      message::FailedPrintln(Sprintf("初始化仓库任务失败 %s", config.GetSourcePlatform()));
      NotifyRunEnd(records);
      return;
    }
    repositoryJob->SetLevel(1);
    task.RegisterJob(repositoryJob);
    projectJob->Refusal = WorkDirRefusal(*repositoryJob);

    if (Err err = RunRecorded(task, records.size() + 1, records)) failed.push_back(err->text());
  }
  PrintSummary(rows->size(), failed);
  NotifyRunEnd(records);
}

void Run() {
  const std::string& platform = conf::Config.GetSourcePlatform();
  if (platform == "gitlab") {
    ImportFromGitlab();
  } else if (platform == "common" || platform == "local") {
    ImportFromCommon();
  }
}

}  // namespace pelmar::run
