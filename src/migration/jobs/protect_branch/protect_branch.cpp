#include "migration/jobs/protect_branch/protect_branch.h"

#include "base/text.h"
#include "console/message.h"

namespace pelmar::migration::protect_branch {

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

Gitlab2pelmar::Gitlab2pelmar()
    : ItemCopyJob("保护分支迁移", &TaskRecord::protected_branches, &TaskRecord::protected_added) {}

Result<std::vector<gitlab::ProtectBranch>> Gitlab2pelmar::List(const std::string& from) {
  return GitlabCli->GetProjectProtectBranches(from);
}

std::string Gitlab2pelmar::Key(const gitlab::ProtectBranch& branch) const { return branch.Name; }

Err Gitlab2pelmar::Create(const std::string& pid, const gitlab::ProtectBranch& branch) {
  target::ProtectBranchRequest request;
  request.Branch = branch.Name;
  request.AllowMerge = TranslateAccessLevels2Pelmar(branch.AllowMerge);
  request.AllowPush = TranslateAccessLevels2Pelmar(branch.AllowPush);
  return PelmarCli->AddProjectProtectBranch(pid, PelmarOrgID, request);
}

void Gitlab2pelmar::Refused(const console::Console& out, const gitlab::ProtectBranch& branch,
                            const Error& err) const {
  out.WarningPrintln(base::Sprintf("创建保护分支 %s 失败，已跳过，错误原因：%s", branch.Name, err.text()));
}

}  // namespace pelmar::migration::protect_branch
