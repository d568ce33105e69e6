#pragma once
// The `import` action and its modes.

#include "migration/plan.h"

namespace pelmar::command {

void Import();       // picks --list, else --gen, else --run, else a report from --journal files
void ImportList();
void ImportGen();
void RunImport();
// `--report FILE --journal J...` without --run: the report of the rows the journals hold, with
// the project list's rows that have no line marked "not started" when the list is at hand.
void ReportFromJournals();

// The run's options as the command line gave them, read once before the action.
void SetRunOptions(run::RunOptions options);

}  // namespace pelmar::command
