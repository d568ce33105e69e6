#pragma once
// The plan of an import run: what the configuration, the command line and the task files say,
// loaded once and shared by the run and the dry run. Holds the clients, this machine's share of
// the project list, both sides' credentials, the checked user map and where the journal is.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "base/fatal.h"
#include "base/refglob.h"
#include "conf/config.h"
#include "migration/jobs/repository/repository.h"
#include "migration/shard.h"
#include "pelmar/pelmar.h"
#include "source/source.h"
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

// What an import command was told, built once by app/ from the loaded configuration and the
// command line and never changed afterwards. The plan, the run and the dry run read it here;
// nothing below app/ reads the configuration or the flags anywhere else. It lives here and not in
// conf/ because the parsed flags are the run's own types (the shard); task-file generation, which
// may not see the run, is handed `config` alone.
struct Settings {
  conf::ImportSettings config;  // the configuration file's import section, as loaded
  RunOptions options;           // the flags, with what either may ask for already decided
  base::StopToken stop;         // the command's stop requests, handed to its tasks and clients
};

// The settings of one command: the configuration's import section and the parsed flags, where
// --keep-mirrors and --inherited-members also hold when the configuration asks for them.
Settings MakeSettings(const conf::ImportSettings& config, RunOptions flags, base::StopToken stop);

// The most tasks that run at once.
inline constexpr int kMaxJobs = 64;
// A --jobs value: a whole number from 1 to kMaxJobs.
Result<int> ParseJobs(const std::string& text);

// How the run makes its clients; tests substitute stand-ins for the platforms and the transfer.
struct ClientMakers {
  // The source platform's client; an error here (an address that cannot be parsed) ends the command.
  std::function<Result<std::shared_ptr<source::API>>(source::Platform platform, const std::string& baseURL,
                                                     const std::string& token)>
      Source;
  std::function<Result<std::shared_ptr<target::API>>(const std::string& accessKey, const std::string& secretKey,
                                                     const std::string& endpoint)>
      Pelmar;
  migration::repository::GitClientFactory Git;
  // Reader of the user map handed to the member jobs; empty keeps the map checked before the run.
  std::function<Result<csv::Rows>(const std::string&)> UserMap;
};

// The real clients; the target's with the configured limits of its calls.
ClientMakers DefaultMakers(const Settings& settings);

// The user map as checked before the first task.
struct UserMapCheck {
  enum class Verdict { Ok, Unreadable, Malformed } verdict = Verdict::Ok;
  csv::Rows rows;  // every row read: when Ok, and when Malformed by its width only
  Error error;     // Unreadable: the reading error; Malformed: the fault, its line in error.line
  bool parsed = false;  // the file could be read as CSV (it may still be Malformed by its width)
  bool opened = false;  // the file could be opened
};
// Reads and checks the user map at path; prints nothing.
UserMapCheck checkUserMap(const std::string& path);
// Whether reading the user map for a member job ends the command: the file opened, and then could
// not be read or parsed as CSV (one that cannot be opened fails the member job alone).
bool EndsTheCommand(const UserMapCheck& check);

// A fatal condition met while the rows run, kept for app/ to end the command with; shared by
// the run's tasks, the first one kept.
class FatalSlot {
 public:
  void Set(base::Fatal fatal);
  std::optional<base::Fatal> Get() const;

 private:
  mutable std::mutex lock_;
  std::optional<base::Fatal> fatal_;
};
// The failure line of a malformed user map: the run stops before anything is created.
std::string MalformedUserMapText(const std::string& path, const UserMapCheck& check);

struct Plan {
  Settings settings;                      // what the command was told
  source::Platform platform{};            // as configured
  std::shared_ptr<source::API> source{};  // platforms with an API only
  std::shared_ptr<target::API> pelmar{};
  std::vector<ImportProjectInstance> rows{};  // this machine's share, in project-list order
  std::shared_ptr<migration::repository::AuthBox> sourceAuth{};  // none for "local" or when not configured
  std::shared_ptr<migration::repository::AuthBox> targetAuth{};  // none when not configured
  UserMapCheck userMap{};                 // platforms with an API only
  // What the member jobs read the user map with: the checked map, or (when the check could not
  // read it) a fresh read that puts a fatal one into `fatal`.
  std::function<Result<csv::Rows>(const std::string&)> readUserMap{};
  std::shared_ptr<FatalSlot> fatal = std::make_shared<FatalSlot>();
  std::filesystem::path journal{};        // the journal this run reads with --resume and writes
  bool inheritedMembers = false;          // the member jobs carry members through groups too
  base::RefPatterns excluded{};           // import.refs.exclude: refs left out of every copy and sync
  ClientMakers makers{};
};

// Why a command has no plan (or stopped before its rows): the failure line that says why is
// printed (nothing for an unknown platform), or `fatal` holds what ends the command.
struct NotStarted {
  std::optional<base::Fatal> fatal;
};

// Loads the plan for the configured source platform: checks the configuration fields the flow
// needs, makes the clients, reads the project list and keeps this shard's rows, reads the user
// map.
std::expected<Plan, NotStarted> LoadPlan(const Settings& settings, ClientMakers makers);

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
