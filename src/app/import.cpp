#include "app/import.h"

#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

#include "app/app.h"
#include "base/interrupt.h"
#include "base/stop.h"
#include "base/text.h"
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
std::optional<std::vector<migration::TaskRecord>> RowsNeverStarted(const run::Settings& settings,
                                                                   const std::vector<migration::TaskRecord>& seen) {
  const std::string& path = settings.config.ProjectListPath;
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto rows = run::getImportProjectsInstanceFromFile(path);
  if (!rows) return std::nullopt;
  std::set<std::tuple<size_t, std::string, std::string>> known;
  for (const auto& record : seen) known.emplace(record.row, record.source, record.target);
  std::vector<migration::TaskRecord> missing;
  for (const auto& row : run::ShardRows(std::move(*rows), settings.options.Shard)) {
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


int Import(const ImportFlags& flags, const run::Settings& settings) {
  if (!flags.ListType.empty()) return ImportList(flags, settings);
  if (!flags.GenType.empty()) return ImportGen(flags, settings);
  if (flags.RunType) return RunImport(flags, settings, run::DefaultMakers(settings));
  if (!flags.ReportPath.empty() && !settings.options.Journals.empty() && !flags.DryRun) {
    return ReportFromJournals(flags, settings);
  }
  console::FailedPrintln("未识别有效的 import 子命令，请适用 pelmar-cli --help 获取帮助。");
  return 0;
}

int ImportList(const ImportFlags& flags, const run::Settings& settings) {
  const std::string& type = flags.ListType;
  const conf::ImportSettings& config = settings.config;
  if (type == "user") {
    list::Users(config.UserMapPath);
  } else if (type == "project") {
    list::Projects(config.Target.OrgID, config.ProjectListPath);
  } else {
    console::FailedPrintln(base::Sprintf("抱歉，您输入的 %s 类型不正确，仅支持 --list project 或 --list user", type));
  }
  return 0;
}

int ImportGen(const ImportFlags& flags, const run::Settings& settings) {
  const conf::ImportSettings& config = settings.config;
  const std::string& type = flags.GenType;
  if (check::IsCodeHostingPlatform(config.Source.Platform)) {
    std::optional<base::Fatal> fatal;
    if (type == "user") {
      fatal = gen::GenerateTasks(config, base::ProcessStop().Token(), config.UserMapPath, "user");
    } else if (type == "project") {
      fatal = gen::GenerateTasks(config, base::ProcessStop().Token(), config.ProjectListPath, "project");
    } else {
      console::FailedPrintln(base::Sprintf("抱歉，您输入的 %s 类型不正确，仅支持 --gen project 或 --gen user", type));
    }
    return fatal ? app::EndWithFatal(*fatal) : 0;
  }
  console::WarningPrintln(base::Sprintf("您输入的 %s 平台不支持生成导入信息 (目前仅支持 gitlab)，将为您自动生成模版文件 %s 。",
                                        config.Source.Platform, config.ProjectListPath));
  console::WarningPrintln("请您根据模版文件填写导入信息后再执行导入操作。");
  gen::GenerateTasksTemplate(config.ProjectListPath, config.Source.Platform, config.Target.OrgID);
  return 0;
}

int ReportFromJournals(const ImportFlags& flags, const run::Settings& settings) {
  const std::string& reportPath = flags.ReportPath;
  if (Err err = report::CheckTarget(reportPath)) {
    console::FailedPrintln(err->text());
    return 1;
  }
  std::vector<std::string> files;
  for (const auto& pattern : settings.options.Journals) {
    auto matched = JournalFiles(pattern);
    if (!matched) {
      console::FailedPrintln(matched.error().text());
      return 1;
    }
    for (auto& file : *matched) {
      if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
    }
  }
  std::vector<migration::JournalContents> journals;
  for (const auto& file : files) {
    auto contents = migration::ReadJournal(file);
    if (!contents) {
      console::FailedPrintln(base::Sprintf("读取运行日志 %s 失败，错误原因：%s", file, contents.error().text()));
      return 1;
    }
    // A torn last line (a killed run) or a foreign line costs that line only, as with --resume.
    for (size_t line : contents->bad_lines) {
      console::WarningPrintln(base::Sprintf("运行日志 %s 第 %d 行不完整或无法解析，已忽略", file, line));
    }
    journals.push_back(std::move(*contents));
  }
  std::vector<migration::TaskRecord> records = migration::MergeRecords(journals);
  report::PageSource source;
  source.journals = files;
  if (auto missing = RowsNeverStarted(settings, records)) {
    records.insert(records.end(), missing->begin(), missing->end());
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return std::tie(a.row, a.target, a.source) < std::tie(b.row, b.target, b.source);
    });
  } else {
    source.all_rows_known = false;
  }
  if (Err err = report::Write(reportPath, records, source)) {
    console::FailedPrintln(err->text());
    return 1;
  }
  console::SuccessPrintln(base::Sprintf("已根据 %d 个运行日志写入报告 %s，共 %d 行", files.size(), reportPath,
                                        records.size()));
  return 0;
}

int RunImport(const ImportFlags& flags, const run::Settings& settings, run::ClientMakers makers) {
  const std::string& reportPath = flags.ReportPath;
  // A report that could not be written must be known before anything is migrated.
  if (!reportPath.empty()) {
    if (Err err = report::CheckTarget(reportPath)) {
      console::FailedPrintln(err->text());
      return 1;
    }
  }
  // So is a file of sizes that cannot give the order.
  if (!settings.options.Sizes.empty() && !flags.DryRun) {
    if (auto sizes = order::ReadSizes(settings.options.Sizes); !sizes) {
      console::FailedPrintln(sizes.error().text());
      return 1;
    }
  }
  // From here on Ctrl-C and SIGTERM stop the run cleanly instead of killing the process: the
  // task in progress fails and rolls back, the summary (and the report) are written, and the exit
  // status tells which signal it was.
  base::InstallStopHandlers();
  int status = 0;
  std::vector<migration::TaskRecord> records;
  bool reported = true;  // a run always ends in a report; a dry run only once it checked its rows
  std::optional<base::Fatal> fatal;
  if (!flags.DryRun) {
    run::RunResult result = run::Run(settings, std::move(makers));
    fatal = std::move(result.fatal);
    if (result.summarize && !fatal) run::PrintSummary(result.records);
    records = std::move(result.records);
  } else if (auto outcome = preflight::Run(settings, std::move(makers))) {
    records = std::move(outcome->records);
    if (!outcome->all_passed) status = 1;
  } else {
    reported = false;
    fatal = std::move(outcome.error().fatal);
    status = 1;
  }
  // Once per run, whichever way it ended (a run stopped before its first task has no records); a
  // fatal condition ends the command without one.
  if (reported && !fatal && !reportPath.empty()) {
    if (Err err = report::Write(reportPath, records)) {
      console::FailedPrintln(err->text());
      status = 1;
    }
  }
  // Whatever an interrupted task could not remove itself; none of it may outlive the process.
  base::RemoveSecretPaths();
  base::RestoreStopHandlers();
  return fatal ? app::EndWithFatal(*fatal) : status;
}

}  // namespace pelmar::command
