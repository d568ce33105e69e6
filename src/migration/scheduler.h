#pragma once
// Runs the rows of an import run, one task at a time or several at once, and builds each task's
// context: its record, its console (held and printed whole when several run at once), its line
// in the status block and the stop requests. Stops starting rows at a stop request.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/stop.h"
#include "migration/context.h"
#include "migration/record.h"

namespace pelmar::run {

struct SchedulerOptions {
  int jobs = 1;         // tasks at once
  bool draw = false;    // show the status block (standard error is a terminal and it is wanted)
  base::StopToken stop;
  // The rows' indices in the order to start them; empty: list order. The records and the row
  // numbers stay the rows' own whatever the order.
  std::vector<size_t> order{};
};

// One row's work, done in the context the scheduler made for it; false when the row's task could
// not even be built, which ends the run (its lines said why).
using RowWork = std::function<bool(size_t row, migration::TaskContext& ctx)>;

struct Scheduled {
  // One record per row, in row order; ran[i] says whether row i was handled (a row that was not
  // started has an empty record). One array, not optional records moved into another: a long
  // project list keeps one copy of its records.
  std::vector<migration::TaskRecord> records;
  std::vector<char> ran;
  bool halted = false;  // a row could not be built
};

// Runs work for every row (labels: one per row, shown in the status block).
Scheduled Schedule(const std::vector<std::string>& labels, const SchedulerOptions& options, const RowWork& work);

}  // namespace pelmar::run
