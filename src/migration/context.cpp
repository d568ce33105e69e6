/*
 * Updates a task's record as it proceeds and builds the session for its child processes.
 */
#include "migration/context.h"

namespace pelmar::migration {

void TaskContext::NoteCreated(int64_t targetID) {
  record.created = true;
  // Creation is noted even without an id, but zero or an unchanged id does not call on_created.
  if (targetID == 0 || targetID == record.target_id) return;
  record.target_id = targetID;
  if (on_created) on_created(record);
}

void TaskContext::Fail(const std::string& job, const std::string& reason) {
  const bool stopped = stop.Requested();
  record.result = stopped ? Outcome::kInterrupted : Outcome::kFailed;
  record.failed_job = job;
  record.reason = stopped && reason.empty() ? console::StopReason(stop.Signal()) : reason;
}

transfer::Session TaskContext::Transfer() const {
  transfer::Session session{out, stop, {}};
  if (slot) {
    // The slot is copied into the lambda, which lives on with the returned session.
    session.progress = [slot = slot](std::string_view bytes) { slot.Git(bytes); };
  } else if (!git_progress_to_stderr) {
    session.progress = [](std::string_view) {};
  }
  return session;
}

}  // namespace pelmar::migration
