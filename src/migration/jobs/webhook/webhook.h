#pragma once
// Webhook migration job: each GitLab hook's address, four event switches and description,
// recreated on the target repository without a secret token.

#include <memory>
#include <string>

#include "gitlab/gitlab.h"
#include "migration/task.h"
#include "pelmar/pelmar.h"

namespace pelmar::migration::webhook {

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

// The target hook for one GitLab hook; the secret token is never carried over.
target::Webhook TranslateWebhook2Pelmar(const gitlab::Webhook& hook, const std::string& orgID);

}  // namespace pelmar::migration::webhook
