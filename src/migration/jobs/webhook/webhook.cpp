#include "migration/jobs/webhook/webhook.h"

#include "base/text.h"
#include "console/message.h"

namespace pelmar::migration::webhook {

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<gitlab::API> gitlabCli,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID) {
  auto job = std::make_shared<Gitlab2pelmar>();
  job->GitlabCli = std::move(gitlabCli);
  job->PelmarCli = std::move(pelmarCli);
  job->PelmarOrgID = pelmarOrgID;
  return job;
}

target::Webhook TranslateWebhook2Pelmar(const gitlab::Webhook& hook, const std::string& orgID) {
  target::Webhook out;
  out.URL = hook.URL;
  out.SecretToken = "";
  out.PushEvents = hook.PushEvents;
  out.TagPushEvents = hook.TagPushEvents;
  out.NoteEvents = hook.NoteEvents;
  out.MergeRequestEvents = hook.MergeRequestEvents;
  out.Description = hook.Description;
  out.OrganizationID = orgID;
  return out;
}

Gitlab2pelmar::Gitlab2pelmar()
    : ItemCopyJob("Webhook迁移", &TaskRecord::webhooks, &TaskRecord::hooks_added) {}

Result<std::vector<gitlab::Webhook>> Gitlab2pelmar::List(const std::string& from) {
  return GitlabCli->ListProjectWebhooks(from);
}

// Known by its address without a password: the journal that keeps the key holds no secret.
std::string Gitlab2pelmar::Key(const gitlab::Webhook& hook) const { return base::RedactURL(hook.URL); }

Err Gitlab2pelmar::Create(const std::string& pid, const gitlab::Webhook& hook) {
  return PelmarCli->CreateProjectHooks(pid, TranslateWebhook2Pelmar(hook, PelmarOrgID));
}

void Gitlab2pelmar::Refused(const console::Console& out, const gitlab::Webhook& /*hook*/,
                            const Error& /*err*/) const {
  // Deliberately without tag and line end: the next console line continues this one.
  out.PlainPrint("【错误】迁移代码评审-创建 webhook 失败");
}

}  // namespace pelmar::migration::webhook
