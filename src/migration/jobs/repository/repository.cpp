#include "migration/jobs/repository/repository.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "base/interrupt.h"
#include "base/text.h"
#include "console/message.h"
#include "migration/jobs/jobs.h"
#include "migration/jobs/repository/workdir.h"
#include "migration/record.h"
#include "transfer/lfs.h"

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

std::unique_ptr<remote::GitClient> MakeClient(const GitClientFactory& factory, const std::string& workDir,
                                              const AuthBox* box) {
  static const AuthBox kNone;
  if (box == nullptr) box = &kNone;
  return factory(workDir, box->SSHKeyPath, box->Username, box->Password);
}

void ArmStatusLine(ExitActions& exits, const Err& result, const std::string& to) {
  jobs::ArmStatusLine(exits, result, "Git数据同步", to);
}

void PrintStart(const std::string& to) { message::InfoPrintln(Sprintf("> > > Git数据同步 [%s]  任务开始 ", to)); }

// A target repository found by this job is deleted again when the job fails after that point.
void ArmRollback(ExitActions& exits, const Err& result, target::API& client, const target::ProjectItem& project,
                 const std::string& orgID, bool& ran) {
  std::string pid = std::to_string(project.ID);
  exits.Arm([&result, &client, pid, orgID, &ran] {
    if (!result) return;
    ran = true;
    tryRemoveRepository(client, pid, orgID);
  });
}

// Large files kept in Git LFS follow the git data; a repository without LFS costs only a local look
// and prints nothing. A failure here is the job's failure, so the target is rolled back.
// `sourceReportsLFS`: the source's host counts LFS objects for it, which is reason enough to look
// for pointers even where no .gitattributes names the filter. `io`: the session of the task's git
// client, whose console, stop token and progress the carry-over shares.
Err CarryLFS(const transfer::Session& io, const std::string& repoDir, const std::string& sourceURL,
             const AuthBox* source, const std::string& targetURL, const AuthBox* target,
             bool sourceReportsLFS = false) {
  auto creds = [](const AuthBox* box) {
    return box ? lfs::Credentials{box->SSHKeyPath, box->Username, box->Password} : lfs::Credentials{};
  };
  auto carried = lfs::CarryOver({repoDir, sourceURL, creds(source), targetURL, creds(target), sourceReportsLFS, io});
  if (!carried) return carried.error();
  if (auto* record = CurrentRecord()) {
    record->lfs_objects = carried->objects;
    record->lfs_bytes = carried->bytes;
  }
  return std::nullopt;
}

// After the push: the target must announce exactly the branches and tags of the repository that
// was pushed, name and object id, or the copy is not whole. `pushed` is the client whose working
// directory was pushed, holding the target's credentials. Prints one failure line on a difference.
Err VerifyPushed(remote::GitClient& pushed, const std::string& targetURL) {
  constexpr size_t kShown = 5;
  const std::string shownURL = RedactURL(targetURL);
  auto local = pushed.LocalRefs();
  if (!local) {
    Error err(Sprintf("读取已推送仓库的分支和标签失败：%s", local.error().text()));
    message::FailedPrintln(Sprintf("校验目标 %s 失败，%s", shownURL, err.text()));
    return err;
  }
  auto remote = pushed.ListRefs(targetURL);
  if (!remote) {
    Error err(Sprintf("列出目标的分支和标签失败：%s", remote.error().text()));
    message::FailedPrintln(Sprintf("校验目标 %s 失败，%s", shownURL, err.text()));
    return err;
  }
  std::map<std::string, std::string> at_target;
  for (const auto& ref : *remote) at_target[ref.name] = ref.oid;

  auto* record = migration::CurrentRecord();
  if (record != nullptr) {
    record->branches = record->tags = record->branches_verified = record->tags_verified = 0;
  }
  std::vector<std::string> differing;
  for (const auto& ref : *local) {
    const bool is_tag = ref.name.starts_with("refs/tags/");
    if (record != nullptr) ++(is_tag ? record->tags : record->branches);
    auto found = at_target.find(ref.name);
    if (found == at_target.end()) {
      differing.push_back(ref.name + "（目标缺失）");
      continue;
    }
    if (found->second != ref.oid) {
      differing.push_back(ref.name + "（对象不同）");
    } else if (record != nullptr) {
      ++(is_tag ? record->tags_verified : record->branches_verified);
    }
    at_target.erase(found);
  }
  // Whatever is left was never pushed: the target was created empty by this task.
  for (const auto& [name, oid] : at_target) differing.push_back(name + "（目标多出）");
  if (differing.empty()) return std::nullopt;

  std::string first;
  for (size_t i = 0; i < differing.size() && i < kShown; ++i) first += (i == 0 ? "" : ", ") + differing[i];
  if (differing.size() > kShown) first += " ...";
  Error err(Sprintf("%d 个分支或标签与来源不一致：%s", differing.size(), first));
  message::FailedPrintln(Sprintf("校验目标 %s 失败，%s", shownURL, err.text()));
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
Err FetchInto(remote::GitClient& client, const std::string& url, const std::string& shownURL, const std::string& root,
              const std::string& workDir, bool& owned) {
  owned = false;
  if (!root.empty()) {
    const WorkDirState state = PrepareWorkDir(root, workDir);
    owned = state != WorkDirState::Foreign;
    if (state == WorkDirState::Cleared) message::InfoPrintln(Sprintf("清理上次运行遗留的工作目录：%s", workDir));
  }
  Err err = client.Fetch(url);
  if (!err) return err;
  message::FailedPrintln(Sprintf("从来源拉取 %s 失败，错误原因：%s", shownURL, err->text()));
  if (!owned) return err;
  std::error_code ec;
  if (base::Interrupted()) {
    tryCleanDir(workDir);
  } else if (fs::is_directory(workDir, ec) && fs::is_empty(workDir, ec)) {
    fs::remove(workDir, ec);
  }
  if (!fs::exists(workDir, ec)) ForgetWorkDir(root, workDir);
  return err;
}

// Removes the working directory after the push attempt, with its mark when it was this tool's.
void ArmCleanUp(ExitActions& exits, const std::string& root, const std::string& workDir, bool owned) {
  exits.Arm([root, workDir, owned] {
    tryCleanDir(workDir);
    std::error_code ec;
    if (owned && !fs::exists(workDir, ec)) ForgetWorkDir(root, workDir);
  });
}

}  // namespace

bool RollbackRan(const Job& job) {
  if (auto* j = dynamic_cast<const Gitlab2pelmar*>(&job)) return j->RollbackRan;
  if (auto* j = dynamic_cast<const Common2Pelmar*>(&job)) return j->RollbackRan;
  if (auto* j = dynamic_cast<const Local2pelmar*>(&job)) return j->RollbackRan;
  return false;
}

GitClientFactory DefaultGitClientFactory() {
  return [](const std::string& workDir, const std::string& sshKeyPath, const std::string& username,
            const std::string& password) {
    return std::make_unique<remote::GitClient>(remote::NewGitClient(workDir, sshKeyPath, username, password));
  };
}

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<gitlab::API> gitlabCli,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID, const std::string& workDir,
                                                   std::shared_ptr<AuthBox> source, std::shared_ptr<AuthBox> target) {
  auto job = std::make_shared<Gitlab2pelmar>();
  job->GitlabCli = std::move(gitlabCli);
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

void tryRemoveRepository(target::API& client, const std::string& pid, const std::string& orgID) {
  if (base::Hurry()) {
    message::FailedPrintln(
        Sprintf("再次收到中断信号，跳过回滚，请手动在页面删除Pelmar仓库 %s/%s", orgID, pid));
    return;
  }
  base::CleanupScope cleanup;
  message::WarningPrintln(
      Sprintf("Git数据迁移失败，终止迁移并尝试回滚，开始清理Pelmar的仓库 %s/%s", orgID, pid));
  if (Err err = client.RemoveProject(pid, orgID)) {
    message::FailedPrintln(Sprintf("尝试清理Pelmar仓库 %s/%s 失败, 请手动在页面删除，失败原因：%s", orgID, pid,
                                   err->text()));
    return;
  }
  message::SuccessPrintln(
      Sprintf("清理Pelmar的仓库 %s/%s 成功，请流程结束后再单独针对失败仓库进行迁移", orgID, pid));
  if (TaskRecord* record = CurrentRecord()) record->rolled_back = true;
}

void tryRemoveRepositoryByPath(target::API& client, const std::string& path, const std::string& orgID) {
  if (base::Hurry()) {
    message::FailedPrintln(
        Sprintf("再次收到中断信号，跳过回滚，请手动在页面删除Pelmar仓库 %s/%s", orgID, path));
    return;
  }
  base::CleanupScope cleanup;
  auto project = client.GetProject(path, orgID);
  if (!project) return;
  tryRemoveRepository(client, std::to_string(project->ID), orgID);
}

void tryCleanDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    message::FailedPrintln(Sprintf("清理工作目录：%s", path));
    return;
  }
  message::SuccessPrintln(Sprintf("清理工作目录：%s", path));
}

Err Gitlab2pelmar::Do(const std::string& from, const std::string& to) {
  Err result;
  ExitActions exits;
  PrintStart(to);
  ArmStatusLine(exits, result, to);

  if (WorkDirError) {
    message::FailedPrintln(WorkDirError->text());
    result = WorkDirError;
    return result;
  }
  auto source = GitlabCli->GetProjectByPath(from);
  if (!source) {
    message::FailedPrintln(
        Sprintf("调用 Gitlab API 获取源项目 %s 失败，错误信息：%s", from, source.error().text()));
    result = source.error();
    return result;
  }
  auto sourceURL = SelectURL(Source.get(), *source, Side::kSource);
  if (!sourceURL) {
    result = sourceURL.error();
    return result;
  }
  auto sourceClient = MakeClient(NewGitClient, WorkDir, Source.get());

  auto targetProject = PelmarCli->GetProject(to, PelmarOrgID);
  if (!targetProject) {
    result = targetProject.error();
    return result;
  }
  ArmRollback(exits, result, *PelmarCli, *targetProject, PelmarOrgID, RollbackRan);

  auto targetURL = SelectURL(Target.get(), *targetProject, Side::kTarget);
  if (!targetURL) {
    result = targetURL.error();
    return result;
  }
  auto targetClient = MakeClient(NewGitClient, WorkDir, Target.get());
  message::InfoPrintln(Sprintf("从 %s 克隆代码，并推送到 %s", RedactURL(*sourceURL), RedactURL(*targetURL)));

  bool owned = false;
  if (Err err = FetchInto(*sourceClient, *sourceURL, RedactURL(*sourceURL), WorkRoot, WorkDir, owned)) {
    result = err;
    return result;
  }
  ArmCleanUp(exits, WorkRoot, WorkDir, owned);

  if (Err err = targetClient->Push(*targetURL)) {
    message::FailedPrintln(Sprintf("推送到目标 %s 失败，错误原因：%s", RedactURL(*targetURL), err->text()));
    result = err;
    return result;
  }
  if (Err err = VerifyPushed(*targetClient, *targetURL)) {
    result = err;
    return result;
  }
  if (Err err = CarryLFS(targetClient->IO, WorkDir, *sourceURL, Source.get(), *targetURL, Target.get(),
                         source->LFSObjectsSize.value_or(0) > 0)) {
    result = err;
    return result;
  }
  Err branchErr = updatePelmarDefaultBranch(*PelmarCli, std::to_string(targetProject->ID), PelmarOrgID,
                                            source->DefaultBranch);
  if (!branchErr) branchErr = ReadBackDefaultBranch(*PelmarCli, to, PelmarOrgID, source->DefaultBranch);
  if (Err err = branchErr) {
    message::WarningPrintln(Sprintf("设置 Pelmar 仓库 %s 的默认分支失败，请在页面手动设置，错误原因：%s",
                                    targetProject->PathWithNamespace, err->text()));
  }
  return result;
}

Err Common2Pelmar::Do(const std::string& from, const std::string& to) {
  Err result;
  ExitActions exits;
  PrintStart(to);
  ArmStatusLine(exits, result, to);

  if (WorkDirError) {
    message::FailedPrintln(WorkDirError->text());
    result = WorkDirError;
    return result;
  }
  auto targetProject = PelmarCli->GetProject(to, PelmarOrgID);
  if (!targetProject) {
    result = targetProject.error();
    return result;
  }
  ArmRollback(exits, result, *PelmarCli, *targetProject, PelmarOrgID, RollbackRan);

  auto targetURL = SelectURL(Target.get(), *targetProject, Side::kTarget);
  if (!targetURL) {
    result = targetURL.error();
    return result;
  }
  message::InfoPrintln(Sprintf("从 %s 克隆代码，并推送到 %s", RedactURL(from), RedactURL(*targetURL)));

  // The source string is the clone URL itself; its credentials' type is not consulted.
  auto sourceClient = MakeClient(NewGitClient, WorkDir, Source.get());
  bool owned = false;
  if (Err err = FetchInto(*sourceClient, from, RedactURL(from), WorkRoot, WorkDir, owned)) {
    result = err;
    return result;
  }
  ArmCleanUp(exits, WorkRoot, WorkDir, owned);

  auto targetClient = MakeClient(NewGitClient, WorkDir, Target.get());
  if (Err err = targetClient->Push(*targetURL)) {
    message::FailedPrintln(Sprintf("推送到目标 %s 失败，错误原因：%s", RedactURL(*targetURL), err->text()));
    result = err;
    return result;
  }
  if (Err err = VerifyPushed(*targetClient, *targetURL)) {
    result = err;
    return result;
  }
  if (Err err = CarryLFS(targetClient->IO, WorkDir, from, Source.get(), *targetURL, Target.get())) {
    result = err;
    return result;
  }
  return result;
}

Err Local2pelmar::Do(const std::string& from, const std::string& to) {
  Err result;
  ExitActions exits;
  PrintStart(to);
  ArmStatusLine(exits, result, to);

  auto targetProject = PelmarCli->GetProject(to, PelmarOrgID);
  if (!targetProject) {
    result = targetProject.error();
    return result;
  }
  ArmRollback(exits, result, *PelmarCli, *targetProject, PelmarOrgID, RollbackRan);

  auto targetURL = SelectURL(Target.get(), *targetProject, Side::kTarget);
  if (!targetURL) {
    result = targetURL.error();
    return result;
  }
  // The local repository is the working directory; it is pushed as it is and never removed.
  auto targetClient = MakeClient(NewGitClient, WorkDir, Target.get());
  message::InfoPrintln(Sprintf("从 %s 推送到 %s", RedactURL(from), RedactURL(*targetURL)));
  if (Err err = targetClient->Push(*targetURL)) {
    message::FailedPrintln(Sprintf("推送到目标 %s 失败，错误原因：%s", RedactURL(*targetURL), err->text()));
    result = err;
    return result;
  }
  if (Err err = VerifyPushed(*targetClient, *targetURL)) {
    result = err;
    return result;
  }
  if (Err err = CarryLFS(targetClient->IO, WorkDir, "", nullptr, *targetURL, Target.get())) {
    result = err;
    return result;
  }
  return result;
}

}  // namespace pelmar::migration::repository
