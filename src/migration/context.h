#pragma once
// One task's context: its record, who hears of its creation, where its lines go, its line in the
// status block and the stop requests it obeys. The scheduler builds it and hands it to the task,
// which hands it to each job; nothing about a task lives anywhere else.

#include <cstdint>
#include <functional>
#include <string>

#include "base/stop.h"
#include "console/message.h"
#include "console/progress.h"
#include "migration/record.h"
#include "transfer/session.h"

namespace pelmar::migration {

struct TaskContext {
  TaskRecord& record;
  // Told the moment the task has created (or adopted) its target repository and knows its id: the
  // row runner sets it so that the journal writes it down before any data is copied, and a run
  // killed halfway still tells whose repository is left at the path.
  std::function<void(const TaskRecord&)> on_created{};
  console::Console out{};   // the task's console lines
  console::Slot slot{};    // the task's line in the status block, if one is drawn
  base::StopToken stop;     // the run's stop requests
  // Where git's live progress goes when no status block shows it: standard error for one task at
  // a time; nowhere when several run at once, which would garble the screen.
  bool git_progress_to_stderr = true;
  // A removal of the task's target repository was attempted, whatever came of it: a rollback is
  // tried once, and whoever comes later (the task's own clean-up) leaves it be.
  bool removal_tried = false;

  // The task created (or adopted as its own) its target repository; its id once known (the
  // creation's answer does not carry it). on_created hears of each new id once.
  void NoteCreated(int64_t targetID = 0);

  // The task fell short at `job` for `reason`: interrupted when a stop was requested (the stop is
  // then why, whatever the failure looked like), failed otherwise. A stop without a reason of its
  // own is given the stop's.
  void Fail(const std::string& job, const std::string& reason);

  // What the task's git and git-lfs children report to and obey.
  transfer::Session Transfer() const;
};

}  // namespace pelmar::migration
