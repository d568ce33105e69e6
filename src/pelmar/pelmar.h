#pragma once
// The target client: the only component that talks to Pelmar's management API.
// Namespace `target` (the unit is the target platform client; `pelmar::pelmar` would read badly).

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "console/message.h"
#include "http/retry.h"

namespace pelmar::target {

struct Organization {
  int64_t NamespaceID = 0;
  std::string Path{};
};

struct ProjectItem {
  int64_t ID = 0;
  std::string PathWithNamespace{};
  int32_t Visibility = 0;
  std::string SSHURLToRepo{};
  std::string HTTPURLToRepo{};
  std::string Desc{};
  std::string OrgID{};
  std::string LocalImportURL{};
  std::string Description{};
  std::string Name{};
  int64_t NamespaceID = 0;
  std::string Path{};
  bool CreateParentPath = false;
  std::optional<std::string> DefaultBranch{};  // as GetProject read it; absent when not reported
};

struct MemberItem {
  int32_t AccessLevel = 0;
  std::string VostraPK{};  // target user id
};

struct Webhook {
  std::string URL{};
  std::string SecretToken{};  // never sent
  bool PushEvents = false;
  bool TagPushEvents = false;
  bool NoteEvents = false;
  bool MergeRequestEvents = false;
  std::string Description{};
  std::string OrganizationID{};
};

struct MergeRequest {
  std::string Title{};
  std::string Description{};
  std::string SourceBranch{};
  std::string TargetBranch{};
  int32_t TargetProjectID = 0;
  bool LazyInit = false;
};

struct ProtectBranchRequest {
  std::string Branch{};
  std::vector<int> AllowMerge{};  // an empty list goes on the wire as null
  std::vector<int> AllowPush{};
};

// What a task's calls print to and obey.
struct CallIO {
  console::Console out{};
  base::StopToken stop;
  bool quiet = false;  // no failure lines of the client's own (read-only checks that report in their own form)
};

// Repository ids are the decimal text of ProjectItem::ID; organisation ids are the configured text.
class API : public std::enable_shared_from_this<API> {
 public:
  virtual ~API() = default;
  virtual Err AddProjectProtectBranch(const std::string& pid, const std::string& orgID,
                                      const ProtectBranchRequest& request) = 0;
  virtual Result<ProjectItem> CreateProject(const std::string& pid, const std::string& desc, const std::string& orgID,
                                            const std::string& importURL, int32_t visibilityLevel,
                                            int64_t namespaceID) = 0;
  virtual Err CreateProjectHooks(const std::string& pid, const Webhook& webhook) = 0;
  virtual Err CreateProjectMember(const std::string& pid, const std::string& orgID, const std::string& memberIDs,
                                  int32_t accessLevel) = 0;
  virtual Err CreateProjectMergeRequest(const std::string& pid, const std::string& orgID,
                                        const MergeRequest& request) = 0;
  virtual Result<Organization> GetOrganization(const std::string& orgID) = 0;
  virtual Result<ProjectItem> GetProject(const std::string& pid, const std::string& orgID) = 0;
  virtual Err RemoveProject(const std::string& pid, const std::string& orgID) = 0;
  virtual Err UpdateProject(const std::string& pid, const std::string& orgID, const std::string& defaultBranch) = 0;

  // CreateProject, also telling whether a failure came without any answer from the service
  // (transport failure, time-out, closed connection): the repository may then exist after all.
  struct Creation {
    Result<ProjectItem> project;
    bool answer_lost = false;
  };
  virtual Creation CreateProjectChecked(const std::string& pid, const std::string& desc, const std::string& orgID,
                                        const std::string& importURL, int32_t visibilityLevel, int64_t namespaceID) {
    return {CreateProject(pid, desc, orgID, importURL, visibilityLevel, namespaceID), false};
  }
  // GetProject without failure lines, for a look-up whose failure the caller does not report.
  virtual Result<ProjectItem> FindProject(const std::string& pid, const std::string& orgID) {
    return GetProject(pid, orgID);
  }

  // A view of this client for one task: its failure lines go to io.out (none when io.quiet), its
  // requests and the waits between retries obey io.stop, and (with TargetLimits::remember) it
  // remembers the repositories it looked up until a change makes the next look-up ask again. A
  // view made from a view serves the same task (its rollback, its silent checks) and shares that
  // memory; a view made from the client starts with none. The connections and the organisation
  // cache stay shared. Test doubles that do not override it get themselves back.
  virtual std::shared_ptr<API> ForTask(const CallIO& /*io*/) { return shared_from_this(); }
};

// How long a target API call may take, and how read-only calls and removals are retried.
// Creating and changing calls are always sent once.
struct TargetLimits {
  std::chrono::seconds connect_timeout{15};  // to open the connection
  std::chrono::seconds stall_timeout{60};    // no byte moving for this long ends the attempt
  http::RetryPolicy retry{};
  // For an import run: the organisation is asked for once (it does not change during a run), and
  // a task's view (API::ForTask) hands a repository looked up once to the task's later look-ups
  // until a change to it (default branch, removal) makes the next one ask again.
  bool remember = false;
};

// Decodes the flag at a path of member names in an answer body (letter case ignored; absent or null
// members read false); a body that is not JSON or a member of a wrong type is an error. No I/O.
Result<bool> DecodeFlag(const std::string& body, std::initializer_list<const char*> path);

// Builds the client from the target's access key, secret key and OpenAPI endpoint (host[:port]).
// An empty endpoint is the "ParameterMissing" error; nothing is printed. Default limits.
Result<std::shared_ptr<API>> NewPelmar(const std::string& accessKey, const std::string& secretKey,
                                       const std::string& endpoint, base::StopToken stop);
// The same with the given limits.
Result<std::shared_ptr<API>> NewPelmarWithLimits(const std::string& accessKey, const std::string& secretKey,
                                                 const std::string& endpoint, const TargetLimits& limits,
                                                 base::StopToken stop);

}  // namespace pelmar::target
