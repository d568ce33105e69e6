#pragma once
// What one task did: filled by the task runner and its jobs through the task's context, read by the
// journal, the report and the summary. One source of truth, several views; the fields the views
// write are listed once, in RecordFields.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelmar::migration {

// A GitLab member that did not become a target member, and why.
struct SkippedMember {
  std::string name;
  std::string reason;  // "no mapping", "unknown at target", "refused"
  bool operator==(const SkippedMember&) const = default;
};

// What a dry run learnt about a row's source, for planning the waves of a migration. Unknown
// values stay empty: the source did not say (GitLab shows sizes to Reporters and above only), or
// cannot say (a generic git host has no size).
struct Inventory {
  std::optional<int64_t> repository_size;  // bytes of git data
  std::optional<int64_t> lfs_size;         // bytes of Git LFS objects
  std::string last_activity;               // as the source wrote it (GitLab: ISO 8601), or empty
  std::optional<bool> archived;
  std::optional<int64_t> members_own;        // the project's own members
  std::optional<int64_t> members_inherited;  // members through its groups or groups it is shared with
  // Of those, the ones the member job would leave out: all of them unless inherited members are
  // carried (--inherited-members), 0 when they are.
  std::optional<int64_t> inherited_not_carried;
};

// What the dry run found for a row; kNone for a record of a real run.
enum class Verdict { kNone, kPass, kNotice, kBlocked, kSkipped };

// How a task of a real run ended. kNone while it runs (and for a dry run's record); kRunning is
// the journal's word for a task that created its target repository and has not ended yet.
enum class Outcome { kNone, kRunning, kSucceeded, kFailed, kSkipped, kInterrupted, kNotStarted };

// The outcome as the journal, the reports and the HTML page spell it: "", "running", "succeeded",
// "failed", "skipped", "interrupted", "not started".
std::string_view OutcomeText(Outcome outcome);
// The outcome a text spells; none for a text that spells none (a newer build's word).
std::optional<Outcome> ParseOutcome(std::string_view text);

struct TaskRecord {
  size_t row = 0;            // 1-based position in the project list
  std::string source;        // as written in the project list (printed redacted)
  std::string target;
  // kNotStarted: the run stopped before the task began
  Outcome result = Outcome::kNone;
  Verdict verdict = Verdict::kNone;  // the dry run's finding; its records leave result empty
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
  int64_t bytes_pushed = 0;   // git data sent to the target (pack bytes), LFS objects not counted

  // A sync (import --run --sync) topped up an earlier copy instead of creating the target.
  bool synced = false;
  int refs_created = 0;
  int refs_updated = 0;
  int refs_deleted = 0;
  std::vector<std::string> conflicts;  // refs changed on the target since this tool last wrote them
  // The refs that went through a push the server could not take atomically (others were refused).
  std::vector<std::string> refs_applied;
  int64_t bytes_fetched = 0;           // git data fetched from the source
  // The refs (full name, object id) the target held, as verified, after this task's copy or sync:
  // the next sync updates a target ref only while it still holds this value.
  // None when unknown (interrupted, or written before the tool kept them).
  std::optional<std::vector<std::pair<std::string, std::string>>> verified_refs;
  // What became of the source: "" not asked, "frozen" (archived and left so), "unfrozen" (archived,
  // then restored after a failure, or by --unfreeze-source), "unsupported" (not a GitLab source).
  std::string source_frozen;
  int64_t mirror_bytes = 0;  // disk the kept mirror of this row takes, 0 when none is kept
  // The sync pass a record belongs to (its start time), so that --resume --sync goes on with it.
  std::string sync_pass;
  // What this task added to the target repository, by key, so that a later sync adds nothing twice:
  // webhook addresses (password removed), protected branch names, GitLab user names of members.
  std::vector<std::string> hooks_added;
  std::vector<std::string> protected_added;
  std::vector<std::string> member_names_added;

  // What the target could not take as the source had it (a webhook's event without a
  // counterpart, a branch rule carried stricter, a hook secret that cannot be read), one text each.
  std::vector<std::string> notices;
  int refs_excluded = 0;  // source refs import.refs.exclude left out of the copy or sync

  Inventory inventory;  // filled by the dry run only
};

// A time as UTC ISO 8601 with milliseconds, e.g. "2026-12-15T21:27:15.042Z"; empty for the epoch.
std::string FormatTime(std::chrono::system_clock::time_point time);
// A time as FormatTime writes it; none otherwise.
std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& text);

// Free text with the password of every URL in it replaced by "xxxxx".
std::string RedactText(const std::string& text);

// The result as the journal and the report spell it: the run's result, or for a dry run's record
// "succeeded" (the row can run), "blocked" or "skipped".
std::string ResultText(const TaskRecord& record);

// Whether the task ended without doing what it was meant to (failed or interrupted): the summary
// names it.
bool FellShort(const TaskRecord& record);

// The task's duration in seconds; 0 when it never started.
double Seconds(const TaskRecord& record);

// One field as a view writes it. Texts are already cleaned of passwords.
using RefPairs = std::vector<std::pair<std::string, std::string>>;
// nullptr: unknown (an empty CSV cell, a JSON null).
using FieldValue = std::variant<int64_t, bool, double, std::string, std::vector<SkippedMember>, std::nullptr_t,
                                std::vector<std::string>, std::optional<RefPairs>>;

// Which views carry a field. kInventory: the report of a dry run only, so that the report of a
// real run keeps its columns. kSyncReport: the report carries it when the run synced, froze or
// kept a mirror, so that reports of plain runs keep their columns.
// kReportIfAny: the report carries it when some record fills it (notices, excluded refs), so that
// reports of runs without them keep their columns.
enum View : unsigned { kJournal = 1, kReport = 2, kInventory = 4, kSyncReport = 8, kReportIfAny = 16 };

struct RecordField {
  const char* name;
  unsigned views;  // a set of View
  FieldValue (*value)(const TaskRecord&);
  bool omit_empty = false;  // the journal leaves it out when it is 0, false, empty or unknown
  // Takes the field back from a value of the kind `value` gives (a journal line read back); a value
  // the field cannot hold (out of range, a time not written by FormatTime, an unknown result) is
  // left out and the field keeps what it had. None for a field nothing reads back.
  void (*read)(TaskRecord&, const FieldValue&) = nullptr;
};

// Whether a value counts as empty for omit_empty.
bool IsEmptyValue(const FieldValue& value);

// Whether a report over these records carries the kSyncReport fields.
bool ReportsSync(const std::vector<TaskRecord>& records);
// Whether a report over these records carries this kReportIfAny field: some record fills it.
bool CarriedIfAny(const RecordField& field, const std::vector<TaskRecord>& records);

// Every field the views write, in the order each view writes the ones it carries; the journal's
// fields are also read back from it.
const std::vector<RecordField>& RecordFields();

}  // namespace pelmar::migration
