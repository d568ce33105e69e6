#pragma once
// What one task did: filled by the task runner and its jobs, read by the journal, the report and
// the summary. One source of truth, several views.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelmar::migration {

// A GitLab member that did not become a target member, and why.
struct SkippedMember {
  std::string name;
  std::string reason;  // "no mapping", "unknown at target", "refused"
};

struct TaskRecord {
  size_t row = 0;            // 1-based position in the project list
  std::string source;        // as written in the project list (printed redacted)
  std::string target;
  std::string result;        // "succeeded", "failed", "skipped", "blocked", "interrupted"; empty while running
  std::string failed_job;    // the job that failed the task, e.g. "repository"
  std::string reason;        // why, in full (the console's fixed texts leave it out); never a secret
  bool created = false;      // the target repository was created by this task
  bool rolled_back = false;  // and removed again
  int64_t target_id = 0;     // the id of the repository it created, at the target
  std::chrono::system_clock::time_point start{};
  std::chrono::system_clock::time_point end{};
  int branches = 0;          // copied
  int tags = 0;
  int branches_verified = 0;  // found at the target after the copy, name and object id
  int tags_verified = 0;
  int members_added = 0;
  std::vector<SkippedMember> members_skipped;
  int webhooks = 0;           // created at the target
  int protected_branches = 0;
  int64_t lfs_objects = 0;    // LFS objects carried over
  int64_t lfs_bytes = 0;
};

// The record of the task running on this thread, or nullptr outside a task. Jobs add what they
// did to it; with several workers each thread sees its own task's record.
TaskRecord* CurrentRecord();

// Told, on the task's thread, that the task has just created its target repository.
using CreatedHook = std::function<void(const TaskRecord&)>;

// Makes `record` the current one for this thread until the scope ends; `created`, when given, is
// told about the creation the moment it happens (the journal writes it down before any data is
// copied, so a run killed halfway still tells whose repository is left at the path).
class RecordScope {
 public:
  explicit RecordScope(TaskRecord* record, CreatedHook created = {});
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;
  ~RecordScope();

 private:
  TaskRecord* previous_;
  const CreatedHook* previous_hook_;
  CreatedHook hook_;
};

// The current task created (or adopted as its own) its target repository; its id once known
// (the creation's answer does not carry it). The hook hears of each new id once.
void NoteCreated(int64_t targetID = 0);

}  // namespace pelmar::migration
