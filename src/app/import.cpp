#include "app/import.h"

#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

#include "base/interrupt.h"
#include "app/app.h"
#include "base/text.h"
#include "conf/config.h"
#include "console/message.h"
#include "conf/check.h"
#include "migration/order.h"
#include "migration/journal.h"
#include "migration/plan.h"
#include "migration/preflight.h"
#include "migration/report.h"
#include "migration/run.h"
#include "taskfile/gen.h"
#include "taskfile/list.h"

namespace pelmar::command {

namespace {

run::RunOptions run_options;

// The journal files a --journal value names: itself, or what it matches when it holds a wildcard
// (quoted, so that the shell left it alone); sorted, as glob gives them.
Result<std::vector<std::string>> JournalFiles(const std::string& pattern) {
  if (pattern.find_first_of("*?[") == std::string::npos) return std::vector<std::string>{pattern};
  glob_t found{};
  const int status = ::glob(pattern.c_str(), GLOB_NOSORT | GLOB_ERR, nullptr, &found);
  std::vector<std::string> files;
  if (status == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  if (files.empty()) return Fail(base::Sprintf("没有与 %s 匹配的运行日志文件", pattern));
  std::sort(files.begin(), files.end());
  return files;
}

// The rows of the project list (this shard's share with --shard) that no journal has a line for:
// they never started. None when the configuration names no project list or the file is missing.
std::optional<std::vector<migration::TaskRecord>> RowsNeverStarted(const std::vector<migration::TaskRecord>& seen) {
  const std::string& path = conf::Config.GetProjectListPath();
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto rows = run::getImportProjectsInstanceFromFile(path);
  if (!rows) return std::nullopt;
  std::set<std::tuple<size_t, std::string, std::string>> known;
  for (const auto& record : seen) known.emplace(record.row, record.source, record.target);
  std::vector<migration::TaskRecord> missing;
  for (const auto& row : run::ShardRows(std::move(*rows), run_options.Shard)) {
    if (known.contains({row.Row, base::RedactURL(row.Source), row.Target})) continue;
    migration::TaskRecord record;
    record.row = row.Row;
    record.source = base::RedactURL(row.Source);
    record.target = row.Target;
    record.result = migration::Outcome::kNotStarted;
    missing.push_back(std::move(record));
  }
  return missing;
}

}  // namespace


void Import() {
  if (!conf::Command.GetImportListType().empty()) {
    ImportList();
  } else if (!conf::Command.GetImportGenType().empty()) {
    ImportGen();
  } else if (conf::Command.GetImportRunType()) {
    RunImport();
  } else if (!conf::Command.GetImportReportPath().empty() && !run_options.Journals.empty() &&
             !conf::Command.GetImportDryRun()) {
    ReportFromJournals();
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

void SetRunOptions(run::RunOptions options) { run_options = std::move(options); }

void ReportFromJournals() {
  const std::string& reportPath = conf::Command.GetImportReportPath();
  if (Err err = report::CheckTarget(reportPath)) {
    message::FailedPrintln(err->text());
    app::SetActionExitStatus(1);
    return;
  }
  std::vector<std::string> files;
  for (const auto& pattern : run_options.Journals) {
    auto matched = JournalFiles(pattern);
    if (!matched) {
      message::FailedPrintln(matched.error().text());
      app::SetActionExitStatus(1);
      return;
    }
    for (auto& file : *matched) {
      if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
    }
  }
  std::vector<migration::JournalContents> journals;
  for (const auto& file : files) {
    auto contents = migration::ReadJournal(file);
    if (!contents) {
      message::FailedPrintln(base::Sprintf("读取运行日志 %s 失败，错误原因：%s", file, contents.error().text()));
      app::SetActionExitStatus(1);
      return;
    }
    // A torn last line (a killed run) or a foreign line costs that line only, as with --resume.
    for (size_t line : contents->bad_lines) {
      message::WarningPrintln(base::Sprintf("运行日志 %s 第 %d 行不完整或无法解析，已忽略", file, line));
    }
    journals.push_back(std::move(*contents));
  }
  std::vector<migration::TaskRecord> records = migration::MergeRecords(journals);
  report::PageSource source;
  source.journals = files;
  if (auto missing = RowsNeverStarted(records)) {
    records.insert(records.end(), missing->begin(), missing->end());
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return std::tie(a.row, a.target, a.source) < std::tie(b.row, b.target, b.source);
    });
  } else {
    source.all_rows_known = false;
  }
  if (Err err = report::Write(reportPath, records, source)) {
    message::FailedPrintln(err->text());
    app::SetActionExitStatus(1);
    return;
  }
  message::SuccessPrintln(base::Sprintf("已根据 %d 个运行日志写入报告 %s，共 %d 行", files.size(), reportPath,
                                        records.size()));
}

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
