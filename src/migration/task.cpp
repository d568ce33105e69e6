#include "migration/task.h"

#include "base/text.h"
#include "console/message.h"

namespace pelmar::migration {

void Task::RegisterJob(std::shared_ptr<Job> job) { JobChains.push_back(std::move(job)); }

Err Task::Run() {
  // The source may be a clone URL that carries a password: show it without.
  const std::string from = base::RedactURL(From);
  message::InfoPrintln(base::Sprintf("+ + + 开始迁移 [ %s -> %s ] 任务", from, To));
  for (const auto& job : JobChains) {
    Err failure = job->Do(From, To);
    if (!failure) continue;
    if (job->GetLevel() == 1) {
      message::FailedPrintln(base::Sprintf("+ + + 迁移 [ %s -> %s ] 任务失败，任务层级为阻塞层级，任务执行失败", from, To));
      // The caller only needs to know which task failed; the job has already said why.
      return Error(From);
    }
    message::WarningPrintln(
        base::Sprintf("执行 %s -> %s 任务 %s 失败，但任务层级为非阻塞层级，任务继续执行", from, To, Type));
  }
  message::SuccessPrintln(base::Sprintf("+ + + 迁移 [ %s -> %s ] 任务成功", from, To));
  return std::nullopt;
}

Task NewTask(const std::string& from, const std::string& to) { return Task{"Migration", {}, from, to}; }

ExitActions::~ExitActions() {
  for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
    // One failing clean-up step must not keep the earlier-armed ones from running.
    try {
      (*it)();
    } catch (...) {
    }
  }
}

void ExitActions::Arm(std::function<void()> action) { actions_.push_back(std::move(action)); }

}  // namespace pelmar::migration
