#pragma once
// Member migration job: a source project's members, translated through the user map, added to the
// target repository level by level.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "console/message.h"
#include "migration/record.h"
#include "migration/task.h"
#include "pelmar/pelmar.h"
#include "source/source.h"
#include "taskfile/csv.h"

namespace pelmar::migration::member {

// Reads every row of the user map at a path. Tests may put another reader here.
using UserMapReader = std::function<Result<csv::Rows>(const std::string&)>;

// The real reader: the task-file client's OutPut (a file that cannot be read or parsed comes back as
// an error, which the run turns into its fatal stop).
UserMapReader DefaultUserMapReader();

struct Gitlab2pelmar : Job {
  std::shared_ptr<source::API> SourceCli;
  std::shared_ptr<target::API> PelmarCli;
  std::string Type;
  int Level = 0;
  std::string PelmarOrgID;
  std::string UsersMap;  // path of the user map
  UserMapReader ReadUserMap = DefaultUserMapReader();
  // The source user name behind each entry of the last convertGitlabMembers2Pelmar result, and the
  // members it left out for want of a mapping.
  std::vector<std::string> ConvertedNames;
  std::vector<SkippedMember> Unmapped;
  // Where the look-ups below print; Do points it at its task's console.
  console::Console Out{};
  // Also carry the members a project has through its groups, teams or organisation (on GitLab:
  // its listing of all members, on a GitLab that lists them); off: its own members only.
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

  // The members to carry (see source::API::ListMembers); OwnCount and InheritedCount say what
  // the listing learnt.
  std::vector<source::Member> getMigrationMembers(const std::string& pid);
  Result<std::vector<target::MemberItem>> convertGitlabMembers2Pelmar(const std::vector<source::Member>& members,
                                                                      const std::string& usersDBPath);
};

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<source::API> source,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID, const std::string& userMapPath);

// The web console page listing an organisation's members.
std::string OrganizationMemberPage(const std::string& orgID);

// "50" and "40" give 40, "30" gives 30, every other text 10.
int32_t TranslateGitlabMemberAccessLevel2Pelmar(const std::string& accessLevel);
// Source user name -> target user id; a row of other than two fields rejects the whole map.
Result<std::map<std::string, std::string>> getUsersMap(const csv::Rows& rows);
// The target ids holding exactly that level, comma-separated, in list order.
std::string getMembersPKByRole(int32_t level, const std::vector<target::MemberItem>& members);

}  // namespace pelmar::migration::member
