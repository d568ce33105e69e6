#include "migration/jobs/project/project.h"

#include "base/text.h"
#include "console/message.h"
#include "migration/jobs/jobs.h"
#include "migration/rollback.h"

namespace pelmar::migration::project {

namespace {

using base::Sprintf;

constexpr const char* kLocalDescription = "仓库迁移自本地仓库";

// Arms the start and status lines shared by both variants.
void ArmStatusLine(ExitActions& exits, const console::Console& out, const Err& result, const std::string& to) {
  out.InfoPrintln(Sprintf("> > > 仓库同步 [%s] 任务开始 ", to));
  jobs::ArmStatusLine(exits, out, result, "仓库同步", to);
}

// A refused task fails before it asks either platform anything.
bool Refused(const console::Console& out, const Err& refusal, Err& result) {
  if (!refusal) return false;
  out.FailedPrintln(refusal->text());
  result = refusal;
  return true;
}

// The row's visibility column replaces the derived level when it is given.
Result<int32_t> ApplyOverride(const console::Console& out, int32_t level, const std::string& override_text) {
  if (override_text.empty()) return level;
  auto parsed = jobs::ParseInt32(override_text);
  if (!parsed) {
    out.FailedPrintln(Sprintf("检测到错误仓库可见性 %s，请按迁移文档更正", override_text));
    return std::unexpected(parsed.error());
  }
  return *parsed;
}


// Creates the target repository. A request that got no answer at all may still have been carried
// out: when the repository now exists at the path and holds no branch or tag, nothing but this
// request can have made it, so the task adopts it (and the data job's rollback removes it if the
// task fails later). In every other case the creation's failure stands.
Err Create(TaskContext& ctx, target::API& client, const RefsProbe& holdsRefs, const std::string& to,
           const std::string& desc, const std::string& orgID, const std::string& importURL, int32_t level,
           int64_t namespaceID) {
  auto created = client.CreateProjectChecked(to, desc, orgID, importURL, level, namespaceID);
  if (created.project) {
    // The id, when the answer carries it, is written down at once: whatever fails next, the task
    // knows exactly which repository is its own.
    ctx.NoteCreated(created.project->ID);
    return std::nullopt;
  }
  Err failure = created.project.error();
  if (!created.answer_lost || !holdsRefs) return failure;
  auto found = client.FindProject(to, orgID);
  if (!found) return failure;
  auto refs = holdsRefs(*found);
  if (!refs || *refs) return failure;
  ctx.out.InfoPrintln(Sprintf("创建仓库 [%s] 的应答丢失，但目标端已有该路径的空仓库，视为本任务创建的仓库继续迁移", to));
  ctx.NoteCreated(found->ID);
  return std::nullopt;
}

// The visibility as the target reports it after creation must be the one sent: a repository
// meant to be private must not quietly end up visible. On a difference, one failure line and the
// removal of the repository that this job has just made. A read-back that fails (after the target
// client's own line) removes it too: a repository that cannot be checked is not kept.
Err ReadBackVisibility(TaskContext& ctx, target::API& client, const std::string& to, const std::string& orgID,
                       int32_t sent) {
  auto project = client.GetProject(to, orgID);
  if (!project) {
    const int64_t id = ctx.record.target_id;
    if (id != 0) {
      RollBack(ctx, client, std::to_string(id), orgID,
               Sprintf("仓库 %s 创建后无法读回，终止迁移并尝试回滚，开始清理Pelmar的仓库 %s/%d", to, orgID, id));
    } else {
      RollBackByPath(ctx, client, to, orgID,
                     Sprintf("仓库 %s 创建后无法读回，终止迁移并尝试回滚，开始清理Pelmar的仓库 %s/%s", to, orgID, to));
    }
    return project.error();
  }
  ctx.NoteCreated(project->ID);
  if (project->Visibility != sent) {
    Error err(Sprintf("仓库 %s 创建后读回的可见性为 %d，而不是请求的 %d", to, project->Visibility, sent));
    ctx.out.FailedPrintln(err.text());
    RollBack(ctx, client, std::to_string(project->ID), orgID,
             Sprintf("仓库 %s 的可见性与请求的不一致（请求 %d，读回 %d），终止迁移并尝试回滚，开始清理Pelmar的仓库 %s/%d",
                     to, sent, project->Visibility, orgID, project->ID));
    return err;
  }
  return std::nullopt;
}

}  // namespace

RefsProbe NewTargetRefsProbe(repository::GitClientFactory factory, std::shared_ptr<repository::AuthBox> target,
                             transfer::Session session) {
  if (!factory || !target) return {};
  return [factory = std::move(factory), box = std::move(target),
          session = std::move(session)](const target::ProjectItem& item) -> Result<bool> {
    // The same choice of address as the push: SSH with a key, HTTP(S) with a user and password.
    std::string url;
    if (box->Type == "ssh") {
      url = item.SSHURLToRepo;
    } else if (box->Type == "basic") {
      url = item.HTTPURLToRepo;
    }
    if (url.empty()) return Fail("the target repository has no address for the configured credentials");
    auto git = factory("", box->SSHKeyPath, box->Username, box->Password, session);
    auto refs = git->ListRefs(url);
    if (!refs) return std::unexpected(refs.error());
    return !refs->empty();
  };
}

int32_t translateGitlabVisibilityLevel2Pelmar(const std::string& visibility) {
  return visibility == "private" ? 0 : 10;
}

int32_t pelmarVisibilityFilter(int32_t level) { return level == 0 ? 0 : 10; }

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<source::API> sourceCli,
                                                   std::shared_ptr<target::API> pelmarCli, const std::string& orgID,
                                                   const std::string& targetProjectVisibilityLevel) {
  auto job = std::make_shared<Gitlab2pelmar>();
  job->SourceCli = std::move(sourceCli);
  job->PelmarCli = std::move(pelmarCli);
  job->PelmarOrgID = orgID;
  job->TargetProjectVisibilityLevel = targetProjectVisibilityLevel;
  return job;
}

std::shared_ptr<Local2pelmar> NewLocal2PelmarJob(std::shared_ptr<target::API> pelmarCli, const std::string& orgID,
                                                 const std::string& targetProjectVisibilityLevel) {
  auto job = std::make_shared<Local2pelmar>();
  job->PelmarCli = std::move(pelmarCli);
  job->PelmarOrgID = orgID;
  job->TargetProjectVisibilityLevel = targetProjectVisibilityLevel;
  return job;
}

Err Gitlab2pelmar::Do(TaskContext& ctx, const std::string& from, const std::string& to) {
  const console::Console& out = ctx.out;
  Err result;
  ExitActions exits;
  ArmStatusLine(exits, out, result, to);
  if (Refused(out, Refusal, result)) return result;

  auto source = SourceCli->GetProject(from);
  if (!source) {
    out.FailedPrintln(Sprintf("调用 %s api 获取 [%s] 仓库信息失败，错误信息：%s",
                              pelmar::source::NamesOf(SourceCli->GetPlatform()).lower, from, source.error().text()));
    result = source.error();
    return result;
  }
  if (Err missing = SourceCli->MissingRights(*source)) {
    out.FailedPrintln(missing->text());
    result = missing;
    return result;
  }
  auto org = PelmarCli->GetOrganization(PelmarOrgID);
  if (!org) {
    result = org.error();
    return result;
  }
  auto level =
      ApplyOverride(out, translateGitlabVisibilityLevel2Pelmar(source->Visibility), TargetProjectVisibilityLevel);
  if (!level) {
    result = level.error();
    return result;
  }
  if (BeforeCreate && Refused(out, BeforeCreate(*source), result)) return result;
  const int32_t visibility = pelmarVisibilityFilter(*level);
  result = Create(ctx, *PelmarCli, TargetHoldsRefs, to, source->Desc, PelmarOrgID, source->HTTPURLToRepo, visibility,
                  org->NamespaceID);
  if (result) return result;
  result = ReadBackVisibility(ctx, *PelmarCli, to, PelmarOrgID, visibility);
  return result;
}

Err Local2pelmar::Do(TaskContext& ctx, const std::string& /*from*/, const std::string& to) {
  const console::Console& out = ctx.out;
  Err result;
  ExitActions exits;
  ArmStatusLine(exits, out, result, to);
  if (Refused(out, Refusal, result)) return result;

  auto org = PelmarCli->GetOrganization(PelmarOrgID);
  if (!org) {
    result = org.error();
    return result;
  }
  auto level = ApplyOverride(out, 10, TargetProjectVisibilityLevel);
  if (!level) {
    result = level.error();
    return result;
  }
  if (BeforeCreate && Refused(out, BeforeCreate(), result)) return result;
  const int32_t visibility = pelmarVisibilityFilter(*level);
  result =
      Create(ctx, *PelmarCli, TargetHoldsRefs, to, kLocalDescription, PelmarOrgID, "", visibility, org->NamespaceID);
  if (result) return result;
  result = ReadBackVisibility(ctx, *PelmarCli, to, PelmarOrgID, visibility);
  return result;
}

}  // namespace pelmar::migration::project
