#pragma once
// One repository's migration: a chain of jobs run in order, where only level 1 blocks.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "migration/context.h"

namespace pelmar::migration {

class Job {
 public:
  virtual ~Job() = default;
  // Performs the job for the task of `ctx`; prints its own progress and failure lines there and
  // adds what it did to the task's record.
  virtual Err Do(TaskContext& ctx, const std::string& from, const std::string& to) = 0;
  virtual int GetLevel() const = 0;
  virtual void SetLevel(int level) = 0;

  // For a sync: the keys of what earlier copies of this task added (webhook addresses, protected
  // branch names, member user names), which it leaves out. None on a first copy: everything goes.
  std::optional<std::set<std::string>> AlreadyAdded;
  bool Added(const std::string& key) const { return AlreadyAdded && AlreadyAdded->contains(key); }
};

struct Task {
  std::string Type;
  std::vector<std::shared_ptr<Job>> JobChains;
  std::string From;
  std::string To;
  // A short name per job ("project", "repository" ...), for the task record, and its label in
  // the status block ("仓库同步", "Git数据同步" ...); may be shorter than JobChains.
  std::vector<std::string> JobNames;
  std::vector<std::string> JobLabels;

  void RegisterJob(std::shared_ptr<Job> job);
  // Also names the job in the task record when it fails the task, and shows `label` in the task's
  // line of the status block while it runs.
  void RegisterJob(std::shared_ptr<Job> job, std::string name, std::string label);
  // Runs the chain; on a blocking failure returns an error whose text is From. A stop request
  // ends the chain before the next job and fails the task. Fills the context's record (times,
  // result, failing job and reason).
  Err Run(TaskContext& ctx);
};

Task NewTask(const std::string& from, const std::string& to);

// Actions that run on every way out of a scope, last armed first. A job keeps its outcome in a
// local Err, arms its status line / rollback / clean-up as lambdas that read it, and returns that
// local, so every armed action sees the final outcome.
class ExitActions {
 public:
  ExitActions() = default;
  ExitActions(const ExitActions&) = delete;
  ExitActions& operator=(const ExitActions&) = delete;
  ~ExitActions();
  void Arm(std::function<void()> action);

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace pelmar::migration
