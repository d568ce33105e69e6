#include "migration/task.h"

#include <chrono>

#include "base/text.h"
#include "console/message.h"

namespace pelmar::migration {

namespace {

// Stamps the end of the task on its record.
void Ended(TaskContext& ctx) { ctx.record.end = std::chrono::system_clock::now(); }

}  // namespace

void Task::RegisterJob(std::shared_ptr<Job> job) { JobChains.push_back(std::move(job)); }

void Task::RegisterJob(std::shared_ptr<Job> job, std::string name, std::string label) {
  JobNames.resize(JobChains.size());
  JobLabels.resize(JobChains.size());
  JobNames.push_back(std::move(name));
  JobLabels.push_back(std::move(label));
  JobChains.push_back(std::move(job));
}

Err Task::Run(TaskContext& ctx) {
  ctx.record.start = std::chrono::system_clock::now();
  const console::Console& out = ctx.out;
  // The source may be a clone URL that carries a password: show it without.
  const std::string from = base::RedactURL(From);
  out.InfoPrintln(base::Sprintf("+ + + 开始迁移 [ %s -> %s ] 任务", from, To));
  std::string previous;  // the job that ran last: the one a stop request cut short
  // The first non-blocking failure: the task still succeeds, but its record says what fell short.
  std::string soft_job;
  std::string soft_reason;
  for (size_t i = 0; i < JobChains.size(); ++i) {
    const auto& job = JobChains[i];
    const std::string name = i < JobNames.size() ? JobNames[i] : std::string();
    if (ctx.stop.ShouldStop()) {
      out.FailedPrintln(
          base::Sprintf("+ + + 迁移 [ %s -> %s ] 任务中断：%s", from, To, console::StopReason(ctx.stop.Signal())));
      Ended(ctx);
      ctx.Fail(previous, "");
      return Error(From);
    }
    ctx.slot.Job(i < JobLabels.size() ? JobLabels[i] : std::string());
    Err failure = job->Do(ctx, From, To);
    previous = name;
    if (!failure) continue;
    if (job->GetLevel() == 1) {
      out.FailedPrintln(base::Sprintf("+ + + 迁移 [ %s -> %s ] 任务失败，任务层级为阻塞层级，任务执行失败", from, To));
      Ended(ctx);
      ctx.Fail(name, failure->text());
      // The caller only needs to know which task failed; the job has already said why.
      return Error(From);
    }
    if (soft_job.empty()) {
      soft_job = name;
      soft_reason = failure->text();
    }
    out.WarningPrintln(
        base::Sprintf("执行 %s -> %s 任务 %s 失败，但任务层级为非阻塞层级，任务继续执行", from, To, Type));
  }
  if (ctx.stop.ShouldStop()) {
    // Cut short in its last job: the task did not do all it was meant to.
    out.FailedPrintln(
        base::Sprintf("+ + + 迁移 [ %s -> %s ] 任务中断：%s", from, To, console::StopReason(ctx.stop.Signal())));
    Ended(ctx);
    ctx.Fail(previous, "");
    return Error(From);
  }
  out.SuccessPrintln(base::Sprintf("+ + + 迁移 [ %s -> %s ] 任务成功", from, To));
  Ended(ctx);
  ctx.record.result = Outcome::kSucceeded;
  ctx.record.failed_job = soft_job;
  ctx.record.reason = soft_reason;
  return std::nullopt;
}

Task NewTask(const std::string& from, const std::string& to) { return Task{"Migration", {}, from, to, {}, {}}; }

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
