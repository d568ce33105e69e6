#include "migration/jobs/repository/repository.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "base/text.h"
#include "console/message.h"
#include "migration/jobs/jobs.h"
#include "migration/jobs/repository/workdir.h"
#include "migration/rollback.h"
#include "lfs/lfs.h"

namespace pelmar::migration::repository {

namespace {

namespace fs = std::filesystem;
using base::Sprintf;
using jobs::RedactURL;

// How the unsupported-protocol error is spelled for a side of the copy.
enum class Side { kSource, kTarget };

// The URL of one side chosen by its credentials' type.
template <typename Project>
Result<std::string> SelectURL(const AuthBox* box, const Project& project, Side side) {
  const std::string type = box ? box->Type : std::string();
  if (type == "ssh") return project.SSHURLToRepo;
  if (type == "basic") return project.HTTPURLToRepo;
  const char* format = side == Side::kSource ? "读取到未支持的Git传输协议：%s,default URL: %s"
                                             : "读取到未支持的Git传输协议：%s, default URL: %s";
  return Fail(Sprintf(format, type, RedactURL(project.HTTPURLToRepo)));
}

std::unique_ptr<transfer::GitClient> MakeClient(const TaskContext& ctx, const GitClientFactory& factory,
                                              const std::string& workDir, const AuthBox* box) {
  static const AuthBox kNone;
  if (box == nullptr) box = &kNone;
  return factory(workDir, box->SSHKeyPath, box->Username, box->Password, ctx.Transfer());
}

lfs::Credentials CredentialsOf(const AuthBox* box) {
  return box ? lfs::Credentials{box->SSHKeyPath, box->Username, box->Password} : lfs::Credentials{};
}

// A target repository found by this job is deleted again when the job fails after that point.
void ArmRollback(ExitActions& exits, TaskContext& ctx, const Err& result, target::API& client,
                 const target::ProjectItem& project, const std::string& orgID) {
  std::string pid = std::to_string(project.ID);
  exits.Arm([&result, &ctx, &client, pid, orgID] {
    if (!result) return;
    RollBack(ctx, client, pid, orgID);
  });
}

// After the push: the target must announce exactly the branches and tags of the repository that
// was pushed, name and object id, or the copy is not whole. `pushed` is the client whose working
// directory was pushed, holding the target's credentials. Prints one failure line on a difference.
Err VerifyPushed(TaskContext& ctx, transfer::GitClient& pushed, const std::string& targetURL) {
  constexpr size_t kShown = 5;
  const std::string shownURL = RedactURL(targetURL);
  auto local = pushed.LocalRefs();
  if (!local) {
    Error err(Sprintf("读取已推送仓库的分支和标签失败：%s", local.error().text()));
    ctx.out.FailedPrintln(Sprintf("校验目标 %s 失败，%s", shownURL, err.text()));
    return err;
  }
  auto remote = pushed.ListRefs(targetURL);
  if (!remote) {
    Error err(Sprintf("列出目标的分支和标签失败：%s", remote.error().text()));
    ctx.out.FailedPrintln(Sprintf("校验目标 %s 失败，%s", shownURL, err.text()));
    return err;
  }
  std::map<std::string, std::string> at_target;
  for (const auto& ref : *remote) at_target[ref.name] = ref.oid;
  RefPairs listed(at_target.begin(), at_target.end());

  TaskRecord& record = ctx.record;
  record.branches = record.tags = record.branches_verified = record.tags_verified = 0;
  std::vector<std::string> differing;
  const std::set<std::string> excluded(pushed.ExcludedRefs.begin(), pushed.ExcludedRefs.end());
  for (const auto& ref : *local) {
    if (excluded.contains(ref.name)) continue;
    const bool is_tag = ref.name.starts_with("refs/tags/");
    ++(is_tag ? record.tags : record.branches);
    auto found = at_target.find(ref.name);
    if (found == at_target.end()) {
      differing.push_back(ref.name + "（目标缺失）");
      continue;
    }
    if (found->second != ref.oid) {
      differing.push_back(ref.name + "（对象不同）");
    } else {
      ++(is_tag ? record.tags_verified : record.branches_verified);
    }
    at_target.erase(found);
  }
  // Whatever is left was never pushed: the target was created empty by this task.
  for (const auto& [name, oid] : at_target) differing.push_back(name + "（目标多出）");
  if (differing.empty()) {
    // What a later sync may count on finding there, unless someone changes it meanwhile.
    record.verified_refs = std::move(listed);
    return std::nullopt;
  }

  std::string first;
  for (size_t i = 0; i < differing.size() && i < kShown; ++i) first += (i == 0 ? "" : ", ") + differing[i];
  if (differing.size() > kShown) first += " ...";
  Error err(Sprintf("%d 个分支或标签与来源不一致：%s", differing.size(), first));
  ctx.out.FailedPrintln(Sprintf("校验目标 %s 失败，%s", shownURL, err.text()));
  return err;
}

// The default branch as the target reports it afterwards; an error when it is not the one set.
// A service that does not report it cannot be checked and passes.
Err ReadBackDefaultBranch(target::API& client, const std::string& to, const std::string& orgID,
                          const std::string& wanted) {
  auto project = client.GetProject(to, orgID);
  if (!project) return project.error();
  if (project->DefaultBranch && *project->DefaultBranch != wanted) {
    return Error(Sprintf("设置后读回的默认分支为 \"%s\"，而不是 \"%s\"", *project->DefaultBranch, wanted));
  }
  return std::nullopt;
}

// Fetches into the task's working directory, which is made (and marked as this tool's) first, or
// cleared when an earlier run of this tool left it behind. After a failed fetch a directory of
// this tool's is removed when the run was interrupted, and when the fetch left it empty; other
// leftovers stay, for the next run to clear.
Err FetchInto(TaskContext& ctx, transfer::GitClient& client, const std::string& url, const std::string& root,
              const std::string& workDir, bool& owned) {
  owned = false;
  if (!root.empty()) {
    const WorkDirState state = PrepareWorkDir(root, workDir);
    owned = state != WorkDirState::Foreign;
    if (state == WorkDirState::Cleared) ctx.out.InfoPrintln(Sprintf("清理上次运行遗留的工作目录：%s", workDir));
  }
  Err err = client.Fetch(url);
  if (!err) return err;
  ctx.out.FailedPrintln(Sprintf("从来源拉取 %s 失败，错误原因：%s", RedactURL(url), err->text()));
  if (!owned) return err;
  std::error_code ec;
  if (ctx.stop.Requested()) {
    tryCleanDir(ctx.out, workDir);
  } else if (fs::is_directory(workDir, ec) && fs::is_empty(workDir, ec)) {
    fs::remove(workDir, ec);
  }
  if (!fs::exists(workDir, ec)) ForgetWorkDir(root, workDir);
  return err;
}

// Removes the working directory after the push attempt, with its mark when it was this tool's; a
// copy that succeeded keeps its bare repository as the row's mirror when
// mirrors are kept, and the record says how much disk it takes.
void ArmCleanUpOrKeep(ExitActions& exits, TaskContext& ctx, const Err& result, const std::string& root,
                      const std::string& workDir, bool owned, bool keep) {
  exits.Arm([&ctx, &result, root, workDir, owned, keep] {
    if (keep && !result && owned) {
      if (auto gitDir = transfer::GitDirOf(workDir)) {
        ctx.record.mirror_bytes = transfer::ObjectBytes(*gitDir);
        ctx.out.InfoPrintln(Sprintf("保留工作目录作为镜像，供下次同步使用：%s", workDir));
        return;
      }
    }
    tryCleanDir(ctx.out, workDir);
    std::error_code ec;
    if (owned && !fs::exists(workDir, ec)) ForgetWorkDir(root, workDir);
  });
}

// Where the data comes from, as the copy needs it.
struct SourceSide {
  std::string url;         // empty for a local source: the repository in WorkDir is pushed as it is
  bool reportsLFS = false;  // the source's host counts LFS objects for it
  std::string defaultBranch;  // GitLab: set on the target afterwards
};

// Tops up the target repository of a copy this tool made: lists both ends, and only when they
// differ fetches the source (into the kept mirror, or a fresh clone) and pushes the differences,
// each under a lease on what this tool last put there. Conflicts are left alone and fail the job
// after everything else was synced.
Err SyncTarget(TaskContext& ctx, const RepositoryJob& job, const SourceSide& source,
               const target::ProjectItem& project, const std::string& targetURL, const std::string& to) {
  const console::Console& out = ctx.out;
  TaskRecord& record = ctx.record;
  const bool local = job.Kind == SourceKind::kLocal;
  const std::string shownTarget = RedactURL(targetURL);
  auto targetClient = MakeClient(ctx, job.NewGitClient, job.WorkDir, job.Target.get());
  auto sourceClient = MakeClient(ctx, job.NewGitClient, job.WorkDir, job.Source.get());

  auto sourceRefs = local ? targetClient->LocalRefs() : sourceClient->ListRefs(source.url);
  if (!sourceRefs) {
    out.FailedPrintln(Sprintf("读取来源 %s 的分支和标签失败，错误原因：%s", local ? job.WorkDir : RedactURL(source.url),
                              sourceRefs.error().text()));
    return sourceRefs.error();
  }
  auto targetRefs = targetClient->ListRefs(targetURL);
  if (!targetRefs) {
    out.FailedPrintln(Sprintf("读取目标 %s 的分支和标签失败，错误原因：%s", shownTarget, targetRefs.error().text()));
    return targetRefs.error();
  }
  // Excluded refs are out of the comparison on every side: the target's stay as they are, and
  // none of them counts as a conflict or a deletion.
  const auto carried = [&job](RefMap refs) { return Without(std::move(refs), job.Exclude); };
  RefMap sourceNow = carried(ToRefMap(*sourceRefs));
  const RefMap targetBefore = carried(ToRefMap(*targetRefs));
  const RefMap last = carried(*job.SyncFrom);
  record.refs_excluded = static_cast<int>(sourceRefs->size() - sourceNow.size());
  SyncPlan plan = PlanSync(sourceNow, targetBefore, last);

  Err result;
  ExitActions exits;
  if (!plan.Changes().empty() && !local) {
    const bool kept = job.KeepMirror && !job.WorkRoot.empty() && IsOwnWorkDir(job.WorkRoot, job.WorkDir) &&
                      transfer::GitDirOf(job.WorkDir).has_value();
    int64_t before = 0;
    bool owned = kept;
    if (kept) {
      before = transfer::ObjectBytes(*transfer::GitDirOf(job.WorkDir));
      out.InfoPrintln(Sprintf("从 %s 增量拉取到镜像 %s", RedactURL(source.url), job.WorkDir));
      if (Err err = sourceClient->FetchUpdate(source.url)) {
        out.FailedPrintln(Sprintf("从来源拉取 %s 失败，错误原因：%s", RedactURL(source.url), err->text()));
        return err;
      }
    } else if (Err err = FetchInto(ctx, *sourceClient, source.url, job.WorkRoot, job.WorkDir, owned)) {
      return err;
    }
    ArmCleanUpOrKeep(exits, ctx, result, job.WorkRoot, job.WorkDir, owned, job.KeepMirror);
    if (auto gitDir = transfer::GitDirOf(job.WorkDir)) record.bytes_fetched = transfer::ObjectBytes(*gitDir) - before;
    // What was fetched is what goes: the source may have moved since it was listed.
    auto fetched = targetClient->LocalRefs();
    if (!fetched) {
      result = fetched.error();
      out.FailedPrintln(Sprintf("读取拉取到的分支和标签失败，错误原因：%s", result->text()));
      return result;
    }
    sourceNow = carried(ToRefMap(*fetched));
    record.refs_excluded = static_cast<int>(fetched->size() - sourceNow.size());
    plan = PlanSync(sourceNow, targetBefore, last);
  }
  record.branches = record.tags = 0;
  for (const auto& [name, oid] : sourceNow) ++(name.starts_with("refs/tags/") ? record.tags : record.branches);

  if (plan.UpToDate()) {
    out.InfoPrintln(Sprintf("仓库 [%s] 已是最新，无需同步", to));
  } else {
    out.InfoPrintln(Sprintf("同步 [%s]：新建 %d 个、更新 %d 个、删除 %d 个分支或标签，%d 个冲突", to,
                            plan.creates.size(), plan.updates.size(), plan.deletes.size(), plan.conflicts.size()));
  }

  const auto changes = plan.Changes();
  if (!changes.empty()) {
    std::vector<std::string> tips;
    for (const auto& change : changes) {
      if (!change.oid.empty()) tips.push_back(change.oid);
    }
    std::vector<std::string> known;
    for (const auto& [name, oid] : targetBefore) known.push_back(oid);
    if (auto bytes = targetClient->DiskUsage(tips, known)) record.bytes_pushed = *bytes;

    auto pushed = targetClient->PushUpdates(targetURL, changes);
    if (!pushed) {
      result = pushed.error();
      out.FailedPrintln(Sprintf("推送到目标 %s 失败，错误原因：%s", shownTarget, result->text()));
      return result;
    }
    std::set<std::string> applied(pushed->applied.begin(), pushed->applied.end());
    for (const auto& change : plan.creates) record.refs_created += applied.contains(change.name);
    for (const auto& change : plan.updates) record.refs_updated += applied.contains(change.name);
    for (const auto& change : plan.deletes) record.refs_deleted += applied.contains(change.name);
    if (!pushed->refused.empty()) {
      out.FailedPrintln(Sprintf("目标 %s 拒绝了 %d 个分支或标签的更新：%s", shownTarget, pushed->refused.size(),
                                base::Join(pushed->refused, ", ")));
      if (!pushed->atomic) record.refs_applied = pushed->applied;
      if (!pushed->atomic && !pushed->applied.empty()) {
        out.InfoPrintln(Sprintf("已更新的分支和标签：%s", base::Join(pushed->applied, ", ")));
      }
    }
  }

  // The check: the target's refs equal the source's, apart from the conflicts.
  auto after = changes.empty() ? Result<std::vector<transfer::RemoteRef>>(*targetRefs) : targetClient->ListRefs(targetURL);
  if (!after) {
    result = Error(Sprintf("列出目标的分支和标签失败：%s", after.error().text()));
    out.FailedPrintln(Sprintf("校验目标 %s 失败，%s", shownTarget, result->text()));
    return result;
  }
  const RefMap targetAfter = carried(ToRefMap(*after));
  record.verified_refs = ToPairs(VerifiedAfterSync(sourceNow, targetAfter, last));
  record.conflicts = plan.conflicts;
  for (const auto& [name, oid] : sourceNow) {
    if (targetAfter.contains(name) && targetAfter.at(name) == oid) {
      ++(name.starts_with("refs/tags/") ? record.tags_verified : record.branches_verified);
    }
  }
  if (auto differing = SyncDifferences(sourceNow, targetAfter, plan.conflicts); !differing.empty()) {
    result = Error(Sprintf("%d 个分支或标签与来源不一致：%s", differing.size(), base::Join(differing, ", ")));
    out.FailedPrintln(Sprintf("校验目标 %s 失败，%s", shownTarget, result->text()));
    return result;
  }

  if (!plan.creates.empty() || !plan.updates.empty()) {
    auto carried = lfs::CarryOver({job.WorkDir, source.url, CredentialsOf(job.Source.get()), targetURL,
                                   CredentialsOf(job.Target.get()), source.reportsLFS, ctx.Transfer()});
    if (!carried) {
      result = carried.error();
      return result;
    }
    record.lfs_objects = carried->objects;
    record.lfs_bytes = carried->bytes;
  }

  if (job.Kind == SourceKind::kGitlab && !source.defaultBranch.empty() &&
      project.DefaultBranch.value_or("") != source.defaultBranch) {
    Err branchErr = updatePelmarDefaultBranch(*job.PelmarCli, std::to_string(project.ID), job.PelmarOrgID,
                                              source.defaultBranch);
    if (Err err = branchErr) {
      out.WarningPrintln(Sprintf("设置 Pelmar 仓库 %s 的默认分支失败，请在页面手动设置，错误原因：%s",
                                 project.PathWithNamespace, err->text()));
    }
  }

  // Conflicts fail the row only after the metadata jobs had their turn (SyncConflictsJob).
  return result;
}

}  // namespace

GitClientFactory DefaultGitClientFactory() {
  return [](const std::string& workDir, const std::string& sshKeyPath, const std::string& username,
            const std::string& password, const transfer::Session& io) {
    return std::make_unique<transfer::GitClient>(transfer::NewGitClient(workDir, sshKeyPath, username, password, io));
  };
}

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<source::API> sourceCli,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID, const std::string& workDir,
                                                   std::shared_ptr<AuthBox> source, std::shared_ptr<AuthBox> target) {
  auto job = std::make_shared<Gitlab2pelmar>();
  job->SourceCli = std::move(sourceCli);
  job->PelmarCli = std::move(pelmarCli);
  job->PelmarOrgID = pelmarOrgID;
  job->WorkDir = workDir;
  job->Source = std::move(source);
  job->Target = std::move(target);
  return job;
}

std::shared_ptr<Common2Pelmar> NewCommon2PelmarJob(std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID, const std::string& workDir,
                                                   std::shared_ptr<AuthBox> source, std::shared_ptr<AuthBox> target) {
  auto job = std::make_shared<Common2Pelmar>();
  job->PelmarCli = std::move(pelmarCli);
  job->PelmarOrgID = pelmarOrgID;
  job->WorkDir = workDir;
  job->Source = std::move(source);
  job->Target = std::move(target);
  return job;
}

std::shared_ptr<Local2pelmar> NewLocal2PelmarJob(std::shared_ptr<target::API> pelmarCli,
                                                 const std::string& pelmarOrgID, const std::string& workDir,
                                                 std::shared_ptr<AuthBox> target) {
  auto job = std::make_shared<Local2pelmar>();
  job->PelmarCli = std::move(pelmarCli);
  job->PelmarOrgID = pelmarOrgID;
  job->WorkDir = workDir;
  job->Target = std::move(target);
  return job;
}

Err updatePelmarDefaultBranch(target::API& client, const std::string& pid, const std::string& orgID,
                              const std::string& defaultBranch) {
  return client.UpdateProject(pid, orgID, defaultBranch);
}

void tryCleanDir(const console::Console& out, const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    out.FailedPrintln(Sprintf("清理工作目录：%s", path));
    return;
  }
  out.SuccessPrintln(Sprintf("清理工作目录：%s", path));
}

Err SyncConflictsJob::Do(TaskContext& ctx, const std::string& /*from*/, const std::string& to) {
  const auto& conflicts = ctx.record.conflicts;
  if (conflicts.empty()) return std::nullopt;
  Error err(Sprintf("%d 个分支或标签在上次迁移后于目标被修改，未覆盖：%s", conflicts.size(), base::Join(conflicts, ", ")));
  ctx.out.FailedPrintln(Sprintf("同步 [%s] 时发现冲突，%s", to, err.text()));
  return err;
}

Err RepositoryJob::Do(TaskContext& ctx, const std::string& from, const std::string& to) {
  const console::Console& out = ctx.out;
  Err result;
  ExitActions exits;
  out.InfoPrintln(Sprintf("> > > Git数据同步 [%s]  任务开始 ", to));
  jobs::ArmStatusLine(exits, out, result, "Git数据同步", to);

  if (Kind != SourceKind::kLocal && WorkDirError) {
    out.FailedPrintln(WorkDirError->text());
    result = WorkDirError;
    return result;
  }
  SourceSide source;
  if (Kind == SourceKind::kGitlab) {
    auto project = SourceCli->GetProject(from);
    if (!project) {
      out.FailedPrintln(Sprintf("调用 %s API 获取源项目 %s 失败，错误信息：%s", pelmar::source::NamesOf(SourceCli->GetPlatform()).plain,
                                from, project.error().text()));
      result = project.error();
      return result;
    }
    auto url = SelectURL(Source.get(), *project, Side::kSource);
    if (!url) {
      result = url.error();
      return result;
    }
    source = {*url, project->LFSObjectsSize.value_or(0) > 0, project->DefaultBranch};
  } else if (Kind == SourceKind::kGitHost) {
    // The source string is the clone URL itself; its credentials' type is not consulted.
    source.url = from;
  }

  auto targetProject = PelmarCli->GetProject(to, PelmarOrgID);
  if (!targetProject) {
    result = targetProject.error();
    return result;
  }
  if (SyncFrom) {
    auto url = SelectURL(Target.get(), *targetProject, Side::kTarget);
    result = url ? SyncTarget(ctx, *this, source, *targetProject, *url, to) : Err(url.error());
    return result;
  }
  ArmRollback(exits, ctx, result, *PelmarCli, *targetProject, PelmarOrgID);
  auto targetURL = SelectURL(Target.get(), *targetProject, Side::kTarget);
  if (!targetURL) {
    result = targetURL.error();
    return result;
  }

  if (Kind == SourceKind::kLocal) {
    out.InfoPrintln(Sprintf("从 %s 推送到 %s", RedactURL(from), RedactURL(*targetURL)));
  } else {
    out.InfoPrintln(Sprintf("从 %s 克隆代码，并推送到 %s", RedactURL(source.url), RedactURL(*targetURL)));
    auto sourceClient = MakeClient(ctx, NewGitClient, WorkDir, Source.get());
    bool owned = false;
    if (Err err = FetchInto(ctx, *sourceClient, source.url, WorkRoot, WorkDir, owned)) {
      result = err;
      return result;
    }
    ArmCleanUpOrKeep(exits, ctx, result, WorkRoot, WorkDir, owned, KeepMirror);
  }

  // For a local source WorkDir is the repository itself, pushed as it is and never removed.
  auto targetClient = MakeClient(ctx, NewGitClient, WorkDir, Target.get());
  if (!Exclude.empty()) {
    auto refs = targetClient->LocalRefs();
    if (!refs) {
      out.FailedPrintln(Sprintf("读取待推送的分支和标签失败，错误原因：%s", refs.error().text()));
      result = refs.error();
      return result;
    }
    for (const auto& ref : *refs) {
      if (Exclude.Matches(ref.name)) targetClient->ExcludedRefs.push_back(ref.name);
    }
    ctx.record.refs_excluded = static_cast<int>(targetClient->ExcludedRefs.size());
    if (!targetClient->ExcludedRefs.empty()) {
      out.InfoPrintln(Sprintf("按配置 import.refs.exclude 排除 %d 个分支或标签", targetClient->ExcludedRefs.size()));
    }
  }
  if (Err err = targetClient->Push(*targetURL)) {
    out.FailedPrintln(Sprintf("推送到目标 %s 失败，错误原因：%s", RedactURL(*targetURL), err->text()));
    result = err;
    return result;
  }
  if (Err err = VerifyPushed(ctx, *targetClient, *targetURL)) {
    result = err;
    return result;
  }
  if (auto gitDir = transfer::GitDirOf(WorkDir)) ctx.record.bytes_pushed = transfer::ObjectBytes(*gitDir);
  // Large files kept in Git LFS follow the git data; a repository without LFS costs only a local
  // look and prints nothing. A failure here is the job's failure, so the target is rolled back.
  auto carried = lfs::CarryOver({WorkDir, source.url, CredentialsOf(Source.get()), *targetURL,
                                 CredentialsOf(Target.get()), source.reportsLFS, ctx.Transfer()});
  if (!carried) {
    result = carried.error();
    return result;
  }
  ctx.record.lfs_objects = carried->objects;
  ctx.record.lfs_bytes = carried->bytes;

  if (Kind == SourceKind::kGitlab) {
    Err branchErr = updatePelmarDefaultBranch(*PelmarCli, std::to_string(targetProject->ID), PelmarOrgID,
                                              source.defaultBranch);
    if (!branchErr) branchErr = ReadBackDefaultBranch(*PelmarCli, to, PelmarOrgID, source.defaultBranch);
    if (Err err = branchErr) {
      out.WarningPrintln(Sprintf("设置 Pelmar 仓库 %s 的默认分支失败，请在页面手动设置，错误原因：%s",
                                 targetProject->PathWithNamespace, err->text()));
    }
  }
  return result;
}

}  // namespace pelmar::migration::repository
