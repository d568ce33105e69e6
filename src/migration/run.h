#pragma once
// The import run: one task per row of this machine's share of the project list, each written to
// the journal; the records come back to the command layer, which prints the summary and writes the
// report.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "migration/jobs/repository/repository.h"
#include "migration/plan.h"
#include "migration/record.h"

namespace pelmar::run {

// What a run came to.
struct RunResult {
  // One record per row of this machine's share, in project-list order; a row that a stop request
  // (or a task that could not be built) kept from starting has the result "not started".
  std::vector<migration::TaskRecord> records;
  // The rows ran: no set-up failure stopped the run first and no task failed to be built (each
  // of those printed why). Only then is the summary line due.
  bool summarize = false;
  // What ended the command (the run stops after the task that met it); app prints it instead of
  // the summary and the report.
  std::optional<base::Fatal> fatal;
};

// Entry point of `import --run`: loads the plan for the configured source platform and runs its
// rows. A stop request ends the run after the tasks in progress.
RunResult Run(const Settings& settings, ClientMakers makers);
// The flows by source platform: a GitLab source, and a generic git host ("common") or local
// repositories ("local"); both go through the one task builder with the platform as data.
RunResult ImportFromGitlab(const Plan& plan, const RunOptions& options);
RunResult ImportFromCommon(const Plan& plan, const RunOptions& options);

// The summary line of a run, counted from its records (the rows that never started not counted).
void PrintSummary(const std::vector<migration::TaskRecord>& records);

// The repository data job for one row, or none (after a failure line, except for an unknown
// platform). `config` gives both sides' credentials and the organisation; `git` makes the job's
// transfer clients.
std::shared_ptr<migration::repository::RepositoryJob> selectRepositoryJobByPlatform(
    const conf::ImportSettings& config, const std::string& platform, std::shared_ptr<source::API> sourceCli,
    std::shared_ptr<target::API> pelmarCli,
    const std::string& workDir, const std::string& source, const std::string& target,
    const migration::repository::GitClientFactory& git = migration::repository::DefaultGitClientFactory());

}  // namespace pelmar::run
