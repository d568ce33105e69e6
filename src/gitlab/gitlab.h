#pragma once
// The GitLab source client: REST API v4, private-token authentication, every page walked.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "console/message.h"

namespace pelmar::gitlab {

struct ProjectItem {
  int64_t ID = 0;
  std::string PathWithNamespace;
  std::string Visibility;  // "private", "internal" or "public"
  std::string SSHURLToRepo;
  std::string HTTPURLToRepo;
  std::string Desc;
  std::string DefaultBranch;
  // From the project's statistics, which GitLab shows to Reporters and above only: unknown
  // otherwise. Bytes.
  std::optional<int64_t> RepositorySize;
  std::optional<int64_t> LFSObjectsSize;
  // The caller's highest access level on the project, its own or through a group; 0 when GitLab
  // shows none (an administrator who is no member, or an answer without permissions).
  int AccessLevel = 0;
  std::string LastActivityAt;    // ISO 8601 as GitLab writes it; empty when absent
  std::optional<bool> Archived;  // unknown when absent; GitLab's null means false
};

struct MemberItem {
  std::string UserID;       // never filled
  std::string AccessLevel;  // GitLab's level in decimal: 10, 20, 30, 40, 50
  std::string Username;
};

struct User {
  int64_t ID = 0;
  std::string Username;
};

struct ProtectBranch {
  std::string Name;
  std::vector<int> AllowMerge;  // access levels of the merge entries, in GitLab's order
  std::vector<int> AllowPush;   // access levels of the push entries
};

struct Webhook {
  std::string URL;
  std::string SecretToken;  // always empty: GitLab does not return it
  bool PushEvents = false;
  bool TagPushEvents = false;
  bool NoteEvents = false;
  bool MergeRequestEvents = false;
  std::string Description;
};

struct MergeRequestItem {
  int64_t ID = 0;
  std::string Title;
  std::string FromBranch;
  std::string ToBranch;
  std::string Description;
  std::string State;
};

// What a task's calls print to and obey.
struct CallIO {
  console::Console out{};
  base::StopToken stop;
};

// What the jobs and the generator need of GitLab; projects and groups are named by full path.
class API : public std::enable_shared_from_this<API> {
 public:
  virtual ~API() = default;
  virtual Result<std::vector<User>> GetAllUsers() = 0;
  virtual Result<ProjectItem> GetProjectByPath(const std::string& magicPID) = 0;
  virtual Result<std::vector<ProtectBranch>> GetProjectProtectBranches(const std::string& magicPID) = 0;
  virtual std::string GetVersion() = 0;  // cached; "+unknown" when it cannot be read
  virtual Result<std::vector<ProjectItem>> ListAllProjects(bool memberShip) = 0;
  virtual Result<std::vector<MemberItem>> ListGroupMembers(const std::string& gid) = 0;
  virtual Result<std::vector<MergeRequestItem>> ListMergeRequests(const std::string& pid, const std::string& state) = 0;
  virtual Result<std::vector<MemberItem>> ListProjectAllMembers(const std::string& pid) = 0;
  virtual Result<std::vector<MemberItem>> ListProjectMembers(const std::string& pid) = 0;
  virtual Result<std::vector<Webhook>> ListProjectWebhooks(const std::string& pid) = 0;
  // Archives the project (read-only, pushes refused) or lifts that again; GitLab allows it to the
  // project's owners and to administrators only.
  virtual Err ArchiveProject(int64_t /*id*/, bool /*archived*/) { return Error("archiving is not supported here"); }
  // Whether the token's user administers the instance.
  virtual Result<bool> CurrentUserIsAdmin() { return Fail("not supported here"); }

  // A view of this client for one task: its warning lines go to io.out, and its requests and the
  // waits between its retries obey io.stop. The connections and the cached version stay shared.
  // Test doubles that do not override it get themselves back.
  virtual std::shared_ptr<API> ForTask(const CallIO& /*io*/) { return shared_from_this(); }
};

class Client;

// Builds the client for baseURL (normalised to .../api/v4/) and token. An unparsable URL gives
// the error "Failed to create client: %v", which ends the command (its callers hand it up as fatal).
Result<std::shared_ptr<Client>> NewGitlabClient(const std::string& baseURL, const std::string& token,
                                                base::StopToken stop);

}  // namespace pelmar::gitlab
