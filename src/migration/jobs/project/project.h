#pragma once
// Repository creation jobs: the first job of every task creates the empty target repository.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "migration/jobs/repository/repository.h"
#include "migration/task.h"
#include "pelmar/pelmar.h"
#include "source/source.h"
#include "transfer/session.h"

namespace pelmar::migration::project {

// Whether a target repository holds any branch or tag. Asked when a creation request got no
// answer: an existing repository without refs is then taken as this task's creation.
using RefsProbe = std::function<Result<bool>(const target::ProjectItem&)>;

// The probe that lists the repository's refs with git, over the protocol and with the
// credentials the task pushes with, reporting to the task's session; empty when the target has no
// credentials.
RefsProbe NewTargetRefsProbe(repository::GitClientFactory factory, std::shared_ptr<repository::AuthBox> target,
                             transfer::Session session);

// For sources with an API: description, import URL and visibility come from the source project,
// and a token that cannot read what the task carries stops the task before anything is created.
struct Gitlab2pelmar : Job {
  std::shared_ptr<source::API> SourceCli;
  std::shared_ptr<target::API> PelmarCli;
  std::string Type;
  int Level = 0;
  std::string PelmarOrgID;
  std::string TargetProjectVisibilityLevel;  // the row's visibility column; may be empty
  // Set by the import run when the task must not go ahead (its working directory would lie
  // outside import.workDir): Do then fails with it before anything is created.
  Err Refusal;
  // Set by the import run; without it a creation whose answer was lost stays a failure.
  RefsProbe TargetHoldsRefs;
  // Asked right before the creation request, with the source project's answer; an error stops the
  // job there with its text as the failure line (a source whose data could not be carried whole).
  std::function<Err(const source::Project&)> BeforeCreate;

  Err Do(TaskContext& ctx, const std::string& from, const std::string& to) override;
  int GetLevel() const override { return Level; }
  void SetLevel(int level) override { Level = level; }
};

// For local and generic git sources: fixed description, no import URL, default visibility 10.
struct Local2pelmar : Job {
  std::shared_ptr<target::API> PelmarCli;
  std::string Type;
  int Level = 0;
  std::string PelmarOrgID;
  std::string TargetProjectVisibilityLevel;
  Err Refusal;  // as for Gitlab2pelmar
  RefsProbe TargetHoldsRefs;  // as for Gitlab2pelmar
  std::function<Err()> BeforeCreate;  // as for Gitlab2pelmar

  Err Do(TaskContext& ctx, const std::string& from, const std::string& to) override;
  int GetLevel() const override { return Level; }
  void SetLevel(int level) override { Level = level; }
};

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<source::API> sourceCli,
                                                   std::shared_ptr<target::API> pelmarCli, const std::string& orgID,
                                                   const std::string& targetProjectVisibilityLevel);
std::shared_ptr<Local2pelmar> NewLocal2PelmarJob(std::shared_ptr<target::API> pelmarCli, const std::string& orgID,
                                                 const std::string& targetProjectVisibilityLevel);

// "private" is 0; every other text is 10.
int32_t translateGitlabVisibilityLevel2Pelmar(const std::string& visibility);
// 0 stays 0; every other level becomes 10.
int32_t pelmarVisibilityFilter(int32_t level);

}  // namespace pelmar::migration::project
