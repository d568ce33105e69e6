#include "migration/jobs/protect_branch/protect_branch.h"

#include "base/text.h"
#include "console/message.h"
#include "migration/jobs/jobs.h"

namespace pelmar::migration::protect_branch {

namespace {

using base::Sprintf;

constexpr const char* kJobName = "保护分支迁移";

}  // namespace

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<gitlab::API> gitlabCli,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID) {
  auto job = std::make_shared<Gitlab2pelmar>();
  job->GitlabCli = std::move(gitlabCli);
  job->PelmarCli = std::move(pelmarCli);
  job->PelmarOrgID = pelmarOrgID;
  return job;
}

std::vector<int> translateAccessLevel2Pelmar(int accessLevel) {
  switch (accessLevel) {
    case 30:
      return {30, 40};
    case 40:
    case 50:
      return {40};
    default:
      return {10};
  }
}

std::vector<int> TranslateAccessLevels2Pelmar(const std::vector<int>& levels) {
  std::vector<int> out;
  for (int level : levels) {
    auto mapped = translateAccessLevel2Pelmar(level);
    out.insert(out.end(), mapped.begin(), mapped.end());
  }
  return out;
}

Err Gitlab2pelmar::Do(TaskContext& ctx, const std::string& from, const std::string& to) {
  const message::Console& out = ctx.out;
  Err result;
  ExitActions exits;
  out.InfoPrintln(Sprintf("> > > %s [%s] 任务开始 ", kJobName, to));
  jobs::ArmStatusLine(exits, out, result, kJobName, to);

  auto project = PelmarCli->GetProject(to, PelmarOrgID);
  if (!project) {
    out.FailedPrintln(Sprintf("访问Pelmar获取仓库 %s 信息错误：%s\n", to, project.error().text()));
    result = project.error();
    return result;
  }
  auto branches = GitlabCli->GetProjectProtectBranches(from);
  if (!branches) {
    out.FailedPrintln(Sprintf("访问Gitlab获取仓库信息 %s 错误：%s\n", from, branches.error().text()));
    result = branches.error();
    return result;
  }
  const std::string pid = std::to_string(project->ID);
  for (const auto& branch : *branches) {
    if (Added(branch.Name)) continue;
    target::ProtectBranchRequest request;
    request.Branch = branch.Name;
    request.AllowMerge = TranslateAccessLevels2Pelmar(branch.AllowMerge);
    request.AllowPush = TranslateAccessLevels2Pelmar(branch.AllowPush);
    if (Err err = PelmarCli->AddProjectProtectBranch(pid, PelmarOrgID, request)) {
      out.WarningPrintln(Sprintf("创建保护分支 %s 失败，已跳过，错误原因：%s", branch.Name, err->text()));
    } else {
      ++ctx.record.protected_branches;
      ctx.record.protected_added.push_back(branch.Name);
    }
  }
  return result;
}

}  // namespace pelmar::migration::protect_branch
