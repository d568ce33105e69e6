#pragma once
// The import run: one task per project-list row, then one summary line.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "conf/config.h"
#include "gitlab/gitlab.h"
#include "migration/jobs/repository/repository.h"
#include "migration/record.h"
#include "migration/task.h"
#include "pelmar/pelmar.h"

namespace pelmar::run {

// One project-list row.
struct ImportProjectInstance {
  std::string Source;
  std::string Target;
  std::string VisibilityLevel;  // empty when the row does not give one
  size_t Row = 0;               // 1-based position of the record in the project list
};

// The journal this run reads with --resume and writes: --journal, else the default under workDir.
std::filesystem::path JournalPath();

// Options of `import --run` beyond the configuration, set from the command line.
struct RunOptions {
  bool Resume = false;  // skip the rows that the journal records as succeeded
  std::string Journal;  // the journal file; empty: <workDir>/.pelmar-cli/journal.jsonl
  std::string JobsText;  // --jobs as given; checked on the command line
  int Jobs = 1;          // tasks at once
  bool NoProgress = false;  // no status block on standard error
};
RunOptions& Options();

// The most tasks that run at once.
inline constexpr int kMaxJobs = 64;
// A --jobs value: a whole number from 1 to kMaxJobs.
Result<int> ParseJobs(const std::string& text);

// Entry point of `import --run`; reports on the console only. Every finished task is appended to
// the run journal; a stop request ends the run after the task in progress, with the summary.
void Run();
// The flow for a GitLab source.
void ImportFromGitlab();
// The flow for a generic git host ("common") and for local repositories ("local").
void ImportFromCommon();

// Whether every field the flow needs is set; prints the first missing one.
bool checkImportFromGitlabConfigIsValid(const conf::Remote& source, const conf::Remote& target);
bool checkImportFromLocalConfigIsValid(const conf::Remote& source, const conf::Remote& target);
bool checkConfigIsValid(const conf::Remote& remote, const std::vector<std::string>& fields);

// "basic" when user name and password are both set, else "ssh" when the key path is set, else none.
std::shared_ptr<migration::repository::AuthBox> selectAuthBox(const std::string& username,
                                                               const std::string& password,
                                                               const std::string& sshKeyPath);

// The repository data job for one row, or none (after a failure line, except for an unknown platform).
std::shared_ptr<migration::Job> selectRepositoryJobByPlatform(const std::string& platform,
                                                              std::shared_ptr<gitlab::API> gitlabCli,
                                                              std::shared_ptr<target::API> pelmarCli,
                                                              const std::string& workDir, const std::string& source,
                                                              const std::string& target);

// The rows of the project list at path, or none (after failure lines) when it holds no usable row.
std::optional<std::vector<ImportProjectInstance>> getImportProjectsInstanceFromFile(const std::string& path);
// This machine's share of the rows: all of them unless --shard K/N splits the list.
std::vector<ImportProjectInstance> ShardRows(std::vector<ImportProjectInstance> rows);

// The user map checked before the first task. Malformed: one failure line naming the file and
// the line was printed and the run must stop. Unreadable: left to the member jobs, as before.
struct UserMapCheck {
  enum class Verdict { Ok, Unreadable, Malformed } verdict = Verdict::Ok;
  std::vector<std::vector<std::string>> rows;  // when Ok
};
UserMapCheck checkUserMap(const std::string& path);

// How the run makes its clients; tests substitute stand-ins for the platforms and the transfer.
struct ClientMakers {
  std::function<std::shared_ptr<gitlab::API>(const std::string& baseURL, const std::string& token)> Gitlab;
  std::function<Result<std::shared_ptr<target::API>>(const std::string& accessKey, const std::string& secretKey,
                                                     const std::string& endpoint)>
      Pelmar;
  migration::repository::GitClientFactory Git;
  // Reader of the user map handed to the member jobs; empty keeps the jobs' own reader.
  std::function<Result<std::vector<std::vector<std::string>>>(const std::string&)> UserMap;
};

// Called once when an import run ends (also when it was interrupted), with one record per row
// handled, in project-list order. The report is written from here.
using RunEndHook = std::function<void(const std::vector<migration::TaskRecord>&)>;
void SetRunEndHook(RunEndHook hook);
// Hands the records to the hook, if one is set.
void NotifyRunEnd(const std::vector<migration::TaskRecord>& records);

// The makers in use; the real clients unless a test replaced them.
ClientMakers& Makers();
// The real clients.
ClientMakers DefaultMakers();

}  // namespace pelmar::run
