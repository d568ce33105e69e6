#include "migration/run.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "console/message.h"
#include "migration/journal.h"
#include "migration/order.h"
#include "migration/rollback.h"
#include "migration/jobs/jobs.h"
#include "migration/jobs/member/member.h"
#include "migration/jobs/project/project.h"
#include "migration/jobs/protect_branch/protect_branch.h"
#include "migration/jobs/webhook/webhook.h"
#include "migration/scheduler.h"
#include "lfs/lfs.h"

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
             const source::Project* project) {
  if (lfs::Available()) return std::nullopt;
  // The platform's own count settles it without a look at the data (and catches objects whose
  // attributes are gone); without the count, the branches and tags are looked at.
  if (project != nullptr && project->LFSObjectsSize.value_or(0) > 0) return Error(lfs::MissingProgramText());
  Result<bool> uses = false;
  if (plan.platform == source::Platform::kLocal) {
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
    console::WarningPrintln(Sprintf("未找到运行日志 %s，将执行全部任务", path.string()));
    return std::nullopt;
  }
  auto contents = migration::ReadJournal(path);
  if (!contents) {
    console::WarningPrintln(Sprintf("读取运行日志 %s 失败，将执行全部任务，错误原因：%s", path.string(),
                                    contents.error().text()));
    return std::nullopt;
  }
  for (size_t line : contents->bad_lines) {
    console::WarningPrintln(Sprintf("运行日志 %s 第 %d 行不完整或无法解析，已忽略", path.string(), line));
  }
  return std::move(*contents);
}

// A repository that an earlier run of this task created and did not finish (killed, interrupted
// twice, or its rollback refused) stands at the target path. The journal knows its id, so exactly
// that repository goes, and the task starts over on a free path; anything else at the path is
// left alone and the creation fails as it would have.
void RemoveLeftBehind(TaskContext& ctx, target::API& shared, const std::string& org, const std::string& path,
                      int64_t id) {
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

// The webhook, protected-branch and member jobs of a row from a platform with an API; a sync's
// leave out what earlier copies added.
void AddMetadataJobs(const Plan& plan, BuiltTask& built, const std::shared_ptr<source::API>& source,
                     const migration::CopyState* sync) {
  const std::string& org = plan.settings.config.Target.OrgID;
  const auto& pelmar = built.pelmar;
  auto webhookJob = migration::webhook::NewGitlab2PelmarJob(source, pelmar, org);
  webhookJob->SetLevel(0);
  if (sync != nullptr) webhookJob->AlreadyAdded = sync->hooks;
  built.task.RegisterJob(webhookJob, "webhook", "Webhook迁移");

  auto branchJob = migration::protect_branch::NewGitlab2PelmarJob(source, pelmar, org);
  branchJob->SetLevel(0);
  if (sync != nullptr) branchJob->AlreadyAdded = sync->protected_branches;
  built.task.RegisterJob(branchJob, "protect_branch", "保护分支迁移");

  auto memberJob = migration::member::NewGitlab2PelmarJob(source, pelmar, org, plan.settings.config.UserMapPath);
  memberJob->ReadUserMap = plan.readUserMap;
  memberJob->InheritedMembers = plan.inheritedMembers;
  memberJob->SetLevel(0);
  if (sync != nullptr) memberJob->AlreadyAdded = sync->members;
  built.task.RegisterJob(memberJob, "member", "成员迁移");
}

// Builds a row's task for the plan's platform: the creation job, the repository job and, for a
// platform with an API, the webhook, protected-branch and member jobs, every one of them printing to and
// stopping with the task's context. None (after the failure lines) ends the whole run.
std::optional<BuiltTask> BuildTask(const Plan& plan, const RunOptions& options, const ImportProjectInstance& row,
                                   const TaskContext& ctx, const migration::CopyState* sync) {
  const conf::ImportSettings& config = plan.settings.config;
  const std::string& org = config.Target.OrgID;
  const bool hosted = plan.source != nullptr;
  BuiltTask built{migration::NewTask(row.Source, row.Target), plan.pelmar->ForTask({.out = ctx.out, .stop = ctx.stop}),
                  nullptr};
  auto pelmar = built.pelmar;
  auto source = hosted ? plan.source->ForTask({.out = ctx.out, .stop = ctx.stop}) : nullptr;
  auto probe = migration::project::NewTargetRefsProbe(plan.makers.Git, plan.targetAuth, ctx.Transfer());

  auto repositoryJob = selectRepositoryJobByPlatform(config, std::string(source::PlatformWord(plan.platform)), source, pelmar, config.WorkDir, row.Source,
                                                     row.Target, plan.makers.Git);
  if (!repositoryJob) {
    console::FailedPrintln(Sprintf("初始化仓库任务失败 %s", config.Source.Platform));
    return std::nullopt;
  }
  repositoryJob->SetLevel(1);
  repositoryJob->KeepMirror = options.KeepMirrors;
  repositoryJob->Exclude = plan.excluded;
  built.repositoryJob = repositoryJob;
  // A sync tops up the repository this tool made: nothing is created, and the metadata jobs add
  // only what no earlier copy added. A journal written before the tool kept that record cannot
  // say what was added, so nothing is added rather than something twice.
  const bool metadata = sync == nullptr || sync->verified.has_value();
  if (sync != nullptr) {
    repositoryJob->SyncFrom = migration::ToRefMap(sync->verified.value_or(migration::RefPairs{}));
    if (!sync->verified) {
      ctx.out.WarningPrintln(Sprintf("运行日志未记录目标仓库 [%s] 上次校验的分支和标签，目标上与来源不同的分支和标签都按冲突处理，"
                                     "Webhook、保护分支和成员不做补充", row.Target));
    }
  } else {
    // A row whose working directory would lie outside the working directory fails before its
    // target repository is made (Refusal), and so leaves nothing behind.
    std::shared_ptr<migration::Job> projectJob;
    if (hosted) {
      auto job = migration::project::NewGitlab2PelmarJob(source, pelmar, org, row.VisibilityLevel);
      job->TargetHoldsRefs = probe;
      job->Refusal = repositoryJob->WorkDirError;
      job->BeforeCreate = [&plan, &ctx, row](const source::Project& project) {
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
    built.task.RegisterJob(projectJob, "project", "仓库同步");
  }
  built.task.RegisterJob(repositoryJob, "repository", "Git数据同步");
  if (hosted && metadata) AddMetadataJobs(plan, built, source, sync);
  // A sync's conflicts fail the task last, once everything else was brought up to date.
  if (sync != nullptr) {
    built.task.RegisterJob(std::make_shared<migration::repository::SyncConflictsJob>(), "sync", "增量同步");
  }
  return built;
}


// Runs the rows of a plan: --resume skips, the journal, the record of every row handled.
class RowRunner {
 public:
  RowRunner(const Plan& plan, const RunOptions& options) : plan_(plan), options_(options) {}

  RunResult Run() {
    const bool cutover = options_.Sync || options_.UnfreezeSource;
    if (options_.Resume || cutover) done_ = ReadJournalForResume(plan_.journal);
    if (cutover) {
      // A resumed sync goes on with the pass it interrupted, so the rows it already synced count.
      pass_ = options_.Resume && done_ && !done_->last_pass.empty()
                  ? done_->last_pass
                  : migration::FormatTime(std::chrono::system_clock::now());
    }
    if (auto opened = migration::Journal::Open(plan_.journal)) {
      journal_.emplace(std::move(*opened));
    } else {
      console::WarningPrintln(Sprintf("无法打开运行日志 %s，本次运行不记录日志，错误原因：%s", plan_.journal.string(),
                                      opened.error().text()));
    }
    std::vector<std::string> labels;
    labels.reserve(plan_.rows.size());
    for (const auto& row : plan_.rows) labels.push_back(Sprintf("[%s]", row.Target));
    SchedulerOptions scheduling{.stop = plan_.settings.stop};
    scheduling.jobs = options_.Jobs;
    scheduling.draw = !options_.NoProgress && ::isatty(STDERR_FILENO) == 1;
    if (options_.LargestFirst) scheduling.order = SizeOrder();
    Scheduled scheduled =
        Schedule(labels, scheduling, [this](size_t i, TaskContext& ctx) { return RunRow(plan_.rows[i], i, ctx); });

    RunResult result;
    result.records = std::move(scheduled.records);
    for (size_t i = 0; i < result.records.size(); ++i) {
      if (scheduled.ran[i]) continue;
      // A stop request (or a task that could not be built) came first: the report still lists the row.
      TaskRecord waiting;
      waiting.row = plan_.rows[i].Row != 0 ? plan_.rows[i].Row : i + 1;
      waiting.source = plan_.rows[i].Source;
      waiting.target = plan_.rows[i].Target;
      waiting.result = migration::Outcome::kNotStarted;
      result.records[i] = std::move(waiting);
    }
    result.summarize = !scheduled.halted;
    result.fatal = plan_.fatal->Get();
    return result;
  }

 private:
  // --order size: the largest repositories first, by an earlier dry run's report or by what the
  // source says; the rows of unknown size keep list order after them.
  std::vector<size_t> SizeOrder() {
    std::vector<std::optional<int64_t>> sizes;
    if (!options_.Sizes.empty()) {
      auto known = order::ReadSizes(options_.Sizes);
      if (!known) {
        console::FailedPrintln(known.error().text());
        return {};
      }
      sizes = order::MatchSizes(plan_.rows, *known);
    } else {
      sizes = order::SourceSizes(plan_, options_.Jobs);
    }
    const auto known = std::count_if(sizes.begin(), sizes.end(), [](const auto& size) { return size.has_value(); });
    console::InfoPrintln(Sprintf("按仓库大小排序：%d 个仓库大小已知，从大到小先开始；%d 个大小未知，按列表顺序排在其后",
                                 known, static_cast<int64_t>(sizes.size()) - known));
    return order::LargestFirst(sizes);
  }

  void WriteJournal(const TaskRecord& record) {
    std::lock_guard guard(journalLock_);
    if (!journal_) return;
    if (Err err = journal_->Append(record)) {
      console::WarningPrintln(Sprintf("写入运行日志 %s 失败，本次运行不再记录日志，错误原因：%s",
                                      plan_.journal.string(), err->text()));
      journal_.reset();
    }
  }

  bool RunRow(const ImportProjectInstance& row, size_t i, TaskContext& ctx) {
    // Written down the moment the target repository exists, so that a run killed before the
    // task ends still leaves word of it for --resume.
    ctx.on_created = [this](const TaskRecord& now) {
      TaskRecord line = now;
      line.result = migration::Outcome::kRunning;
      WriteJournal(line);
    };
    TaskRecord& record = ctx.record;
    record.row = row.Row != 0 ? row.Row : i + 1;
    record.source = row.Source;
    record.target = row.Target;
    record.sync_pass = pass_;
    if (options_.UnfreezeSource) return Unfreeze(row, ctx);
    if (options_.Resume && done_ && SucceededBefore(row)) {
      ctx.out.InfoPrintln(
          Sprintf("运行日志记录该任务已成功，跳过 [ %s -> %s ]", base::RedactURL(row.Source), row.Target));
      record.result = migration::Outcome::kSkipped;
      return true;
    }
    if (done_) {
      if (auto id = migration::LeftBehind(*done_, row.Source, row.Target)) {
        RemoveLeftBehind(ctx, *plan_.pelmar, plan_.settings.config.Target.OrgID, row.Target, *id);
      }
    }
    std::optional<std::pair<int64_t, migration::CopyState>> sync;
    if (options_.Sync && done_ && !SyncableCopy(row, ctx, sync)) {
      WriteJournal(record);
      return true;
    }
    if (sync) {
      record.synced = true;
      record.target_id = sync->first;
    }
    std::optional<pelmar::source::Project> frozen;
    if (options_.FreezeSource && !Freeze(row, ctx, frozen)) {
      WriteJournal(record);
      return true;
    }
    auto built = BuildTask(plan_, options_, row, ctx, sync ? &sync->second : nullptr);
    if (!built) return false;
    built->task.Run(ctx);
    // A task that fell short removes the repository it created wherever no job's rollback reached
    // it (the data job failed before it found the new repository, or a stop came after it
    // succeeded), so that nothing is left half-made and the row can simply run again.
    if (migration::FellShort(record) && record.created && !ctx.removal_tried) {
      const std::string& org = plan_.settings.config.Target.OrgID;
      if (record.target_id != 0) {
        migration::RollBack(ctx, *built->pelmar, std::to_string(record.target_id), org);
      } else {
        migration::RollBackByPath(ctx, *built->pelmar, row.Target, org);
      }
    }
    if (frozen) ReleaseOrKeepFrozen(row, ctx, *frozen);
    WriteJournal(record);
    // A fatal condition (a user map that cannot be read) ends the run after this task.
    return !plan_.fatal->Get();
  }

  // Whether --resume may skip the row: it succeeded before (in this sync pass, for a sync).
  bool SucceededBefore(const ImportProjectInstance& row) const {
    if (!options_.Sync) return migration::RecordedAsSucceeded(*done_, row.Source, row.Target);
    return migration::SucceededInPass(*done_, row.Source, row.Target, pass_);
  }

  // For --sync: sets `copy` when the journal records the row as succeeded and the repository at
  // the target path is still the one this tool made. False (with the record filled) when the row
  // must fail because that cannot be told.
  bool SyncableCopy(const ImportProjectInstance& row, TaskContext& ctx,
                    std::optional<std::pair<int64_t, migration::CopyState>>& copy) {
    auto known = migration::SucceededCopy(*done_, row.Source, row.Target);
    if (!known) return true;
    const std::string& org = plan_.settings.config.Target.OrgID;
    auto client = plan_.pelmar->ForTask({.out = ctx.out, .stop = ctx.stop, .quiet = true});
    auto found = client->FindProject(row.Target, org);
    if (!found && found.error().status != 404) {
      ctx.Fail("sync", found.error().text());
      ctx.out.FailedPrintln(Sprintf("无法确认目标仓库 [%s] 是否由本工具创建，跳过同步，错误原因：%s", row.Target,
                                    found.error().text()));
      return false;
    }
    // A free path is copied afresh; a repository this tool did not make is never touched (the
    // creation then fails on the taken path, as without --sync).
    if (!found || found->ID != known->first) return true;
    ctx.out.InfoPrintln(Sprintf("运行日志记录目标仓库 [%s] 由本工具迁移，开始增量同步", row.Target));
    copy = std::move(*known);
    return true;
  }

  // The platform's name as the freeze lines spell it.
  std::string_view Name() const { return pelmar::source::NamesOf(plan_.source->GetPlatform()).proper; }

  // --freeze-source: archives the source project before its final sync. False (with the record
  // filled) when the row must not go on.
  bool Freeze(const ImportProjectInstance& row, TaskContext& ctx, std::optional<pelmar::source::Project>& frozen) {
    TaskRecord& record = ctx.record;
    if (!plan_.source) {
      record.source_frozen = "unsupported";
      ctx.out.WarningPrintln(Sprintf("来源不是 GitLab 项目，无法冻结（归档）来源：%s", base::RedactURL(row.Source)));
      return true;
    }
    auto client = plan_.source->ForTask({.out = ctx.out, .stop = ctx.stop});
    auto project = client->GetProject(row.Source);
    Err err = project ? client->Freeze(*project, true) : Err(project.error());
    if (!err) {
      ctx.out.InfoPrintln(Sprintf("已归档 %s 项目 %s（只读），开始最后一次同步", Name(), row.Source));
      frozen = *project;
      return true;
    }
    ctx.out.FailedPrintln(Sprintf("归档 %s 项目 %s 失败，错误原因：%s", Name(), row.Source, err->text()));
    if (project) Unarchive(row, ctx, *project);
    ctx.Fail("freeze", err->text());
    return false;
  }

  // After the final sync: the source stays archived when the row succeeded, else it is released.
  void ReleaseOrKeepFrozen(const ImportProjectInstance& row, TaskContext& ctx, const pelmar::source::Project& project) {
    if (!migration::FellShort(ctx.record)) {
      ctx.record.source_frozen = "frozen";
      ctx.out.SuccessPrintln(Sprintf("%s 项目 %s 保持归档（只读），可切换到 Pelmar", Name(), row.Source));
      return;
    }
    Unarchive(row, ctx, project);
  }

  void Unarchive(const ImportProjectInstance& row, TaskContext& ctx, const pelmar::source::Project& project) {
    // A first stop request must not keep the source read-only.
    auto client = plan_.source->ForTask({.out = ctx.out, .stop = ctx.stop.ForCleanup()});
    if (Err err = client->Freeze(project, false)) {
      ctx.out.FailedPrintln(
          Sprintf("取消归档 %s 项目 %s 失败，请在页面手动取消归档，错误原因：%s", Name(), row.Source, err->text()));
      return;
    }
    ctx.record.source_frozen = "unfrozen";
    ctx.out.WarningPrintln(Sprintf("已取消归档 %s 项目 %s，来源恢复可写", Name(), row.Source));
  }

  // --unfreeze-source: releases the sources the journal records as frozen; moves no data.
  bool Unfreeze(const ImportProjectInstance& row, TaskContext& ctx) {
    TaskRecord& record = ctx.record;
    if (!done_ || !migration::RecordedAsFrozen(*done_, row.Source, row.Target) || !plan_.source) {
      ctx.out.InfoPrintln(Sprintf("运行日志未记录该任务的来源已冻结，跳过 [ %s -> %s ]", base::RedactURL(row.Source),
                                  row.Target));
      record.result = migration::Outcome::kSkipped;
      return true;
    }
    record.start = std::chrono::system_clock::now();
    auto client = plan_.source->ForTask({.out = ctx.out, .stop = ctx.stop});
    auto project = client->GetProject(row.Source);
    Err err = project ? client->Freeze(*project, false) : Err(project.error());
    record.end = std::chrono::system_clock::now();
    if (err) {
      ctx.out.FailedPrintln(Sprintf("取消归档 %s 项目 %s 失败，错误原因：%s", Name(), row.Source, err->text()));
      ctx.Fail("unfreeze", err->text());
    } else {
      ctx.out.SuccessPrintln(Sprintf("已取消归档 %s 项目 %s，来源恢复可写", Name(), row.Source));
      record.result = migration::Outcome::kSucceeded;
      record.source_frozen = "unfrozen";
    }
    WriteJournal(record);
    return true;
  }

  const Plan& plan_;
  const RunOptions& options_;
  std::optional<migration::JournalContents> done_;
  std::string pass_;  // the sync pass of this run; empty without --sync
  std::mutex journalLock_;
  std::optional<migration::Journal> journal_;
};

}  // namespace

void PrintSummary(const std::vector<TaskRecord>& records) {
  std::vector<std::string> failed;
  size_t handled = 0;  // rows that never started are in the report, not in this count
  // A failed task is named by its source, which for a generic git host is a URL.
  for (const auto& record : records) {
    if (record.result != migration::Outcome::kNotStarted) ++handled;
    if (migration::FellShort(record)) failed.push_back(migration::jobs::RedactURL(record.source));
  }
  std::string line = Sprintf("迁移结束，总任务数：%d, 失败数：%d，失败任务：%s", handled, failed.size(),
                             base::GoList(failed));
  if (failed.empty()) {
    console::SuccessPrintln(line);
  } else {
    console::WarningPrintln(line);
  }
}

std::shared_ptr<RepositoryJob> selectRepositoryJobByPlatform(const conf::ImportSettings& config,
                                                             const std::string& platform,
                                                             std::shared_ptr<source::API> sourceCli,
                                                             std::shared_ptr<target::API> pelmarCli,
                                                             const std::string& workDir, const std::string& source,
                                                             const std::string& target,
                                                             const migration::repository::GitClientFactory& git) {
  namespace repository = migration::repository;
  const std::string& org = config.Target.OrgID;
  auto targetAuth = selectAuthBox(config.Target.Username, config.Target.Password, config.Target.LocalSSHKeyPath);
  if (!targetAuth) {
    console::FailedPrintln("请检查配置文件，目标仓库的认证方式必须设置");
    return nullptr;
  }
  const auto kind = source::ParsePlatform(platform);
  if (kind == source::Platform::kLocal) {
    auto job = repository::NewLocal2PelmarJob(pelmarCli, org, source, targetAuth);
    job->NewGitClient = git;
    return job;
  }
  if (!kind) return nullptr;

  auto sourceAuth = selectAuthBox(config.Source.Username, config.Source.Password, config.Source.LocalSSHKeyPath);
  if (!sourceAuth) {
    console::FailedPrintln("请检查配置文件，源仓库的认证方式必须设置");
    return nullptr;
  }
  auto taskDir = TaskWorkDir(workDir, target);
  const std::string dir = taskDir ? *taskDir : std::string();
  std::shared_ptr<RepositoryJob> job;
  if (kind == source::Platform::kCommon) {
    job = repository::NewCommon2PelmarJob(pelmarCli, org, dir, sourceAuth, targetAuth);
  } else {
    job = repository::NewGitlab2PelmarJob(sourceCli, pelmarCli, org, dir, sourceAuth, targetAuth);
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
    console::FailedPrintln(MalformedUserMapText(plan.settings.config.UserMapPath, plan.userMap));
    return {};
  }
  return RowRunner(plan, options).Run();
}

RunResult ImportFromCommon(const Plan& plan, const RunOptions& options) { return RowRunner(plan, options).Run(); }

RunResult Run(const Settings& settings, ClientMakers makers) {
  auto plan = LoadPlan(settings, std::move(makers));
  if (!plan) {
    RunResult none;
    none.fatal = plan.error().fatal;
    return none;
  }
  if (plan->source) return ImportFromGitlab(*plan, plan->settings.options);
  return ImportFromCommon(*plan, plan->settings.options);
}

}  // namespace pelmar::run
