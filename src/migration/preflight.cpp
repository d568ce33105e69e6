#include "migration/preflight.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "conf/config.h"
#include "console/draw.h"
#include "console/message.h"
#include "gitlab/client.h"
#include "gitlab/url.h"
#include "migration/jobs/jobs.h"
#include "migration/jobs/member/member.h"
#include "migration/jobs/repository/workdir.h"
#include "migration/journal.h"
#include "migration/run.h"

namespace pelmar::preflight {

namespace {

namespace fs = std::filesystem;
using base::Sprintf;
using migration::TaskRecord;
using migration::repository::AuthBox;

enum class Verdict { kPass, kNotice, kBlocked, kSkipped };

// What the checks of one row found.
struct Findings {
  std::vector<std::string> blocking;  // the run would fail this row
  std::vector<std::string> notices;   // it would run, but leave something out
};

// What every row shares: the clients, the credentials and the answers asked for once per run.
struct Context {
  std::string platform;
  std::shared_ptr<gitlab::API> gitlab;  // GitLab flow only
  std::shared_ptr<target::API> pelmar;
  std::shared_ptr<AuthBox> sourceAuth;
  std::shared_ptr<AuthBox> targetAuth;
  Err orgError;  // the target organisation's answer to the configured keys
  Result<std::map<std::string, std::string>> users = Fail("");  // the user map (GitLab flow)
  std::optional<migration::JournalContents> journal;  // with --resume, when there is one to read
};

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// An error text on one line, for a table cell: the target client's texts run over several lines.
std::string OneLine(const std::string& text) {
  std::string out;
  for (const auto& part : base::Split(text, '\n')) {
    std::string line = base::TrimSpace(part);
    if (!line.empty()) out += (out.empty() ? "" : " ") + line;
  }
  return out;
}

std::string Reason(const std::string& what, const Error& err) {
  return what + "：" + base::RedactURL(OneLine(err.text()));
}

// A missing repository is what a free path looks like; any other refusal leaves it unknown.
bool IsNotFound(const Error& err) { return err.text().find("StatusCode: 404") != std::string::npos; }

void CountRefs(const std::vector<remote::RemoteRef>& refs, TaskRecord& record) {
  for (const auto& ref : refs) ++(ref.name.starts_with("refs/tags/") ? record.tags : record.branches);
}

// Free space where the row's working copy would be made: the nearest directory that exists on
// the way there (nothing is created to find out).
std::optional<uint64_t> FreeSpace(const fs::path& dir) {
  std::error_code ec;
  fs::path probe = fs::absolute(dir, ec);
  if (ec) return std::nullopt;
  while (!fs::exists(probe, ec)) {
    if (!probe.has_relative_path()) return std::nullopt;
    probe = probe.parent_path();
  }
  auto info = fs::space(probe, ec);
  if (ec) return std::nullopt;
  return info.available;
}

std::string HumanSize(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? Sprintf("%d B", bytes) : Sprintf("%.1f %s", value, units[unit]);
}

std::unique_ptr<remote::GitClient> GitFor(const AuthBox& box) {
  return run::Makers().Git("", box.SSHKeyPath, box.Username, box.Password);
}

// The source's branches and tags as the run would fetch them.
void CheckSourceRefs(const Result<std::vector<remote::RemoteRef>>& refs, Findings& found, TaskRecord& record) {
  if (!refs) {
    found.blocking.push_back(Reason("来源仓库无法读取", refs.error()));
    return;
  }
  CountRefs(*refs, record);
  if (refs->empty()) found.blocking.push_back("来源仓库没有任何分支或标签，导入时拉取会失败");
}

// The target side: the organisation answers, the path is free, the visibility code is valid,
// and the row's working copy has a free place inside the working directory.
// `ours`: the id of a repository that the journal records as this task's own unfinished creation,
// which the run removes before it starts over.
void CheckTarget(const Context& ctx, const run::ImportProjectInstance& row, std::optional<int64_t> ours,
                 Findings& found) {
  if (!ctx.targetAuth) found.blocking.push_back("配置文件未设置目标仓库的认证方式");
  if (!row.VisibilityLevel.empty() && !migration::jobs::ParseInt32(row.VisibilityLevel)) {
    found.blocking.push_back(Sprintf("仓库可见性 %s 无效，须为整数（0 为私有）", row.VisibilityLevel));
  }
  if (ctx.orgError) {
    found.blocking.push_back(Reason("目标企业无法访问", *ctx.orgError));
  } else {
    auto existing = ctx.pelmar->ForTask({.quiet = true})->GetProject(row.Target, conf::Config.GetTargetOrgID());
    if (existing && ours && existing->ID == *ours) {
      found.notices.push_back(
          Sprintf("目标仓库 %s 由上次未完成的任务创建（运行日志记录），导入时将先删除再重新迁移", row.Target));
    } else if (existing) {
      found.blocking.push_back(Sprintf("目标仓库 %s 已存在", row.Target));
    } else if (!IsNotFound(existing.error())) {
      found.blocking.push_back(Reason("无法确认目标路径是否空闲", existing.error()));
    }
  }
  if (ctx.platform == "local") return;
  auto dir = base::JoinInside(conf::Config.GetWorkDir(), row.Target);
  if (!dir) {
    found.blocking.push_back(Sprintf("目标仓库路径 %s 不在工作目录之内", row.Target));
    return;
  }
  std::error_code ec;
  // A working directory that an earlier run of this tool left behind is cleared by the run.
  if (fs::exists(*dir, ec) && !migration::repository::IsOwnWorkDir(conf::Config.GetWorkDir(), dir->string())) {
    found.blocking.push_back(Sprintf("工作目录 %s 已存在，导入时拉取会失败", dir->string()));
  }
}

void CheckGitlabSource(const Context& ctx, const run::ImportProjectInstance& row, Findings& found,
                       TaskRecord& record) {
  auto project = ctx.gitlab->GetProjectByPath(row.Source);
  if (!project) {
    found.blocking.push_back(Reason("来源项目无法访问", project.error()));
    return;
  }
  if (!ctx.sourceAuth) {
    found.blocking.push_back("配置文件未设置源仓库的认证方式");
  } else if (ctx.sourceAuth->Type != "ssh" && ctx.sourceAuth->Type != "basic") {
    found.blocking.push_back(Sprintf("读取到未支持的Git传输协议：%s", ctx.sourceAuth->Type));
  } else {
    const std::string& url = ctx.sourceAuth->Type == "ssh" ? project->SSHURLToRepo : project->HTTPURLToRepo;
    CheckSourceRefs(GitFor(*ctx.sourceAuth)->ListRefs(url), found, record);
  }

  if (auto size = project->RepositorySize) {
    auto dir = base::JoinInside(conf::Config.GetWorkDir(), row.Target);
    auto free = FreeSpace(dir ? *dir : fs::path(conf::Config.GetWorkDir()));
    if (free && *free < static_cast<uint64_t>(*size)) {
      found.blocking.push_back(Sprintf("工作目录可用空间 %s 小于来源仓库大小 %s", HumanSize(*free),
                                       HumanSize(static_cast<uint64_t>(*size))));
    }
  }

  if (auto hooks = ctx.gitlab->ListProjectWebhooks(row.Source)) {
    record.webhooks = static_cast<int>(hooks->size());
  } else {
    found.notices.push_back(Reason("Webhook 无法读取，将不会迁移", hooks.error()));
  }
  if (auto branches = ctx.gitlab->GetProjectProtectBranches(row.Source)) {
    record.protected_branches = static_cast<int>(branches->size());
  } else {
    found.notices.push_back(Reason("保护分支无法读取，将不会迁移", branches.error()));
  }

  if (!ctx.users) {
    found.notices.push_back(Reason("用户映射无法使用，成员将不会迁移", ctx.users.error()));
    return;
  }
  auto job = migration::member::NewGitlab2PelmarJob(ctx.gitlab, ctx.pelmar, conf::Config.GetTargetOrgID(),
                                                    conf::Config.GetUserMapPath());
  std::vector<std::string> unmapped;
  for (const auto& member : job->getMigrationMembers(row.Source)) {
    auto found_user = ctx.users->find(member.Username);
    if (found_user == ctx.users->end() || found_user->second.empty()) {
      unmapped.push_back(member.Username);
      record.members_skipped.push_back({member.Username, "no mapping"});
    } else {
      ++record.members_added;
    }
  }
  if (!unmapped.empty()) {
    found.notices.push_back(Sprintf("用户映射中缺少 %d 个成员的账号，这些成员将不会迁移：%s", unmapped.size(),
                                    Joined(unmapped, ", ")));
  }
}

void CheckCommonSource(const Context& ctx, const run::ImportProjectInstance& row, Findings& found,
                       TaskRecord& record) {
  if (ctx.platform == "local") {
    auto local = run::Makers().Git(row.Source, "", "", "");
    CheckSourceRefs(local->LocalRefs(), found, record);
    return;
  }
  if (!ctx.sourceAuth) {
    found.blocking.push_back("配置文件未设置源仓库的认证方式");
    return;
  }
  CheckSourceRefs(GitFor(*ctx.sourceAuth)->ListRefs(row.Source), found, record);
}

Verdict Decide(const Findings& found) {
  if (!found.blocking.empty()) return Verdict::kBlocked;
  return found.notices.empty() ? Verdict::kPass : Verdict::kNotice;
}

std::string VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return "通过";
    case Verdict::kNotice:
      return "提醒";
    case Verdict::kSkipped:
      return "跳过";
    case Verdict::kBlocked:
      break;
  }
  return "阻塞";
}

std::string Contents(const Context& ctx, const TaskRecord& record) {
  // Without blanks, so that the table keeps the counts of a row on one line.
  std::string text = Sprintf("分支%d，标签%d", record.branches, record.tags);
  if (ctx.platform == "gitlab") {
    text += Sprintf("，成员%d，Webhook%d，保护分支%d", record.members_added, record.webhooks, record.protected_branches);
  }
  return text;
}

}  // namespace

std::optional<Outcome> Run() {
  const auto& config = conf::Config;
  Context ctx;
  ctx.platform = config.GetSourcePlatform();
  if (ctx.platform == "gitlab") {
    if (!run::checkImportFromGitlabConfigIsValid(config.Import.Source, config.Import.Target)) return std::nullopt;
  } else if (ctx.platform == "common" || ctx.platform == "local") {
    if (!run::checkImportFromLocalConfigIsValid(config.Import.Source, config.Import.Target)) return std::nullopt;
  } else {
    return std::nullopt;  // as the run: an unknown platform does nothing
  }
  if (ctx.platform == "gitlab") ctx.gitlab = run::Makers().Gitlab(config.GetSourceApiEndpoint(), config.GetSourceAccessToken());
  auto pelmar = run::Makers().Pelmar(config.GetTargetAccessKey(), config.GetTargetSecretKey(),
                                     config.GetTargetApiEndpoint());
  if (!pelmar) {
    message::FailedPrintln(Sprintf("初始化 pelmar cli 失败，错误原因 : %s", pelmar.error().text()));
    return std::nullopt;
  }
  ctx.pelmar = *pelmar;
  auto rows = run::getImportProjectsInstanceFromFile(config.GetProjectListPath());
  if (!rows) {
    message::FailedPrintln("初始化导入项目失败");
    return std::nullopt;
  }
  *rows = run::ShardRows(std::move(*rows));
  if (run::Options().Resume) {
    // Read as the run will read it; a journal that is missing or unreadable skips nothing.
    std::error_code ec;
    const fs::path path = run::JournalPath();
    if (fs::exists(path, ec)) {
      if (auto journal = migration::ReadJournal(path)) ctx.journal = std::move(*journal);
    }
  }

  ctx.targetAuth = run::selectAuthBox(config.GetTargetUsername(), config.GetTargetPassword(),
                                      config.GetTargetLocalSSHKeyPath());
  if (ctx.platform != "local") {
    ctx.sourceAuth = run::selectAuthBox(config.GetSourceUsername(), config.GetSourcePassword(),
                                        config.GetSourceLocalSSHKeyPath());
  }
  if (auto org = ctx.pelmar->ForTask({.quiet = true})->GetOrganization(config.GetTargetOrgID()); !org) {
    ctx.orgError = org.error();
  }
  if (ctx.platform == "gitlab") {
    auto reader = run::Makers().UserMap ? run::Makers().UserMap : migration::member::DefaultUserMapReader();
    auto map = reader(config.GetUserMapPath());
    ctx.users = map ? migration::member::getUsersMap(*map) : Result<std::map<std::string, std::string>>(
                                                                 std::unexpected(map.error()));
  }

  Outcome outcome;
  outcome.all_passed = true;
  std::vector<std::vector<std::string>> table;
  size_t counts[4] = {0, 0, 0, 0};
  for (const auto& row : *rows) {
    TaskRecord record;
    record.row = row.Row != 0 ? row.Row : outcome.records.size() + 1;
    record.source = row.Source;
    record.target = row.Target;
    record.start = std::chrono::system_clock::now();
    Findings found;
    const bool skipped = ctx.journal && migration::RecordedAsSucceeded(*ctx.journal, row.Source, row.Target);
    if (skipped) {
      // The run will not touch it: nothing to check.
      found.notices.push_back("运行日志记录该任务已成功，导入时将跳过");
    } else {
      CheckTarget(ctx, row, ctx.journal ? migration::LeftBehind(*ctx.journal, row.Source, row.Target) : std::nullopt,
                  found);
      if (ctx.platform == "gitlab") {
        CheckGitlabSource(ctx, row, found, record);
      } else {
        CheckCommonSource(ctx, row, found, record);
      }
    }
    record.end = std::chrono::system_clock::now();
    const Verdict verdict = skipped ? Verdict::kSkipped : Decide(found);
    ++counts[static_cast<int>(verdict)];
    if (verdict == Verdict::kBlocked) outcome.all_passed = false;
    std::vector<std::string> reasons = found.blocking;
    reasons.insert(reasons.end(), found.notices.begin(), found.notices.end());
    record.result = verdict == Verdict::kBlocked ? "blocked" : skipped ? "skipped" : "succeeded";
    record.reason = Joined(reasons, "; ");
    table.push_back({base::RedactURL(row.Source), row.Target, VerdictText(verdict), Contents(ctx, record),
                     Joined(reasons, "；")});
    outcome.records.push_back(std::move(record));
  }

  draw::Table({"来源", "目标", "结论", "将迁移", "原因"}, table);
  std::string summary = Sprintf("预检查结束，总任务数：%d，通过：%d，提醒：%d，阻塞：%d", rows->size(), counts[0],
                                counts[1], counts[2]);
  if (run::Options().Resume) summary += Sprintf("，跳过：%d", counts[3]);
  if (outcome.all_passed) {
    message::SuccessPrintln(summary);
  } else {
    message::WarningPrintln(summary);
  }
  return outcome;
}

}  // namespace pelmar::preflight
