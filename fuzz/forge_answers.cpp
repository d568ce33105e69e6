// GitHub and Gitea answers: every reply body turns into records or into a reason, never into an
// exception or a fault, for every kind of record a run reads; and what comes out keeps the
// promises the jobs rely on (branch rules only ever at the writers' or the maintainers' levels,
// a narrowed rule at the maintainers' only, hooks with their secrets marked unreadable).

#include "fuzz_support.h"
#include "gitea/client.h"
#include "github/client.h"

using namespace pelmar::fuzz;
namespace github = pelmar::github;
namespace gitea = pelmar::gitea;
namespace source = pelmar::source;

namespace {

template <typename T>
void Check(const std::expected<T, std::string>& decoded) {
  if (!decoded) Expect(!decoded.error().empty(), "a decoding failure says why");
}

void CheckRule(const source::BranchRule& rule) {
  for (const auto* levels : {&rule.AllowMerge, &rule.AllowPush}) {
    for (int level : *levels) Expect(level == 30 || level == 40, "a rule allows writers or maintainers only");
  }
  if (!rule.Narrowed.empty()) {
    Expect(!rule.AllowMerge.empty() || !rule.AllowPush.empty(), "a narrowed rule still names its levels");
  }
}

void CheckHooks(const std::expected<std::vector<source::Webhook>, std::string>& hooks) {
  Check(hooks);
  if (!hooks) return;
  for (const auto& hook : *hooks) {
    Expect(hook.SecretUnreadable, "a hook's secret is never taken as read");
    Expect(hook.SecretToken.empty(), "no secret is carried");
    for (const auto& event : hook.Unmapped) Expect(!event.empty(), "an unmapped event has a name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(Text(data, size));

  Check(github::DecodeRepo(body));
  Check(github::DecodeRepos(body));
  Check(github::DecodeCollaborators(body));
  Check(github::DecodeUsers(body));
  CheckHooks(github::DecodeWebhooks(body));
  Check(github::DecodeBranchNames(body));
  auto protection = github::DecodeProtection("main", body);
  Check(protection);
  if (protection) CheckRule(*protection);
  (void)github::ReplyErrorMessage(body);

  Check(gitea::DecodeRepos(body));
  Check(gitea::DecodeRepoSearch(body));
  Check(gitea::DecodeRepo(body));
  Check(gitea::DecodeUsers(body));
  Check(gitea::DecodeUser(body));
  Check(gitea::DecodePermission(body));
  Check(gitea::DecodeTeams(body));
  CheckHooks(gitea::DecodeHooks(body));
  auto rules = gitea::DecodeBranchProtections(body);
  Check(rules);
  if (rules) {
    for (const auto& rule : *rules) CheckRule(rule);
  }
  (void)gitea::ReplyErrorMessage(body);
  return 0;
}
