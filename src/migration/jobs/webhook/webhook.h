#pragma once
// Webhook migration job: each source hook's address, four event switches and description,
// recreated on the target repository without a secret token.

#include <memory>
#include <string>

#include "source/source.h"
#include "migration/jobs/item_copy.h"
#include "pelmar/pelmar.h"

namespace pelmar::migration::webhook {

struct Gitlab2pelmar : jobs::ItemCopyJob<source::Webhook> {
  Gitlab2pelmar();

 protected:
  Result<std::vector<source::Webhook>> List(const std::string& from) override;
  std::string Key(const source::Webhook& hook) const override;
  Err Create(const std::string& pid, const source::Webhook& hook) override;
  void Noted(TaskContext& ctx, const std::string& to, const std::vector<source::Webhook>& hooks) const override;
  void Refused(const console::Console& out, const source::Webhook& hook, const Error& err) const override;
};

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<source::API> source,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID);

// The target hook for one GitLab hook; the secret token is never carried over.
target::Webhook TranslateWebhook2Pelmar(const source::Webhook& hook, const std::string& orgID);

}  // namespace pelmar::migration::webhook
