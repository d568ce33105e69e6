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
#include "console/draw.h"
#include "console/message.h"
#include "migration/jobs/jobs.h"
#include "migration/jobs/member/member.h"
#include "migration/jobs/repository/workdir.h"
#include "migration/journal.h"
#include "migration/order.h"
#include "migration/plan.h"
#include "migration/sync.h"

namespace pelmar::preflight {

namespace {

namespace fs = std::filesystem;
using base::Sprintf;
using migration::TaskRecord;
using migration::repository::AuthBox;

using migration::Verdict;

// What the checks of one row found.
struct Findings {
  std::vector<std::string> blocking;  // the run would fail this row
  std::vector<std::string> notices;   // it would run, but leave something out
};

// The row's source project, looked up the first time a check asks for it: the sync, the freeze
// and the source checks all read the one answer.
class SourceProject {
 public:
  SourceProject(source::API& client, const std::string& path) : client_(client), path_(path) {}
  const Result<source::Project>& Get() {
    if (!project_) project_ = client_.GetProject(path_);
    return *project_;
  }

 private:
  source::API& client_;
  const std::string& path_;
  std::optional<Result<source::Project>> project_;
};

// What every row shares: the plan, and the answers asked for once per run.
struct Context {
  const run::Plan& plan;
  const conf::ImportSettings& config;
  std::shared_ptr<target::API> quiet;  // the target client without failure lines of its own
  Err orgError;  // the target organisation's answer to the configured keys
  Result<std::map<std::string, std::string>> users = Fail("");  // the user map (platforms with an API)
  std::optional<migration::JournalContents> journal;  // with --resume or --sync, when there is one to read
};

// The platform's name as the dry run's lines spell it.
std::string_view Name(const Context& ctx) { return source::NamesOf(ctx.plan.platform).proper; }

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
bool IsNotFound(const Error& err) { return err.status == 404; }

// The refs a run would carry, counted; those import.refs.exclude leaves out are counted apart.
void CountRefs(const std::vector<transfer::RemoteRef>& refs, const base::RefPatterns& excluded, TaskRecord& record) {
  for (const auto& ref : refs) {
    if (excluded.Matches(ref.name)) {
      ++record.refs_excluded;
      continue;
    }
    ++(ref.name.starts_with("refs/tags/") ? record.tags : record.branches);
  }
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

// The checks' git clients print to standard output and obey the command's stop requests.
transfer::Session SessionOf(const Context& ctx) { return {.out = {}, .stop = ctx.plan.settings.stop}; }

std::unique_ptr<transfer::GitClient> GitFor(const Context& ctx, const AuthBox& box) {
  return ctx.plan.makers.Git("", box.SSHKeyPath, box.Username, box.Password, SessionOf(ctx));
}

// The source's branches and tags as the run would fetch them.
void CheckSourceRefs(const Result<std::vector<transfer::RemoteRef>>& refs, const base::RefPatterns& excluded,
                     Findings& found, TaskRecord& record) {
  if (!refs) {
    found.blocking.push_back(Reason("来源仓库无法读取", refs.error()));
    return;
  }
  CountRefs(*refs, excluded, record);
  if (refs->empty()) {
    found.blocking.push_back("来源仓库没有任何分支或标签，导入时拉取会失败");
  } else if (record.branches + record.tags == 0) {
    found.blocking.push_back("来源仓库的分支和标签全部被 import.refs.exclude 排除，导入时没有可推送的内容");
  }
}

// The target side: the organisation answers, the path is free, the visibility code is valid,
// and the row's working copy has a free place inside the working directory.
// `ours`: the id of a repository that the journal records as this task's own unfinished creation,
// which the run removes before it starts over.
void CheckTarget(const Context& ctx, const run::ImportProjectInstance& row, std::optional<int64_t> ours,
                 Findings& found) {
  if (!ctx.plan.targetAuth) found.blocking.push_back("配置文件未设置目标仓库的认证方式");
  if (!row.VisibilityLevel.empty() && !migration::jobs::ParseInt32(row.VisibilityLevel)) {
    found.blocking.push_back(Sprintf("仓库可见性 %s 无效，须为整数（0 为私有）", row.VisibilityLevel));
  }
  if (ctx.orgError) {
    found.blocking.push_back(Reason("目标企业无法访问", *ctx.orgError));
  } else {
    auto existing = ctx.quiet->GetProject(row.Target, ctx.config.Target.OrgID);
    if (existing && ours && existing->ID == *ours) {
      found.notices.push_back(
          Sprintf("目标仓库 %s 由上次未完成的任务创建（运行日志记录），导入时将先删除再重新迁移", row.Target));
    } else if (existing) {
      found.blocking.push_back(Sprintf("目标仓库 %s 已存在", row.Target));
    } else if (!IsNotFound(existing.error())) {
      found.blocking.push_back(Reason("无法确认目标路径是否空闲", existing.error()));
    }
  }
  if (ctx.plan.platform == source::Platform::kLocal) return;
  auto dir = base::JoinInside(ctx.config.WorkDir, row.Target);
  if (!dir) {
    found.blocking.push_back(Sprintf("目标仓库路径 %s 不在工作目录之内", row.Target));
    return;
  }
  std::error_code ec;
  // A working directory that an earlier run of this tool left behind is cleared by the run.
  if (fs::exists(*dir, ec) && !migration::repository::IsOwnWorkDir(ctx.config.WorkDir, dir->string())) {
    found.blocking.push_back(Sprintf("工作目录 %s 已存在，导入时拉取会失败", dir->string()));
  }
}

// The members a source project has, by route, and the inherited ones a run would leave out; a
// line says how many when there are any and they are not carried.
void CountMembers(const migration::member::Gitlab2pelmar& job, const run::ImportProjectInstance& row,
                  TaskRecord& record) {
  auto& inventory = record.inventory;
  if (job.OwnCount) inventory.members_own = static_cast<int64_t>(*job.OwnCount);
  if (!job.InheritedCount) return;
  const auto inherited = static_cast<int64_t>(*job.InheritedCount);
  inventory.members_inherited = inherited;
  inventory.inherited_not_carried = job.InheritedMembers ? 0 : inherited;
  if (!job.InheritedMembers && inherited > 0) {
    console::InfoPrintln(Sprintf("[%s] 另有 %d 个成员经由群组获得访问权限，未启用 --inherited-members，这些成员不会迁移",
                                 base::RedactURL(row.Source), inherited));
  }
}

void CheckGitlabSource(const Context& ctx, const run::ImportProjectInstance& row, SourceProject& source,
                       Findings& found, TaskRecord& record) {
  const auto& sourceAuth = ctx.plan.sourceAuth;
  const auto& project = source.Get();
  if (!project) {
    found.blocking.push_back(Reason("来源项目无法访问", project.error()));
    return;
  }
  if (!sourceAuth) {
    found.blocking.push_back("配置文件未设置源仓库的认证方式");
  } else if (sourceAuth->Type != "ssh" && sourceAuth->Type != "basic") {
    found.blocking.push_back(Sprintf("读取到未支持的Git传输协议：%s", sourceAuth->Type));
  } else {
    const std::string& url = sourceAuth->Type == "ssh" ? project->SSHURLToRepo : project->HTTPURLToRepo;
    CheckSourceRefs(GitFor(ctx, *sourceAuth)->ListRefs(url), ctx.plan.excluded, found, record);
  }

  record.inventory.repository_size = project->RepositorySize;
  record.inventory.lfs_size = project->LFSObjectsSize;
  record.inventory.last_activity = project->LastActivityAt;
  record.inventory.archived = project->Archived;

  if (auto size = project->RepositorySize) {
    auto dir = base::JoinInside(ctx.config.WorkDir, row.Target);
    auto free = FreeSpace(dir ? *dir : fs::path(ctx.config.WorkDir));
    if (free && *free < static_cast<uint64_t>(*size)) {
      found.blocking.push_back(Sprintf("工作目录可用空间 %s 小于来源仓库大小 %s", HumanSize(*free),
                                       HumanSize(static_cast<uint64_t>(*size))));
    }
  }

  if (Err missing = ctx.plan.source->MissingRights(*project)) {
    found.blocking.push_back(missing->text());
    return;
  }
  if (auto hooks = ctx.plan.source->ListWebhooks(row.Source)) {
    record.webhooks = static_cast<int>(hooks->size());
    bool secret = false;
    for (const auto& hook : *hooks) {
      secret = secret || hook.SecretUnreadable;
      if (!hook.Unmapped.empty()) {
        found.notices.push_back(Sprintf("Webhook %s 的事件 %s 在 Pelmar 中没有对应，将不会迁移",
                                        base::RedactURL(hook.URL), base::Join(hook.Unmapped, ", ")));
      }
    }
    if (secret) found.notices.push_back("来源平台不提供 Webhook 的密钥，迁移后的 Webhook 没有密钥");
  } else {
    found.notices.push_back(Reason("Webhook 无法读取，将不会迁移", hooks.error()));
  }
  if (auto branches = ctx.plan.source->ListBranchRules(row.Source)) {
    record.protected_branches = static_cast<int>(branches->size());
    for (const auto& rule : *branches) {
      if (rule.Narrowed.empty()) continue;
      found.notices.push_back(Sprintf("保护分支 %s 的规则（%s）在 Pelmar 中无法表达，将按更严格的级别（仅管理员）迁移",
                                      rule.Name, base::Join(rule.Narrowed, "，")));
    }
  } else {
    found.notices.push_back(Reason("保护分支无法读取，将不会迁移", branches.error()));
  }

  if (!ctx.users) {
    found.notices.push_back(Reason("用户映射无法使用，成员将不会迁移", ctx.users.error()));
    return;
  }
  auto job = migration::member::NewGitlab2PelmarJob(ctx.plan.source, ctx.plan.pelmar, ctx.config.Target.OrgID,
                                                    ctx.config.UserMapPath);
  job->InheritedMembers = ctx.plan.inheritedMembers;
  job->CountInherited = true;
  const auto members = job->getMigrationMembers(row.Source);
  CountMembers(*job, row, record);
  std::vector<std::string> unmapped;
  for (const auto& member : members) {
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
                                    base::Join(unmapped, ", ")));
  }
}

void CheckCommonSource(const Context& ctx, const run::ImportProjectInstance& row, Findings& found,
                       TaskRecord& record) {
  if (ctx.plan.platform == source::Platform::kLocal) {
    auto local = ctx.plan.makers.Git(row.Source, "", "", "", SessionOf(ctx));
    CheckSourceRefs(local->LocalRefs(), ctx.plan.excluded, found, record);
    const auto size = order::MeasureLocal(row.Source);
    record.inventory.repository_size = size.repository;
    record.inventory.lfs_size = size.lfs;
    record.inventory.last_activity = order::LocalLastActivity(row.Source, ctx.plan.settings.stop);
    return;
  }
  if (!ctx.plan.sourceAuth) {
    found.blocking.push_back("配置文件未设置源仓库的认证方式");
    return;
  }
  CheckSourceRefs(GitFor(ctx, *ctx.plan.sourceAuth)->ListRefs(row.Source), ctx.plan.excluded, found, record);
}

// --sync: whether the row tops up a copy this tool made (the journal's success, and the same
// repository still at the target path); if so, what the sync would change, by listing both ends.
bool CheckSync(const Context& ctx, const run::ImportProjectInstance& row, SourceProject* source, Findings& found,
               TaskRecord& record) {
  auto copy = migration::SucceededCopy(*ctx.journal, row.Source, row.Target);
  if (!copy) return false;
  auto existing = ctx.quiet->GetProject(row.Target, ctx.config.Target.OrgID);
  if (!existing || existing->ID != copy->first) return false;
  record.synced = true;
  record.target_id = copy->first;
  // The disk a kept mirror of the row takes, which the next sync fetches into.
  if (auto dir = base::JoinInside(ctx.config.WorkDir, row.Target)) {
    if (migration::repository::IsOwnWorkDir(ctx.config.WorkDir, dir->string())) {
      if (auto gitDir = transfer::GitDirOf(*dir)) record.mirror_bytes = transfer::ObjectBytes(*gitDir);
    }
  }
  Result<std::vector<transfer::RemoteRef>> sourceRefs = Fail("");
  if (ctx.plan.platform == source::Platform::kLocal) {
    sourceRefs = ctx.plan.makers.Git(row.Source, "", "", "", SessionOf(ctx))->LocalRefs();
  } else if (!ctx.plan.sourceAuth) {
    found.blocking.push_back("配置文件未设置源仓库的认证方式");
    return true;
  } else {
    std::string url = row.Source;
    if (source != nullptr) {
      const auto& project = source->Get();
      if (!project) {
        found.blocking.push_back(Reason("来源项目无法访问", project.error()));
        return true;
      }
      url = ctx.plan.sourceAuth->Type == "ssh" ? project->SSHURLToRepo : project->HTTPURLToRepo;
    }
    sourceRefs = GitFor(ctx, *ctx.plan.sourceAuth)->ListRefs(url);
  }
  if (!sourceRefs) {
    found.blocking.push_back(Reason("来源仓库无法读取", sourceRefs.error()));
    return true;
  }
  if (!ctx.plan.targetAuth) {
    found.blocking.push_back("配置文件未设置目标仓库的认证方式");
    return true;
  }
  const auto& box = *ctx.plan.targetAuth;
  auto targetRefs = GitFor(ctx, box)->ListRefs(box.Type == "ssh" ? existing->SSHURLToRepo : existing->HTTPURLToRepo);
  if (!targetRefs) {
    found.blocking.push_back(Reason("目标仓库的分支和标签无法读取", targetRefs.error()));
    return true;
  }
  CountRefs(*sourceRefs, ctx.plan.excluded, record);
  const auto kept = [&ctx](migration::RefMap refs) { return migration::Without(std::move(refs), ctx.plan.excluded); };
  auto plan = migration::PlanSync(kept(migration::ToRefMap(*sourceRefs)), kept(migration::ToRefMap(*targetRefs)),
                                  kept(migration::ToRefMap(copy->second.verified.value_or(migration::RefPairs{}))));
  record.refs_created = static_cast<int>(plan.creates.size());
  record.refs_updated = static_cast<int>(plan.updates.size());
  record.refs_deleted = static_cast<int>(plan.deletes.size());
  record.conflicts = plan.conflicts;
  if (plan.UpToDate()) {
    found.notices.push_back("将增量同步：已是最新");
  } else if (plan.creates.size() + plan.updates.size() + plan.deletes.size() > 0) {
    found.notices.push_back(Sprintf("将增量同步：新建 %d 个、更新 %d 个、删除 %d 个分支或标签", plan.creates.size(),
                                    plan.updates.size(), plan.deletes.size()));
  }
  if (!plan.conflicts.empty()) {
    found.blocking.push_back(Sprintf("%d 个分支或标签在上次迁移后于目标被修改，同步时不会覆盖：%s",
                                     plan.conflicts.size(), base::Join(plan.conflicts, ", ")));
  }
  return true;
}

// --freeze-source: the platforms let only the project's owners and administrators archive it.
void CheckFreeze(Context& ctx, SourceProject* source, Findings& found, TaskRecord& record) {
  if (source == nullptr) {
    record.source_frozen = "unsupported";
    found.notices.push_back("来源不是 GitLab 项目，无法冻结（归档）来源");
    return;
  }
  const auto& project = source->Get();
  if (!project) return;  // the source check says why
  auto may = ctx.plan.source->MayFreeze(*project);
  if (!may || !*may) {
    found.blocking.push_back(Sprintf("%s 令牌的用户不是该项目的所有者或管理员，无法归档（冻结）来源", Name(ctx)));
    return;
  }
  found.notices.push_back(Sprintf("将先归档（冻结）%s 源项目，再做最后一次同步", Name(ctx)));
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
    case Verdict::kNone:
      break;
  }
  return "阻塞";
}

std::string Contents(const Context& ctx, const TaskRecord& record) {
  // Without blanks, so that the table keeps the counts of a row on one line.
  std::string text = Sprintf("分支%d，标签%d", record.branches, record.tags);
  if (ctx.plan.source) {
    text += Sprintf("，成员%d，Webhook%d，保护分支%d", record.members_added, record.webhooks, record.protected_branches);
  }
  return text;
}

}  // namespace

std::expected<Outcome, run::NotStarted> Run(const run::Settings& settings, run::ClientMakers makers) {
  const run::RunOptions& options = settings.options;
  auto plan = run::LoadPlan(settings, std::move(makers));
  if (!plan) return std::unexpected(plan.error());
  const conf::ImportSettings& config = plan->settings.config;
  Context ctx{*plan, config, plan->pelmar->ForTask({.stop = settings.stop, .quiet = true}), std::nullopt, Fail(""),
              std::nullopt};
  const auto& rows = plan->rows;
  if (options.Resume || options.Sync) {
    // Read as the run will read it; a journal that is missing or unreadable skips nothing.
    std::error_code ec;
    if (fs::exists(plan->journal, ec)) {
      if (auto journal = migration::ReadJournal(plan->journal)) ctx.journal = std::move(*journal);
    }
  }
  if (auto org = ctx.quiet->GetOrganization(config.Target.OrgID); !org) ctx.orgError = org.error();
  if (plan->source) {
    const run::UserMapCheck& map = plan->userMap;
    Result<csv::Rows> read = map.rows;
    if (plan->makers.UserMap) {
      read = plan->makers.UserMap(config.UserMapPath);
    } else if (map.verdict == run::UserMapCheck::Verdict::Unreadable) {
      read = std::unexpected(map.error);
    } else if (!map.parsed) {
      // As the member job's reader: a user map that is no CSV at all ends the command.
      return std::unexpected(run::NotStarted{base::Fatal{map.error.text()}});
    }
    ctx.users = read ? migration::member::getUsersMap(*read)
                     : Result<std::map<std::string, std::string>>(std::unexpected(read.error()));
  }

  Outcome outcome;
  outcome.all_passed = true;
  std::vector<std::vector<std::string>> table;
  // Sized once: a long project list never holds two copies of its records while a vector grows.
  table.reserve(rows.size());
  outcome.records.reserve(rows.size());
  size_t counts[4] = {0, 0, 0, 0};
  for (const auto& row : rows) {
    TaskRecord record;
    record.row = row.Row != 0 ? row.Row : outcome.records.size() + 1;
    record.source = row.Source;
    record.target = row.Target;
    record.start = std::chrono::system_clock::now();
    Findings found;
    std::optional<SourceProject> project;
    if (ctx.plan.source) project.emplace(*ctx.plan.source, row.Source);
    SourceProject* source = project ? &*project : nullptr;
    bool skipped = options.Resume && ctx.journal && !options.Sync &&
                   migration::RecordedAsSucceeded(*ctx.journal, row.Source, row.Target);
    if (options.Resume && ctx.journal && options.Sync) {
      skipped = migration::SucceededInPass(*ctx.journal, row.Source, row.Target, ctx.journal->last_pass);
    }
    if (skipped) {
      // The run will not touch it: nothing to check.
      found.notices.push_back("运行日志记录该任务已成功，导入时将跳过");
    } else if (options.Sync && ctx.journal && CheckSync(ctx, row, source, found, record)) {
      if (options.FreezeSource) CheckFreeze(ctx, source, found, record);
    } else {
      CheckTarget(ctx, row, ctx.journal ? migration::LeftBehind(*ctx.journal, row.Source, row.Target) : std::nullopt,
                  found);
      if (options.FreezeSource) CheckFreeze(ctx, source, found, record);
      if (source != nullptr) {
        CheckGitlabSource(ctx, row, *source, found, record);
      } else {
        CheckCommonSource(ctx, row, found, record);
      }
    }
    record.end = std::chrono::system_clock::now();
    const Verdict verdict = skipped ? Verdict::kSkipped : Decide(found);
    ++counts[static_cast<int>(verdict) - 1];
    if (verdict == Verdict::kBlocked) outcome.all_passed = false;
    std::vector<std::string> reasons = found.blocking;
    reasons.insert(reasons.end(), found.notices.begin(), found.notices.end());
    record.verdict = verdict;
    record.reason = base::Join(reasons, "; ");
    table.push_back({base::RedactURL(row.Source), row.Target, VerdictText(verdict), Contents(ctx, record),
                     base::Join(reasons, "；")});
    outcome.records.push_back(std::move(record));
  }

  console::Table({"来源", "目标", "结论", "将迁移", "原因"}, table);
  std::string summary = Sprintf("预检查结束，总任务数：%d，通过：%d，提醒：%d，阻塞：%d", rows.size(), counts[0],
                                counts[1], counts[2]);
  if (options.Resume) summary += Sprintf("，跳过：%d", counts[3]);
  if (outcome.all_passed) {
    console::SuccessPrintln(summary);
  } else {
    console::WarningPrintln(summary);
  }
  return outcome;
}

}  // namespace pelmar::preflight
