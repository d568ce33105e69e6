#pragma once
// Repository data jobs: copy every branch and tag into the target repository that the creation
// job made, and roll that repository back (migration/rollback) when the copy fails.

#include <functional>
#include <memory>
#include <string>

#include "base/refglob.h"
#include "source/source.h"
#include "migration/sync.h"
#include "migration/task.h"
#include "pelmar/pelmar.h"
#include "transfer/git_client.h"

namespace pelmar::migration::repository {

// The git credentials of one side of a transfer.
struct AuthBox {
  std::string Type;  // "ssh" or "basic"
  std::string SSHKeyPath;
  std::string Username;
  std::string Password;
};

// Makes the transfer client for a working directory and one side's credentials
// (workDir, sshKeyPath, username, password). Tests put a fake transfer here.
using GitClientFactory = std::function<std::unique_ptr<transfer::GitClient>(
    const std::string&, const std::string&, const std::string&, const std::string&, const transfer::Session&)>;

// The real transfer: transfer::NewGitClient.
GitClientFactory DefaultGitClientFactory();

// Where a repository's data comes from.
enum class SourceKind {
  kGitlab,   // a project of a platform with an API: its clone address is asked of it; the default branch follows
  kGitHost,  // any git host: the task's source is the clone address itself
  kLocal,    // a repository on the local disk: WorkDir is that repository, pushed as it is
};

// The one copy path every repository job takes: look up the target, fetch the source into the
// task's working directory (not for a local source), push, check the target's refs, carry LFS
// objects, and (a platform with an API) set the default branch; a failure after the target was found removes it.
struct RepositoryJob : Job {
  explicit RepositoryJob(SourceKind kind) : Kind(kind) {}

  const SourceKind Kind;
  std::shared_ptr<source::API> SourceCli;  // kGitlab only
  std::shared_ptr<target::API> PelmarCli;
  std::string PelmarOrgID;
  std::string Type;
  int Level = 0;
  // The task's working directory; for a local source the repository itself (never removed).
  std::string WorkDir;
  std::shared_ptr<AuthBox> Source;  // not for a local source
  std::shared_ptr<AuthBox> Target;
  GitClientFactory NewGitClient = DefaultGitClientFactory();
  // Set when no safe working directory could be derived from the task's target path: the job
  // then fails before it touches the disk or the target. The creation job is handed it as well,
  // so that such a row fails before anything is created.
  Err WorkDirError;
  // The configured working directory, under which the marks of the directories this tool made
  // are kept; empty leaves WorkDir unmarked (a leftover is then refused, as any other).
  std::string WorkRoot;
  // Set for a sync of a copy this tool made: the refs it last verified at the target. The job then
  // tops that repository up instead of filling a new one, and never removes it.
  std::optional<RefMap> SyncFrom;
  // After a successful copy or sync the bare copy stays in WorkDir, so that the next sync fetches
  // only what is new.
  bool KeepMirror = false;
  // import.refs.exclude: refs that are not pushed, verified or synced; the target's are left alone.
  base::RefPatterns Exclude;
  Err Do(TaskContext& ctx, const std::string& from, const std::string& to) override;
  int GetLevel() const override { return Level; }
  void SetLevel(int level) override { Level = level; }
};

// The last job of a sync: fails the task when the repository job left refs alone because they
// changed on the target, after the other refs and the metadata were synced.
struct SyncConflictsJob : Job {
  Err Do(TaskContext& ctx, const std::string& from, const std::string& to) override;
  int GetLevel() const override { return 1; }
  void SetLevel(int /*level*/) override {}
};

// The job types by where the source is.
struct Gitlab2pelmar : RepositoryJob {
  Gitlab2pelmar() : RepositoryJob(SourceKind::kGitlab) {}
};
struct Common2Pelmar : RepositoryJob {
  Common2Pelmar() : RepositoryJob(SourceKind::kGitHost) {}
};
struct Local2pelmar : RepositoryJob {
  Local2pelmar() : RepositoryJob(SourceKind::kLocal) {}
};

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<source::API> sourceCli,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID, const std::string& workDir,
                                                   std::shared_ptr<AuthBox> source, std::shared_ptr<AuthBox> target);
std::shared_ptr<Common2Pelmar> NewCommon2PelmarJob(std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID, const std::string& workDir,
                                                   std::shared_ptr<AuthBox> source, std::shared_ptr<AuthBox> target);
std::shared_ptr<Local2pelmar> NewLocal2PelmarJob(std::shared_ptr<target::API> pelmarCli,
                                                 const std::string& pelmarOrgID, const std::string& workDir,
                                                 std::shared_ptr<AuthBox> target);

// Sets the target repository's default branch.
Err updatePelmarDefaultBranch(target::API& client, const std::string& pid, const std::string& orgID,
                              const std::string& defaultBranch);
// Removes the working directory and everything below it, reporting the outcome.
void tryCleanDir(const console::Console& out, const std::string& path);

}  // namespace pelmar::migration::repository
