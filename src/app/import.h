#pragma once
// The `import` action and its three modes.

#include "migration/plan.h"

namespace pelmar::command {

void Import();       // picks --list, else --gen, else --run
void ImportList();
void ImportGen();
void RunImport();

// The run's options as the command line gave them, read once before the action.
void SetRunOptions(run::RunOptions options);

}  // namespace pelmar::command
