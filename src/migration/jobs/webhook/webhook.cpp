#include "migration/jobs/webhook/webhook.h"

#include "base/text.h"
#include "console/message.h"
#include "migration/jobs/jobs.h"

namespace pelmar::migration::webhook {

namespace {

using base::Sprintf;

}  // namespace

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

Err Gitlab2pelmar::Do(TaskContext& ctx, const std::string& from, const std::string& to) {
  const message::Console& out = ctx.out;
  Err result;
  ExitActions exits;
  out.InfoPrintln(Sprintf("> > > Webhook迁移 [%s] 任务开始 ", to));
  jobs::ArmStatusLine(exits, out, result, "Webhook迁移", to);

  auto project = PelmarCli->GetProject(to, PelmarOrgID);
  if (!project) {
    out.FailedPrintln(Sprintf("访问Pelmar获取仓库 %s 信息错误：%s\n", to, project.error().text()));
    result = project.error();
    return result;
  }
  auto hooks = GitlabCli->ListProjectWebhooks(from);
  if (!hooks) {
    out.FailedPrintln(Sprintf("访问Gitlab获取仓库信息 %s 错误：%s\n", from, hooks.error().text()));
    result = hooks.error();
    return result;
  }
  const std::string pid = std::to_string(project->ID);
  for (const auto& hook : *hooks) {
    // Known by its address without a password: the journal that keeps the key holds no secret.
    const std::string key = base::RedactURL(hook.URL);
    if (Added(key)) continue;
    if (PelmarCli->CreateProjectHooks(pid, TranslateWebhook2Pelmar(hook, PelmarOrgID))) {
      // Deliberately without tag and line end: the next console line continues this one.
      out.PlainPrint("【错误】迁移代码评审-创建 webhook 失败");
    } else {
      ++ctx.record.webhooks;
      ctx.record.hooks_added.push_back(key);
    }
  }
  return result;
}

}  // namespace pelmar::migration::webhook
