/*
 * Supplies the webhook-specific steps that ItemCopyJob needs to copy hooks from a source project
 * to a Pelmar repository. List reads the source hooks, Key names each one, and Create translates a
 * hook and posts it to the target. Noted reports what the translation cannot carry over, on the
 * console and in the task record.
 */
#include "migration/jobs/webhook/webhook.h"

#include "base/text.h"
#include "console/message.h"

namespace pelmar::migration::webhook {

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<source::API> source,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID) {
  auto job = std::make_shared<Gitlab2pelmar>();
  // List and Create dereference these clients unchecked, so both must be set before the job runs.
  job->SourceCli = std::move(source);
  job->PelmarCli = std::move(pelmarCli);
  job->PelmarOrgID = pelmarOrgID;
  return job;
}

target::Webhook TranslateWebhook2Pelmar(const source::Webhook& hook, const std::string& orgID) {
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

// Journal reading gathers hooks_added into CopyState::hooks, which tells a later sync what was
// already added.
Gitlab2pelmar::Gitlab2pelmar()
    : ItemCopyJob("Webhook迁移", &TaskRecord::webhooks, &TaskRecord::hooks_added) {}

Result<std::vector<source::Webhook>> Gitlab2pelmar::List(const std::string& from) {
  return SourceCli->ListWebhooks(from);
}

// Known by its address without a password: the journal that keeps the key holds no secret.
std::string Gitlab2pelmar::Key(const source::Webhook& hook) const { return base::RedactURL(hook.URL); }

Err Gitlab2pelmar::Create(const std::string& pid, const source::Webhook& hook) {
  return PelmarCli->CreateProjectHooks(pid, TranslateWebhook2Pelmar(hook, PelmarOrgID));
}

void Gitlab2pelmar::Noted(TaskContext& ctx, const std::string& to, const std::vector<source::Webhook>& hooks) const {
  auto note = [&ctx](const std::string& text) {
    ctx.out.WarningPrintln(text);
    ctx.record.notices.push_back(text);
  };
  // One flag covers the whole list: three hooks, two with unreadable secrets and one with unmapped
  // events, give two notices.
  bool secret = false;
  for (const auto& hook : hooks) {
    // Must precede the continue, or a hook without unmapped events would never raise the secret
    // warning.
    secret = secret || hook.SecretUnreadable;
    if (hook.Unmapped.empty()) continue;
    note(base::Sprintf("Webhook %s 的事件 %s 在 Pelmar 中没有对应，未迁移", base::RedactURL(hook.URL),
                       base::Join(hook.Unmapped, ", ")));
  }
  if (secret) note(base::Sprintf("来源平台不提供 Webhook 的密钥，[%s] 的 Webhook 迁移后没有密钥，请在 Pelmar 中重新设置", to));
}

void Gitlab2pelmar::Refused(const console::Console& out, const source::Webhook& /*hook*/,
                            const Error& /*err*/) const {
  // Deliberately without tag and line end: the next console line continues this one.
  out.PlainPrint("【错误】迁移代码评审-创建 webhook 失败");
}

}  // namespace pelmar::migration::webhook
