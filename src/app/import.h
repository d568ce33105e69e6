#pragma once
// The `import` action and its modes. Each takes the import flags and the command's settings as
// values and returns the command's exit status.

#include "conf/config.h"
#include "migration/plan.h"

namespace pelmar::command {

using ImportFlags = conf::CMDConf::ImportOptions;

// Picks --list, else --gen, else --run, else a report from --journal files.
int Import(const ImportFlags& flags, const run::Settings& settings);
int ImportList(const ImportFlags& flags, const run::Settings& settings);
int ImportGen(const ImportFlags& flags, const run::Settings& settings);
// The run or (--dry-run) the dry run, with the clients `makers` makes.
int RunImport(const ImportFlags& flags, const run::Settings& settings, run::ClientMakers makers);
// `--report FILE --journal J...` without --run: the report of the rows the journals hold, with
// the project list's rows that have no line marked "not started" when the list is at hand.
int ReportFromJournals(const ImportFlags& flags, const run::Settings& settings);

}  // namespace pelmar::command
