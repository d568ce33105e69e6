#include "app/import.h"

#include "base/interrupt.h"
#include "app/app.h"
#include "base/text.h"
#include "conf/config.h"
#include "console/message.h"
#include "conf/check.h"
#include "migration/order.h"
#include "migration/preflight.h"
#include "migration/report.h"
#include "migration/run.h"
#include "taskfile/gen.h"
#include "taskfile/list.h"

namespace pelmar::command {

void Import() {
  if (!conf::Command.GetImportListType().empty()) {
    ImportList();
  } else if (!conf::Command.GetImportGenType().empty()) {
    ImportGen();
  } else if (conf::Command.GetImportRunType()) {
    RunImport();
  } else {
    message::FailedPrintln("未识别有效的 import 子命令，请适用 pelmar-cli --help 获取帮助。");
  }
}

void ImportList() {
  const std::string& type = conf::Command.GetImportListType();
  if (type == "user") {
    list::Users(conf::Config.GetUserMapPath());
  } else if (type == "project") {
    list::Projects(conf::Config.GetTargetOrgID(), conf::Config.GetProjectListPath());
  } else {
    message::FailedPrintln(base::Sprintf("抱歉，您输入的 %s 类型不正确，仅支持 --list project 或 --list user", type));
  }
}

void ImportGen() {
  const conf::ConfigConf& config = conf::Config;
  const std::string& type = conf::Command.GetImportGenType();
  if (check::IsCodeHostingPlatform(config.GetSourcePlatform())) {
    if (type == "user") {
      gen::GenerateTasks(config.GetTargetOrgID(), config.GetUserMapPath(), config.GetSourceApiEndpoint(),
                         config.GetSourceAccessToken(), "user");
    } else if (type == "project") {
      gen::GenerateTasks(config.GetTargetOrgID(), config.GetProjectListPath(), config.GetSourceApiEndpoint(),
                         config.GetSourceAccessToken(), "project");
    } else {
      message::FailedPrintln(base::Sprintf("抱歉，您输入的 %s 类型不正确，仅支持 --gen project 或 --gen user", type));
    }
    return;
  }
  message::WarningPrintln(base::Sprintf("您输入的 %s 平台不支持生成导入信息 (目前仅支持 gitlab)，将为您自动生成模版文件 %s 。",
                                        config.GetSourcePlatform(), config.GetProjectListPath()));
  message::WarningPrintln("请您根据模版文件填写导入信息后再执行导入操作。");
  gen::GenerateTasksTemplate(config.GetProjectListPath(), config.GetSourcePlatform(), config.GetTargetOrgID());
}

namespace {
run::RunOptions run_options;
}  // namespace

void SetRunOptions(run::RunOptions options) { run_options = std::move(options); }

void RunImport() {
  const std::string& reportPath = conf::Command.GetImportReportPath();
  // A report that could not be written must be known before anything is migrated.
  if (!reportPath.empty()) {
    if (Err err = report::CheckTarget(reportPath)) {
      message::FailedPrintln(err->text());
      app::SetActionExitStatus(1);
      return;
    }
  }
  // So is a file of sizes that cannot give the order.
  if (!run_options.Sizes.empty() && !conf::Command.GetImportDryRun()) {
    if (auto sizes = order::ReadSizes(run_options.Sizes); !sizes) {
      message::FailedPrintln(sizes.error().text());
      app::SetActionExitStatus(1);
      return;
    }
  }
  // From here on Ctrl-C and SIGTERM stop the run cleanly instead of killing the process: the
  // task in progress fails and rolls back, the summary (and the report) are written, and the exit
  // status tells which signal it was.
  base::InstallStopHandlers();
  std::vector<migration::TaskRecord> records;
  bool reported = true;  // a run always ends in a report; a dry run only once it checked its rows
  if (!conf::Command.GetImportDryRun()) {
    run::RunResult result = run::Run(run_options);
    if (result.summarize) run::PrintSummary(result.records);
    records = std::move(result.records);
  } else if (auto outcome = preflight::Run(run_options)) {
    records = std::move(outcome->records);
    if (!outcome->all_passed) app::SetActionExitStatus(1);
  } else {
    reported = false;
    app::SetActionExitStatus(1);
  }
  // Once per run, whichever way it ended (a run stopped before its first task has no records).
  if (reported && !reportPath.empty()) {
    if (Err err = report::Write(reportPath, records)) {
      message::FailedPrintln(err->text());
      app::SetActionExitStatus(1);
    }
  }
  // Whatever an interrupted task could not remove itself; none of it may outlive the process.
  base::RemoveSecretPaths();
  base::RestoreStopHandlers();
}

}  // namespace pelmar::command
