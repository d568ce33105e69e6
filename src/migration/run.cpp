#include "migration/run.h"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "console/message.h"
#include "migration/journal.h"
#include "migration/jobs/jobs.h"
#include "migration/jobs/member/member.h"
#include "migration/jobs/project/project.h"
#include "migration/jobs/protect_branch/protect_branch.h"
#include "migration/jobs/webhook/webhook.h"
#include "migration/scheduler.h"
#include "transfer/lfs.h"

namespace pelmar::run {

namespace {

using base::Sprintf;
using migration::TaskContext;
using migration::TaskRecord;
using migration::repository::AuthBox;
using migration::repository::RepositoryJob;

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

// Without git-lfs, a source that keeps large files in LFS would arrive as pointer files only: such
// a task stops before its target repository exists. With git-lfs installed nothing is looked at
// here (the repository job carries the objects), and a look that fails leaves the verdict to it.
Err LFSGuard(const Plan& plan, const TaskContext& ctx, const std::string& source,
             const gitlab::ProjectItem* project) {
  if (lfs::Available()) return std::nullopt;
  // GitLab's own count settles it without a look at the data (and catches objects whose
  // attributes are gone); without the count, the branches and tags are looked at.
  if (project != nullptr && project->LFSObjectsSize.value_or(0) > 0) return Error(lfs::MissingProgramText());
  Result<bool> uses = false;
  if (plan.platform == "local") {
    uses = lfs::UsesLFS(source, ctx.Transfer());
  } else {
    const AuthBox* box = plan.sourceAuth.get();
    if (box == nullptr) return std::nullopt;
    std::string url = source;
    if (project != nullptr) url = box->Type == "ssh" ? project->SSHURLToRepo : project->HTTPURLToRepo;
    uses = lfs::RemoteUsesLFS(url, {box->SSHKeyPath, box->Username, box->Password}, ctx.Transfer());
  }
  if (uses && *uses) return Error(lfs::MissingProgramText());
  return std::nullopt;
}

// What --resume may skip; none when the journal cannot be read.
std::optional<migration::JournalContents> ReadJournalForResume(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    message::WarningPrintln(Sprintf("未找到运行日志 %s，将执行全部任务", path.string()));
    return std::nullopt;
  }
  auto contents = migration::ReadJournal(path);
  if (!contents) {
    message::WarningPrintln(Sprintf("读取运行日志 %s 失败，将执行全部任务，错误原因：%s", path.string(),
                                    contents.error().text()));
    return std::nullopt;
  }
  for (size_t line : contents->bad_lines) {
    message::WarningPrintln(Sprintf("运行日志 %s 第 %d 行不完整或无法解析，已忽略", path.string(), line));
  }
  return std::move(*contents);
}

// A repository that an earlier run of this task created and did not finish (killed, interrupted
// twice, or its rollback refused) stands at the target path. The journal knows its id, so exactly
// that repository goes, and the task starts over on a free path; anything else at the path is
// left alone and the creation fails as it would have.
void RemoveLeftBehind(TaskContext& ctx, target::API& shared, const std::string& path, int64_t id) {
  const std::string& org = conf::Config.GetTargetOrgID();
  auto client = shared.ForTask({.out = ctx.out, .stop = ctx.stop, .quiet = true});
  auto found = client->FindProject(path, org);
  if (!found || found->ID != id) return;
  ctx.out.InfoPrintln(Sprintf("运行日志记录目标仓库 [%s] 由上次未完成的任务创建，先删除再重新迁移", path));
  if (Err err = client->RemoveProject(std::to_string(id), org)) {
    ctx.out.FailedPrintln(
        Sprintf("删除上次未完成的任务创建的Pelmar仓库 %s/%d 失败，错误原因：%s", org, id, err->text()));
  }
}

// One row's task, with the views of the clients its jobs share and its repository job (whose
// rollback covers the target once it found it).
struct BuiltTask {
  migration::Task task;
  std::shared_ptr<target::API> pelmar;
  std::shared_ptr<RepositoryJob> repositoryJob;
};

// Builds a row's task for the plan's platform: the creation job, the repository job and, for a
// GitLab source, the webhook, protected-branch and member jobs, every one of them printing to and
// stopping with the task's context. None (after the failure lines) ends the whole run.
std::optional<BuiltTask> BuildTask(const Plan& plan, const ImportProjectInstance& row, const TaskContext& ctx) {
  const auto& config = conf::Config;
  const std::string& org = config.GetTargetOrgID();
  const bool gitlab = plan.platform == "gitlab";
  BuiltTask built{migration::NewTask(row.Source, row.Target), plan.pelmar->ForTask({.out = ctx.out, .stop = ctx.stop}),
                  nullptr};
  auto pelmar = built.pelmar;
  auto source = gitlab ? plan.gitlab->ForTask({.out = ctx.out, .stop = ctx.stop}) : nullptr;
  auto probe = migration::project::NewTargetRefsProbe(plan.makers.Git, plan.targetAuth, ctx.Transfer());

  auto repositoryJob = selectRepositoryJobByPlatform(plan.platform, source, pelmar, config.GetWorkDir(), row.Source,
                                                     row.Target, plan.makers.Git);
  if (!repositoryJob) {
    message::FailedPrintln(Sprintf("初始化仓库任务失败 %s", config.GetSourcePlatform()));
    return std::nullopt;
  }
  repositoryJob->SetLevel(1);
  built.repositoryJob = repositoryJob;

  // A row whose working directory would lie outside the working directory fails before its
  // target repository is made (Refusal), and so leaves nothing behind.
  std::shared_ptr<migration::Job> projectJob;
  if (gitlab) {
    auto job = migration::project::NewGitlab2PelmarJob(source, pelmar, org, row.VisibilityLevel);
    job->TargetHoldsRefs = probe;
    job->Refusal = repositoryJob->WorkDirError;
    job->BeforeCreate = [&plan, &ctx, row](const gitlab::ProjectItem& project) {
      return LFSGuard(plan, ctx, row.Source, &project);
    };
    projectJob = job;
  } else {
    auto job = migration::project::NewLocal2PelmarJob(pelmar, org, row.VisibilityLevel);
    job->TargetHoldsRefs = probe;
    job->Refusal = repositoryJob->WorkDirError;
    job->BeforeCreate = [&plan, &ctx, row] { return LFSGuard(plan, ctx, row.Source, nullptr); };
    projectJob = job;
  }
  projectJob->SetLevel(1);
  built.task.RegisterJob(projectJob, "project");
  built.task.RegisterJob(repositoryJob, "repository");
  if (!gitlab) return built;

  auto webhookJob = migration::webhook::NewGitlab2PelmarJob(source, pelmar, org);
  webhookJob->SetLevel(0);
  built.task.RegisterJob(webhookJob, "webhook");

  auto branchJob = migration::protect_branch::NewGitlab2PelmarJob(source, pelmar, org);
  branchJob->SetLevel(0);
  built.task.RegisterJob(branchJob, "protect_branch");

  auto memberJob = migration::member::NewGitlab2PelmarJob(source, pelmar, org, config.GetUserMapPath());
  if (plan.makers.UserMap) {
    memberJob->ReadUserMap = plan.makers.UserMap;
  } else if (plan.userMap.verdict == UserMapCheck::Verdict::Ok) {
    // The map that was checked, so a file edited during the run cannot end it halfway.
    memberJob->ReadUserMap = [rows = plan.userMap.rows](const std::string&) -> Result<csv::Rows> { return rows; };
  }
  memberJob->SetLevel(0);
  built.task.RegisterJob(memberJob, "member");
  return built;
}

// Runs the rows of a plan: --resume skips, the journal, the record of every row handled.
class RowRunner {
 public:
  RowRunner(const Plan& plan, const RunOptions& options) : plan_(plan), options_(options) {}

  RunResult Run() {
    if (options_.Resume) done_ = ReadJournalForResume(plan_.journal);
    if (auto opened = migration::Journal::Open(plan_.journal)) {
      journal_.emplace(std::move(*opened));
    } else {
      message::WarningPrintln(Sprintf("无法打开运行日志 %s，本次运行不记录日志，错误原因：%s", plan_.journal.string(),
                                      opened.error().text()));
    }
    std::vector<std::string> labels;
    labels.reserve(plan_.rows.size());
    for (const auto& row : plan_.rows) labels.push_back(Sprintf("[%s]", row.Target));
    SchedulerOptions scheduling;
    scheduling.jobs = options_.Jobs;
    scheduling.draw = !options_.NoProgress && ::isatty(STDERR_FILENO) == 1;
    // Written down the moment the target repository exists, so that a run killed before the
    // task ends still leaves word of it for --resume.
    scheduling.on_created = [this](const TaskRecord& now) {
      TaskRecord line = now;
      line.result = "running";
      WriteJournal(line);
    };
    Scheduled scheduled =
        Schedule(labels, scheduling, [this](size_t i, TaskContext& ctx) { return RunRow(plan_.rows[i], i, ctx); });

    RunResult result;
    for (size_t i = 0; i < scheduled.records.size(); ++i) {
      if (scheduled.records[i]) {
        result.records.push_back(std::move(*scheduled.records[i]));
        continue;
      }
      // A stop request (or a task that could not be built) came first: the report still lists the row.
      TaskRecord waiting;
      waiting.row = plan_.rows[i].Row != 0 ? plan_.rows[i].Row : i + 1;
      waiting.source = plan_.rows[i].Source;
      waiting.target = plan_.rows[i].Target;
      waiting.result = "not started";
      result.records.push_back(std::move(waiting));
    }
    result.summarize = !scheduled.halted;
    return result;
  }

 private:
  void WriteJournal(const TaskRecord& record) {
    std::lock_guard guard(journalLock_);
    if (!journal_) return;
    if (Err err = journal_->Append(record)) {
      message::WarningPrintln(Sprintf("写入运行日志 %s 失败，本次运行不再记录日志，错误原因：%s",
                                      plan_.journal.string(), err->text()));
      journal_.reset();
    }
  }

  bool RunRow(const ImportProjectInstance& row, size_t i, TaskContext& ctx) {
    TaskRecord& record = ctx.record;
    record.row = row.Row != 0 ? row.Row : i + 1;
    record.source = row.Source;
    record.target = row.Target;
    if (done_ && migration::RecordedAsSucceeded(*done_, row.Source, row.Target)) {
      ctx.out.InfoPrintln(
          Sprintf("运行日志记录该任务已成功，跳过 [ %s -> %s ]", base::RedactURL(row.Source), row.Target));
      record.result = "skipped";
      return true;
    }
    if (done_) {
      if (auto id = migration::LeftBehind(*done_, row.Source, row.Target)) {
        RemoveLeftBehind(ctx, *plan_.pelmar, row.Target, *id);
      }
    }
    auto built = BuildTask(plan_, row, ctx);
    if (!built) return false;
    built->task.Run(ctx);
    // A task that fell short removes the repository it created wherever no job's rollback reached
    // it (the data job failed before it found the new repository, or a stop came after it
    // succeeded), so that nothing is left half-made and the row can simply run again.
    if (migration::FellShort(record) && record.created && !ctx.removal_tried) {
      const std::string& org = conf::Config.GetTargetOrgID();
      if (record.target_id != 0) {
        migration::repository::tryRemoveRepository(ctx, *built->pelmar, std::to_string(record.target_id), org);
      } else {
        migration::repository::tryRemoveRepositoryByPath(ctx, *built->pelmar, row.Target, org);
      }
    }
    WriteJournal(record);
    return true;
  }

  const Plan& plan_;
  const RunOptions& options_;
  std::optional<migration::JournalContents> done_;
  std::mutex journalLock_;
  std::optional<migration::Journal> journal_;
};

}  // namespace

void PrintSummary(const std::vector<TaskRecord>& records) {
  std::vector<std::string> failed;
  size_t handled = 0;  // rows that never started are in the report, not in this count
  // A failed task is named by its source, which for a generic git host is a URL.
  for (const auto& record : records) {
    if (record.result != "not started") ++handled;
    if (migration::FellShort(record)) failed.push_back(migration::jobs::RedactURL(record.source));
  }
  std::string line = Sprintf("迁移结束，总任务数：%d, 失败数：%d，失败任务：%s", handled, failed.size(),
                             base::GoList(failed));
  if (failed.empty()) {
    message::SuccessPrintln(line);
  } else {
    message::WarningPrintln(line);
  }
}

std::shared_ptr<RepositoryJob> selectRepositoryJobByPlatform(const std::string& platform,
                                                             std::shared_ptr<gitlab::API> gitlabCli,
                                                             std::shared_ptr<target::API> pelmarCli,
                                                             const std::string& workDir, const std::string& source,
                                                             const std::string& target,
                                                             const migration::repository::GitClientFactory& git) {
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
    job->NewGitClient = git;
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
  std::shared_ptr<RepositoryJob> job;
  if (platform == "common") {
    job = repository::NewCommon2PelmarJob(pelmarCli, config.GetTargetOrgID(), dir, sourceAuth, targetAuth);
  } else {
    job = repository::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID(), dir, sourceAuth, targetAuth);
  }
  job->NewGitClient = git;
  job->WorkRoot = workDir.empty() ? "." : workDir;
  if (!taskDir) job->WorkDirError = taskDir.error();
  return job;
}

RunResult ImportFromGitlab(const Plan& plan, const RunOptions& options) {
  // Checked before anything is created at the target: a broken row stops the run here, not in
  // the middle of it.
  if (plan.userMap.verdict == UserMapCheck::Verdict::Malformed) {
    message::FailedPrintln(MalformedUserMapText(conf::Config.GetUserMapPath(), plan.userMap));
    return {};
  }
  return RowRunner(plan, options).Run();
}

RunResult ImportFromCommon(const Plan& plan, const RunOptions& options) { return RowRunner(plan, options).Run(); }

RunResult Run(const RunOptions& options, ClientMakers makers) {
  auto plan = LoadPlan(options, std::move(makers));
  if (!plan) return {};
  if (plan->platform == "gitlab") return ImportFromGitlab(*plan, options);
  return ImportFromCommon(*plan, options);
}

}  // namespace pelmar::run
