#pragma once
// The run journal: one JSON line per finished task, appended and flushed to disk before the next
// task starts, so a killed run loses at most the task in progress; and a "running" line as soon as
// a task has created its target repository, so that even then the repository is known as ours. `--resume` reads it back to
// skip what already succeeded. The record -> JSON helpers serve every writer of task records.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "migration/record.h"

namespace pelmar::migration {

// The journal's fields of a record (those RecordFields gives the journal view) as one JSON object on
// one line (no line end); the source's password is removed.
std::string RecordToJson(const TaskRecord& record);

// A record read back from one journal line: every key it knows, of the right type, is taken; a key
// it does not know is ignored and a missing one keeps its default, so lines of older and newer
// builds both read. Times that do not read as FormatTime writes them stay unset.
TaskRecord RecordFromJson(const nlohmann::json& line);

// Where the journal goes unless --journal names a file: <workDir>/.pelmar-cli/journal.jsonl.
std::filesystem::path DefaultJournalPath(const std::string& workDir);

// An open journal. Appends are whole lines; a torn last line left by a killed run is closed off
// first so that it never swallows the next record.
class Journal {
 public:
  // Opens (creating it and its directory when missing) the journal at path.
  static Result<Journal> Open(const std::filesystem::path& path);

  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Appends the record as one line and waits until it is on disk.
  Err Append(const TaskRecord& record);
  const std::filesystem::path& path() const { return path_; }

 private:
  Journal(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// What the journal knows of one target repository that this tool made (by its id): what a sync
// needs to go on from there.
struct CopyState {
  // The refs last verified at the target; none when no line of this build recorded them.
  std::optional<RefPairs> verified;
  // What was added to it, gathered over every line of the repository.
  std::set<std::string> hooks;
  std::set<std::string> protected_branches;
  std::set<std::string> members;
};

// What a journal says about the rows it saw.
struct JournalContents {
  // (source with password removed, target) of every task recorded as succeeded.
  std::set<std::pair<std::string, std::string>> succeeded;
  // The same key -> id of the target repository that the task's latest creation left standing
  // without finishing (killed, interrupted twice, or a rollback that failed).
  std::map<std::pair<std::string, std::string>, int64_t> left_behind;
  // The latest line of every row (row number, source, target), in the order the rows first
  // appear; a task still running, or killed, has the result "running".
  std::vector<TaskRecord> records;
  // 1-based numbers of the lines that could not be read (a torn write, a foreign line).
  std::vector<size_t> bad_lines;
  size_t lines = 0;  // non-empty lines read, bad ones included

  // For syncs, by the same key: the id of the repository of the latest success, ...
  std::map<std::pair<std::string, std::string>, int64_t> succeeded_id;
  // ... what is known of each repository the row had ...
  std::map<std::pair<std::string, std::string>, std::map<int64_t, CopyState>> copies;
  // ... the latest word on its source ("frozen" or "unfrozen"), ...
  std::map<std::pair<std::string, std::string>, std::string> frozen;
  // ... and the sync pass of its latest success. last_pass: the pass of the journal's latest sync line.
  std::map<std::pair<std::string, std::string>, std::string> succeeded_pass;
  std::string last_pass;
};

// Reads a journal; an error only when the file cannot be read.
Result<JournalContents> ReadJournal(const std::filesystem::path& path);

// The rows of several journals, for one report: the shards of one project list (each row keeps its
// number in the whole list), or runs resumed into separate journals. Per journal the latest line of
// a row counts; a row (number, source, target) found in several journals counts once, by the line
// that ended last. Sorted by row number, then target and source.
std::vector<TaskRecord> MergeRecords(const std::vector<JournalContents>& journals);

// The repository this tool made for the row and last recorded as succeeded, with what is known of
// it; none when the journal records no such success.
std::optional<std::pair<int64_t, CopyState>> SucceededCopy(const JournalContents& journal, const std::string& source,
                                                            const std::string& target);

// Whether the journal records a success for this source and target in the sync pass `pass`.
bool SucceededInPass(const JournalContents& journal, const std::string& source, const std::string& target,
                     const std::string& pass);

// Whether the journal's latest word on the row's source is that it was frozen.
bool RecordedAsFrozen(const JournalContents& journal, const std::string& source, const std::string& target);

// Whether the journal records a success for this source and target.
bool RecordedAsSucceeded(const JournalContents& journal, const std::string& source, const std::string& target);

// The id of the repository that this task created and left unfinished at the target, if any.
std::optional<int64_t> LeftBehind(const JournalContents& journal, const std::string& source,
                                  const std::string& target);

}  // namespace pelmar::migration
