#pragma once
// Protected branch migration job: each source branch rule with its merge and push levels
// translated into target levels.

#include <memory>
#include <string>
#include <vector>

#include "source/source.h"
#include "migration/jobs/item_copy.h"
#include "pelmar/pelmar.h"

namespace pelmar::migration::protect_branch {

struct Gitlab2pelmar : jobs::ItemCopyJob<source::BranchRule> {
  Gitlab2pelmar();

 protected:
  Result<std::vector<source::BranchRule>> List(const std::string& from) override;
  std::string Key(const source::BranchRule& branch) const override;
  Err Create(const std::string& pid, const source::BranchRule& branch) override;
  void Noted(TaskContext& ctx, const std::string& to, const std::vector<source::BranchRule>& rules) const override;
  void Refused(const console::Console& out, const source::BranchRule& branch, const Error& err) const override;
};

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<source::API> source,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID);

// 30 gives 30 and 40; 40 and 50 give 40; anything else 10.
std::vector<int> translateAccessLevel2Pelmar(int accessLevel);
// The translations of every level, concatenated in order; duplicates stay.
std::vector<int> TranslateAccessLevels2Pelmar(const std::vector<int>& levels);

}  // namespace pelmar::migration::protect_branch
