#pragma once
// Member migration job: GitLab project members, translated through the user map, added to the
// target repository level by level.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "gitlab/gitlab.h"
#include "console/message.h"
#include "migration/record.h"
#include "migration/task.h"
#include "pelmar/pelmar.h"
#include "taskfile/csv.h"

namespace pelmar::migration::member {

// Reads every row of the user map at a path. Tests may put another reader here.
using UserMapReader = std::function<Result<csv::Rows>(const std::string&)>;

// The real reader: the task-file client's OutPut (a file that cannot be read or parsed comes back as
// an error, which the run turns into its fatal stop).
UserMapReader DefaultUserMapReader();

struct Gitlab2pelmar : Job {
  std::shared_ptr<gitlab::API> GitlabCli;
  std::shared_ptr<target::API> PelmarCli;
  std::string Type;
  int Level = 0;
  std::string PelmarOrgID;
  std::string UsersMap;  // path of the user map
  UserMapReader ReadUserMap = DefaultUserMapReader();
  // The GitLab user name behind each entry of the last convertGitlabMembers2Pelmar result, and the
  // members it left out for want of a mapping.
  std::vector<std::string> ConvertedNames;
  std::vector<SkippedMember> Unmapped;
  // Where the look-ups below print; Do points it at its task's console.
  console::Console Out{};
  // Also carry the members a project has through its groups and the groups it is shared with
  // (GitLab's listing of all members), on a GitLab that lists them; off: its own members only.
  bool InheritedMembers = false;
  // Ask for the listing of all members even when they are not carried, to count them (the dry
  // run); a failed listing then says nothing and leaves the count unknown.
  bool CountInherited = false;
  // What the last getMigrationMembers learnt: how many own members the project has, and how many
  // users the listing of all members adds to them (unknown unless that listing was read).
  std::optional<size_t> OwnCount;
  std::optional<size_t> InheritedCount;

  Err Do(TaskContext& ctx, const std::string& from, const std::string& to) override;
  int GetLevel() const override { return Level; }
  void SetLevel(int level) override { Level = level; }

  // Project members, with the top-level group's merged in on a GitLab too old to report them, or
  // with GitLab's listing of all members merged in when InheritedMembers is set.
  std::vector<gitlab::MemberItem> getMigrationMembers(const std::string& pid);
  // Whether GitLab is newer than the version gate (it then lists inherited members itself).
  bool isGitlabSupportProjectInheritedMembers();
  std::vector<gitlab::MemberItem> tryGetProjectInheritedMembers(const std::string& fullPath);
  Result<std::vector<target::MemberItem>> convertGitlabMembers2Pelmar(const std::vector<gitlab::MemberItem>& members,
                                                                      const std::string& usersDBPath);
};

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<gitlab::API> gitlabCli,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID, const std::string& userMapPath);

// The GitLab version up to which a project's member list lacks inherited members.
inline constexpr const char* kGitlabInheritedMembersVersion = "11.4.4";

// The web console page listing an organisation's members.
std::string OrganizationMemberPage(const std::string& orgID);

// "50" and "40" give 40, "30" gives 30, every other text 10.
int32_t TranslateGitlabMemberAccessLevel2Pelmar(const std::string& accessLevel);
// The first segment of a cleaned path of two or more segments.
Result<std::string> GetTopLevelGroup(const std::string& fullPath);
// Project members plus group members; for a user in both the higher level wins.
std::vector<gitlab::MemberItem> mergeGitlabMembers(const std::vector<gitlab::MemberItem>& projectMembers,
                                                   const std::vector<gitlab::MemberItem>& groupMembers,
                                                   const console::Console& out = console::Stdout());
// Source user name -> target user id; a row of other than two fields rejects the whole map.
Result<std::map<std::string, std::string>> getUsersMap(const csv::Rows& rows);
// The target ids holding exactly that level, comma-separated, in list order.
std::string getMembersPKByRole(int32_t level, const std::vector<target::MemberItem>& members);

}  // namespace pelmar::migration::member
