/*
 * Minimal definitions of the task functions: running a task returns an error without starting a
 * job, while armed exit actions still run last armed first.
 */
#include "migration/task.h"

// Replaced by the task runner.
namespace pelmar::migration {

void Task::RegisterJob(std::shared_ptr<Job> job) { JobChains.push_back(std::move(job)); }
Err Task::Run() { return Error("not built yet"); }
Task NewTask(const std::string& from, const std::string& to) { return Task{"Migration", {}, from, to}; }
ExitActions::~ExitActions() {
  for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
}
void ExitActions::Arm(std::function<void()> action) { actions_.push_back(std::move(action)); }

}  // namespace pelmar::migration
