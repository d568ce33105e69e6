#pragma once
// Webhook migration job: each GitLab hook's address, four event switches and description,
// recreated on the target repository without a secret token.

#include <memory>
#include <string>

#include "gitlab/gitlab.h"
#include "migration/jobs/item_copy.h"
#include "pelmar/pelmar.h"

namespace pelmar::migration::webhook {

struct Gitlab2pelmar : jobs::ItemCopyJob<gitlab::Webhook> {
  Gitlab2pelmar();

 protected:
  Result<std::vector<gitlab::Webhook>> List(const std::string& from) override;
  std::string Key(const gitlab::Webhook& hook) const override;
  Err Create(const std::string& pid, const gitlab::Webhook& hook) override;
  void Refused(const console::Console& out, const gitlab::Webhook& hook, const Error& err) const override;
};

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<gitlab::API> gitlabCli,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID);

// The target hook for one GitLab hook; the secret token is never carried over.
target::Webhook TranslateWebhook2Pelmar(const gitlab::Webhook& hook, const std::string& orgID);

}  // namespace pelmar::migration::webhook
