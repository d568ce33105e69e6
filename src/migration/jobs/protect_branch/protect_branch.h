#pragma once
// Protected branch migration job: each GitLab protected branch with its merge and push levels
// translated into target levels.

#include <memory>
#include <string>
#include <vector>

#include "gitlab/gitlab.h"
#include "migration/task.h"
#include "pelmar/pelmar.h"

namespace pelmar::migration::protect_branch {

struct Gitlab2pelmar : Job {
  std::shared_ptr<gitlab::API> GitlabCli;
  std::shared_ptr<target::API> PelmarCli;
  std::string PelmarOrgID;
  std::string Type;
  int Level = 0;

  Err Do(TaskContext& ctx, const std::string& from, const std::string& to) override;
  int GetLevel() const override { return Level; }
  void SetLevel(int level) override { Level = level; }
};

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<gitlab::API> gitlabCli,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID);

// 30 gives 30 and 40; 40 and 50 give 40; anything else 10.
std::vector<int> translateAccessLevel2Pelmar(int accessLevel);
// The translations of every level, concatenated in order; duplicates stay.
std::vector<int> TranslateAccessLevels2Pelmar(const std::vector<int>& levels);

}  // namespace pelmar::migration::protect_branch
