#pragma once
// Repository data jobs: copy every branch and tag into the target repository that the creation
// job made, and delete that repository again when the copy fails.

#include <functional>
#include <memory>
#include <string>

#include "gitlab/gitlab.h"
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
using GitClientFactory = std::function<std::unique_ptr<remote::GitClient>(
    const std::string&, const std::string&, const std::string&, const std::string&)>;

// The real transfer: remote::NewGitClient.
GitClientFactory DefaultGitClientFactory();

struct Gitlab2pelmar : Job {
  std::shared_ptr<gitlab::API> GitlabCli;
  std::shared_ptr<target::API> PelmarCli;
  std::string PelmarOrgID;
  std::string Type;
  int Level = 0;
  std::string WorkDir;
  std::shared_ptr<AuthBox> Source;
  std::shared_ptr<AuthBox> Target;
  GitClientFactory NewGitClient = DefaultGitClientFactory();
  // Set when no safe working directory could be derived from the task's target path: the job
  // then fails before it touches the disk or the target.
  Err WorkDirError;
  // The configured working directory, under which the marks of the directories this tool made
  // are kept; empty leaves WorkDir unmarked (a leftover is then refused, as any other).
  std::string WorkRoot;
  // Whether the job's own rollback ran (whatever its outcome).
  bool RollbackRan = false;

  Err Do(const std::string& from, const std::string& to) override;
  int GetLevel() const override { return Level; }
  void SetLevel(int level) override { Level = level; }
};

struct Common2Pelmar : Job {
  std::shared_ptr<target::API> PelmarCli;
  std::string PelmarOrgID;
  std::string Type;
  int Level = 0;
  std::string WorkDir;
  std::shared_ptr<AuthBox> Source;
  std::shared_ptr<AuthBox> Target;
  GitClientFactory NewGitClient = DefaultGitClientFactory();
  Err WorkDirError;  // as for Gitlab2pelmar
  std::string WorkRoot;  // as for Gitlab2pelmar
  bool RollbackRan = false;

  Err Do(const std::string& from, const std::string& to) override;
  int GetLevel() const override { return Level; }
  void SetLevel(int level) override { Level = level; }
};

// Pushes a repository on the local disk; WorkDir is that repository and is never removed.
struct Local2pelmar : Job {
  std::shared_ptr<target::API> PelmarCli;
  std::string PelmarOrgID;
  std::string Type;
  int Level = 0;
  std::string WorkDir;
  std::shared_ptr<AuthBox> Target;
  GitClientFactory NewGitClient = DefaultGitClientFactory();
  bool RollbackRan = false;  // as for Gitlab2pelmar

  Err Do(const std::string& from, const std::string& to) override;
  int GetLevel() const override { return Level; }
  void SetLevel(int level) override { Level = level; }
};

// Whether the repository job's own rollback ran; when it did not, a task that is interrupted
// still has to remove the repository that it created.
bool RollbackRan(const Job& job);

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<gitlab::API> gitlabCli,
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
// Rollback: deletes the target repository and reports the outcome; never fails the caller.
// A first stop request does not cut it short; after a second one it is skipped with a line
// that asks for the removal by hand.
void tryRemoveRepository(target::API& client, const std::string& pid, const std::string& orgID);
// The rollback of a repository that the task created but that no repository job found (the task
// was interrupted in between): looks it up by its path, then as above.
void tryRemoveRepositoryByPath(target::API& client, const std::string& path, const std::string& orgID);
// Removes the working directory and everything below it, reporting the outcome.
void tryCleanDir(const std::string& path);

}  // namespace pelmar::migration::repository
