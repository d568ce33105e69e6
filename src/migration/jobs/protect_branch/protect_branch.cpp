/*
 * Supplies the parts of the shared item copy that are specific to protected branches: rules are
 * read from the source project, identified by branch name, and created on the target with their
 * merge and push levels translated. Rules that had to be narrowed and creations that failed become
 * console warnings.
 */
#include "migration/jobs/protect_branch/protect_branch.h"

#include "base/text.h"
#include "console/message.h"

namespace pelmar::migration::protect_branch {

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<source::API> source,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID) {
  auto job = std::make_shared<Gitlab2pelmar>();
  job->SourceCli = std::move(source);
  job->PelmarCli = std::move(pelmarCli);
  job->PelmarOrgID = pelmarOrgID;
  return job;
}

std::vector<int> translateAccessLevel2Pelmar(int accessLevel) {
  switch (accessLevel) {
    // The one level that yields two entries, which is why the result is a list.
    case 30:
      return {30, 40};
    case 40:
    case 50:
      return {40};
    default:
      return {10};
  }
}

// For example, {30, 40} gives {30, 40, 40}, and an empty list stays empty.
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

Result<std::vector<source::BranchRule>> Gitlab2pelmar::List(const std::string& from) {
  return SourceCli->ListBranchRules(from);
}

std::string Gitlab2pelmar::Key(const source::BranchRule& branch) const { return branch.Name; }

// Merge and push levels are translated separately; an error is returned without being printed, as
// its wording is in Refused.
Err Gitlab2pelmar::Create(const std::string& pid, const source::BranchRule& branch) {
  target::ProtectBranchRequest request;
  request.Branch = branch.Name;
  request.AllowMerge = TranslateAccessLevels2Pelmar(branch.AllowMerge);
  request.AllowPush = TranslateAccessLevels2Pelmar(branch.AllowPush);
  return PelmarCli->AddProjectProtectBranch(pid, PelmarOrgID, request);
}

// Reports only: Create builds its request from AllowMerge and AllowPush and never reads Narrowed.
void Gitlab2pelmar::Noted(TaskContext& ctx, const std::string& /*to*/,
                          const std::vector<source::BranchRule>& rules) const {
  for (const auto& rule : rules) {
    if (rule.Narrowed.empty()) continue;
    const std::string text = base::Sprintf("保护分支 %s 的规则（%s）在 Pelmar 中无法表达，已按更严格的级别（仅管理员）迁移",
                                           rule.Name, base::Join(rule.Narrowed, "，"));
    // The same text goes to the console and into the task's record, so both carry identical
    // wording.
    ctx.out.WarningPrintln(text);
    ctx.record.notices.push_back(text);
  }
}

void Gitlab2pelmar::Refused(const console::Console& out, const source::BranchRule& branch,
                            const Error& err) const {
  out.WarningPrintln(base::Sprintf("创建保护分支 %s 失败，已跳过，错误原因：%s", branch.Name, err.text()));
}

}  // namespace pelmar::migration::protect_branch
