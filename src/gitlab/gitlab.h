#pragma once
// The GitLab source client: REST API v4, private-token authentication, every page walked.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "console/message.h"
#include "source/source.h"

namespace pelmar::gitlab {

// The records a GitLab answer is read into are the source records: GitLab's terms are theirs.
using ProjectItem = source::Project;
using MemberItem = source::Member;
using User = source::User;
using ProtectBranch = source::BranchRule;
using Webhook = source::Webhook;

struct MergeRequestItem {
  int64_t ID = 0;
  std::string Title;
  std::string FromBranch;
  std::string ToBranch;
  std::string Description;
  std::string State;
};

using CallIO = source::CallIO;

// What the jobs and the generator need of GitLab; projects and groups are named by full path.
// The source interface is built on these calls here, once, so that a test double of them is a
// whole source.
class API : public source::API {
 public:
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

  // A view of this client for one task (see source::API::ForTask), as a GitLab client.
  std::shared_ptr<API> ForTask(const CallIO& io) { return std::static_pointer_cast<API>(View(io)); }

  // The source interface, on the calls above.
  source::Platform GetPlatform() const override { return source::Platform::kGitlab; }
  Result<std::vector<source::Project>> ListProjects(bool asMember) override { return ListAllProjects(asMember); }
  Result<std::vector<source::User>> ListUsers(bool /*asMember*/) override { return GetAllUsers(); }
  Result<source::Project> GetProject(const std::string& path) override { return GetProjectByPath(path); }
  // The project's members; on a GitLab too old to list inherited members, its top-level group's are
  // merged in; with query.inherited, GitLab's listing of all members is.
  source::Members ListMembers(const std::string& path, const source::MemberQuery& query,
                              const console::Console& out) override;
  Result<std::vector<source::Webhook>> ListWebhooks(const std::string& path) override {
    return ListProjectWebhooks(path);
  }
  Result<std::vector<source::BranchRule>> ListBranchRules(const std::string& path) override {
    return GetProjectProtectBranches(path);
  }
  Err Freeze(const source::Project& project, bool frozen) override { return ArchiveProject(project.ID, frozen); }
  // The project's owners and the instance's administrators; whether the token's user is one is
  // asked once for all projects.
  Result<bool> MayFreeze(const source::Project& project) override;

 private:
  std::mutex admin_lock_;
  std::optional<bool> admin_;
};

// The GitLab version up to which a project's member list lacks inherited members.
inline constexpr const char* kGitlabInheritedMembersVersion = "11.4.4";

// Whether GitLab is newer than that version gate (it then lists inherited members itself); a
// version it cannot read says so on `out`.
bool SupportsInheritedMembers(API& client, const console::Console& out);
// The first segment of a cleaned path of two or more segments.
Result<std::string> GetTopLevelGroup(const std::string& fullPath);
// Project members plus group members; for a user in both the higher level wins.
std::vector<MemberItem> mergeGitlabMembers(const std::vector<MemberItem>& projectMembers,
                                           const std::vector<MemberItem>& groupMembers,
                                           const console::Console& out = console::Stdout());

class Client;

// Builds the client for baseURL (normalised to .../api/v4/) and token. An unparsable URL gives
// the error "Failed to create client: %v", which ends the command (its callers hand it up as fatal).
Result<std::shared_ptr<Client>> NewGitlabClient(const std::string& baseURL, const std::string& token,
                                                base::StopToken stop);

}  // namespace pelmar::gitlab
