#include "migration/task.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/text.h"
#include "console/message.h"
#include "migration/record.h"

namespace pelmar::migration {

namespace {

// A job's kind is the namespace of its type (project, repository, webhook, protect_branch,
// member): the name the task record and the report give the failing job.
std::string JobKind(const Job& job) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(job).name(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return typeid(job).name();
  std::string full = name.get();
  const size_t last = full.rfind("::");
  if (last == std::string::npos) return full;
  const size_t before = full.rfind("::", last - 1);
  const size_t start = before == std::string::npos ? 0 : before + 2;
  return full.substr(start, last - start);
}

// Keeps the first failure of a task in its record, with the job's own error text that the
// console's fixed lines leave out; a blocking failure replaces a non-blocking one.
void NoteFailure(const Job& job, const Error& failure, bool blocking) {
  TaskRecord* record = CurrentRecord();
  if (record == nullptr || (!record->failed_job.empty() && !blocking)) return;
  record->failed_job = JobKind(job);
  record->reason = failure.text();
}

}  // namespace

void Task::RegisterJob(std::shared_ptr<Job> job) { JobChains.push_back(std::move(job)); }

Err Task::Run() {
  // The source may be a clone URL that carries a password: show it without.
  const std::string from = base::RedactURL(From);
  message::InfoPrintln(base::Sprintf("+ + + 开始迁移 [ %s -> %s ] 任务", from, To));
  for (const auto& job : JobChains) {
    Err failure = job->Do(From, To);
    if (!failure) continue;
    NoteFailure(*job, *failure, job->GetLevel() == 1);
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
