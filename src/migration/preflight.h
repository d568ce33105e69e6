#pragma once
// The dry run (`import --run --dry-run`): reads the configuration and the task files like a run
// and checks every row with read-only requests only, then prints one table and one summary line.
// Nothing is written, neither at the target nor in the working directory.

#include <expected>
#include <optional>
#include <vector>

#include "migration/plan.h"
#include "migration/record.h"

namespace pelmar::preflight {

struct Outcome {
  bool all_passed = false;  // no row is blocked
  // One per row, in project-list order, with its verdict; the counts are what the run would copy
  // and create, the reason lists what was found.
  std::vector<migration::TaskRecord> records;
};

// Checks every row of the run's plan and prints the table and the summary line. NotStarted when
// the run itself could not start: after the run's own failure line (a missing configuration
// field, no target client, no usable project list), or with the fatal condition that ends the
// command (a GitLab address or a user map that cannot be parsed).
std::expected<Outcome, run::NotStarted> Run(const run::Settings& settings, run::ClientMakers makers);

}  // namespace pelmar::preflight
