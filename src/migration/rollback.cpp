/*
 * Removes a target repository by id, or first resolves a path to that id and then takes the same
 * route. Both entry points return nothing: the outcome reaches the caller only through console
 * lines and the flags set on the task context.
 */
#include "migration/rollback.h"

#include "base/text.h"
#include "console/message.h"

namespace pelmar::migration {

using base::Sprintf;

void RollBack(TaskContext& ctx, target::API& client, const std::string& pid, const std::string& orgID,
              const std::string& warning) {
  // Set before any early return, so RunRow, which rolls back only while this is false, does not
  // start a second attempt after a skipped or failed one.
  ctx.removal_tried = true;
  if (ctx.stop.Repeated()) {
    ctx.out.FailedPrintln(Sprintf("再次收到中断信号，跳过回滚，请手动在页面删除Pelmar仓库 %s/%s", orgID, pid));
    return;
  }
  // A first stop request must not cut the removal short.
  auto cleanup = client.ForTask({.out = ctx.out, .stop = ctx.stop.ForCleanup()});
  ctx.out.WarningPrintln(!warning.empty() ? warning
                                          : Sprintf("Git数据迁移失败，终止迁移并尝试回滚，开始清理Pelmar的仓库 %s/%s",
                                                    orgID, pid));
  if (Err err = cleanup->RemoveProject(pid, orgID)) {
    ctx.out.FailedPrintln(
        Sprintf("尝试清理Pelmar仓库 %s/%s 失败, 请手动在页面删除，失败原因：%s", orgID, pid, err->text()));
    return;
  }
  ctx.out.SuccessPrintln(Sprintf("清理Pelmar的仓库 %s/%s 成功，请流程结束后再单独针对失败仓库进行迁移", orgID, pid));
  // Reached only when RemoveProject returned no error; a skipped or refused removal leaves the
  // flag as it was.
  ctx.record.rolled_back = true;
}

void RollBackByPath(TaskContext& ctx, target::API& client, const std::string& path, const std::string& orgID,
                    const std::string& warning) {
  ctx.removal_tried = true;
  if (ctx.stop.Repeated()) {
    ctx.out.FailedPrintln(Sprintf("再次收到中断信号，跳过回滚，请手动在页面删除Pelmar仓库 %s/%s", orgID, path));
    return;
  }
  auto cleanup = client.ForTask({.out = ctx.out, .stop = ctx.stop.ForCleanup()});
  auto project = cleanup->GetProject(path, orgID);
  if (!project) {
    // Without the repository's id nothing can be removed: the user has to, and is told so.
    if (!warning.empty()) {
      ctx.out.WarningPrintln(warning);
      ctx.out.FailedPrintln(Sprintf("尝试清理Pelmar仓库 %s/%s 失败, 请手动在页面删除，失败原因：%s", orgID, path,
                                    project.error().text()));
    }
    return;
  }
  // RollBack checks for a repeated stop again, so a second interrupt that arrives during the
  // lookup still prevents the deletion.
  RollBack(ctx, *cleanup, std::to_string(project->ID), orgID, warning);
}

}  // namespace pelmar::migration
