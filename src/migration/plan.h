#pragma once
// The plan of an import run: what the configuration, the command line and the task files say,
// loaded once and shared by the run and the dry run. Holds the clients, this machine's share of
// the project list, both sides' credentials, the checked user map and where the journal is.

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
#include "migration/shard.h"
#include "pelmar/pelmar.h"
#include "taskfile/csv.h"

namespace pelmar::run {

// One project-list row.
struct ImportProjectInstance {
  std::string Source;
  std::string Target;
  std::string VisibilityLevel;  // empty when the row does not give one
  size_t Row = 0;               // 1-based position of the record in the project list
};

// Options of `import --run` beyond the configuration, read from the command line once.
struct RunOptions {
  bool Resume = false;       // skip the rows that the journal records as succeeded
  std::string Journal;       // the journal file; empty: <workDir>/.pelmar-cli/journal.jsonl
  // Every --journal given, in order (a report built from journals reads them all; a run the last).
  std::vector<std::string> Journals;
  int Jobs = 1;              // tasks at once
  bool NoProgress = false;   // no status block on standard error
  std::optional<migration::Shard> Shard;  // --shard K/N; none runs every row
  // The cutover: rows this tool copied before are topped up instead of created (--sync), their
  // bare copies stay for the next sync (--keep-mirrors, or the configuration's import.keepMirrors),
  // GitLab sources are archived around the final sync (--freeze-source) or released again
  // (--unfreeze-source, which moves no data).
  bool Sync = false;
  bool KeepMirrors = false;
  bool FreezeSource = false;
  bool UnfreezeSource = false;
  bool InheritedMembers = false;  // --inherited-members (the configuration can also ask for it)
  bool LargestFirst = false;      // --order size
  std::string Sizes;              // --sizes: the earlier dry run's report that --order size reads
};

// The most tasks that run at once.
inline constexpr int kMaxJobs = 64;
// A --jobs value: a whole number from 1 to kMaxJobs.
Result<int> ParseJobs(const std::string& text);

// How the run makes its clients; tests substitute stand-ins for the platforms and the transfer.
struct ClientMakers {
  std::function<std::shared_ptr<gitlab::API>(const std::string& baseURL, const std::string& token)> Gitlab;
  std::function<Result<std::shared_ptr<target::API>>(const std::string& accessKey, const std::string& secretKey,
                                                     const std::string& endpoint)>
      Pelmar;
  migration::repository::GitClientFactory Git;
  // Reader of the user map handed to the member jobs; empty keeps the map checked before the run.
  std::function<Result<csv::Rows>(const std::string&)> UserMap;
};

// The real clients.
ClientMakers DefaultMakers();

// The user map as checked before the first task.
struct UserMapCheck {
  enum class Verdict { Ok, Unreadable, Malformed } verdict = Verdict::Ok;
  csv::Rows rows;  // every row read: when Ok, and when Malformed by its width only
  Error error;     // Unreadable: the reading error; Malformed: the fault, its line in error.line
  bool parsed = false;  // the file could be read as CSV (it may still be Malformed by its width)
};
// Reads and checks the user map at path; prints nothing.
UserMapCheck checkUserMap(const std::string& path);
// The failure line of a malformed user map: the run stops before anything is created.
std::string MalformedUserMapText(const std::string& path, const UserMapCheck& check);

struct Plan {
  std::string platform;                   // "gitlab", "common" or "local"
  std::shared_ptr<gitlab::API> gitlab;    // GitLab flow only
  std::shared_ptr<target::API> pelmar;
  std::vector<ImportProjectInstance> rows;  // this machine's share, in project-list order
  std::shared_ptr<migration::repository::AuthBox> sourceAuth;  // none for "local" or when not configured
  std::shared_ptr<migration::repository::AuthBox> targetAuth;  // none when not configured
  UserMapCheck userMap;                   // GitLab flow only
  std::filesystem::path journal;          // the journal this run reads with --resume and writes
  bool inheritedMembers = false;          // the member jobs carry members through groups too
  ClientMakers makers;
};

// Loads the plan for the configured source platform: checks the configuration fields the flow
// needs, makes the clients, reads the project list and keeps this shard's rows, reads the user
// map. None after the failure line that says why (nothing is printed for an unknown platform).
std::optional<Plan> LoadPlan(const RunOptions& options, ClientMakers makers);

// Whether every field the flow needs is set; prints the first missing one.
bool checkImportFromGitlabConfigIsValid(const conf::Remote& source, const conf::Remote& target);
bool checkImportFromLocalConfigIsValid(const conf::Remote& source, const conf::Remote& target);
bool checkConfigIsValid(const conf::Remote& remote, const std::vector<std::string>& fields);

// "basic" when user name and password are both set, else "ssh" when the key path is set, else none.
std::shared_ptr<migration::repository::AuthBox> selectAuthBox(const std::string& username,
                                                               const std::string& password,
                                                               const std::string& sshKeyPath);

// The rows of the project list at path, or none (after failure lines) when it holds no usable row.
std::optional<std::vector<ImportProjectInstance>> getImportProjectsInstanceFromFile(const std::string& path);

// This machine's share of the rows: all of them without a shard.
std::vector<ImportProjectInstance> ShardRows(std::vector<ImportProjectInstance> rows,
                                             const std::optional<migration::Shard>& shard);

}  // namespace pelmar::run
