#pragma once
// What a source platform with an API offers an import, whichever platform it is: its projects and
// users for the task files, a project's facts, its members, webhooks and branch rules, and the
// freeze of the cutover. One folder per platform implements it (gitlab/, github/, gitea/); the jobs,
// the dry run, the order, the sync and the freeze see only this.
//
// The records speak GitLab's terms, the lingua franca every platform is mapped into at its edge:
// visibility "private", "internal" or "public"; access levels 10 (read) 20 30 (write) 40
// (maintain) 50 (owner). The jobs translate those into the target's, once, for every platform.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "console/message.h"

namespace pelmar::source {

// import.source.platform, read once.
enum class Platform { kGitlab, kGithub, kGitea, kCommon, kLocal };

// The platform a configuration names, compared exactly ("GitLab" is no platform); none otherwise.
std::optional<Platform> ParsePlatform(std::string_view name);
// The configuration's word for it: "gitlab", "github", "gitea", "common", "local".
std::string_view PlatformWord(Platform platform);
// Whether the platform has an API behind this interface (GitLab, GitHub, Gitea), as opposed to a
// plain git host or a local repository.
bool HasAPI(Platform platform);

// How console lines name a platform. GitLab's lines were written with three spellings, which
// stay as they are; the other platforms spell their name the same way in all three.
struct Names {
  std::string_view proper;  // "GitLab"
  std::string_view plain;   // "Gitlab"
  std::string_view lower;   // "gitlab"
};
Names NamesOf(Platform platform);

struct Project {
  int64_t ID = 0;
  std::string PathWithNamespace;
  std::string Visibility;  // "private", "internal" or "public"
  std::string SSHURLToRepo;
  std::string HTTPURLToRepo;
  std::string Desc;
  std::string DefaultBranch;
  // The repository's size as the platform counts it; unknown when it does not show it (GitLab
  // shows its statistics to Reporters and above only). Bytes.
  std::optional<int64_t> RepositorySize;
  std::optional<int64_t> LFSObjectsSize;
  // The caller's highest access level on the project, its own or through a group or team; 0 when
  // the platform shows none (an administrator who is no member, or an answer without permissions).
  int AccessLevel = 0;
  std::string LastActivityAt;    // ISO 8601 as the platform writes it; empty when absent
  std::optional<bool> Archived;  // unknown when absent
};

struct Member {
  std::string UserID;       // never filled
  std::string AccessLevel;  // the level in decimal: 10, 20, 30, 40, 50
  std::string Username;
};

struct User {
  int64_t ID = 0;
  std::string Username;
};

// A protected branch (or a pattern of them): who may merge into it and who may push to it.
struct BranchRule {
  std::string Name;
  std::vector<int> AllowMerge;  // access levels allowed to merge, in the platform's order
  std::vector<int> AllowPush;   // access levels allowed to push
  // The parts of the source's rule the levels cannot say (a named user or team, a number of
  // approvals, nobody at all), each in a few words; the levels above are then the nearest stricter
  // ones, never more permissive than the source.
  std::vector<std::string> Narrowed{};
};

struct Webhook {
  std::string URL;
  std::string SecretToken;  // always empty: no platform returns it
  bool PushEvents = false;
  bool TagPushEvents = false;
  bool NoteEvents = false;
  bool MergeRequestEvents = false;
  std::string Description;
  // The source's events that have no counterpart at the target, in the source's words.
  std::vector<std::string> Unmapped{};
  // The platform hides whether the hook had a secret, or shows that it had one: either way it
  // cannot be carried, and the row says so once. GitLab's hooks leave it unset.
  bool SecretUnreadable = false;
};

// What a listing of a project's members is asked for.
struct MemberQuery {
  bool inherited = false;        // carry the members who have access through groups, teams, the organisation
  bool count_inherited = false;  // list those even when not carried, to count them (the dry run)
};

// A project's members, with what the listing learnt on the way.
struct Members {
  std::vector<Member> members;       // those to carry, each user once at the highest level found
  std::optional<size_t> own;         // how many the project has itself
  std::optional<size_t> inherited;   // how many more have access through groups or teams, when listed
  Err error;                         // the listing of the project's own members failed
};

// What a task's calls print to and obey.
struct CallIO {
  console::Console out{};
  base::StopToken stop;
};

// What a platform that shows webhooks and branch rules to repository admins only says when the
// token is no admin of the project (AccessLevel below 50): the missing permission, named; none
// otherwise.
Err MissingAdminRights(Platform platform, const Project& project);

class API : public std::enable_shared_from_this<API> {
 public:
  virtual ~API() = default;

  virtual Platform GetPlatform() const = 0;

  // Every project the token can read, or only those its user is a member of, over every page.
  virtual Result<std::vector<Project>> ListProjects(bool asMember) = 0;
  // The users a user map is made from: on GitLab every active user; elsewhere the users who can
  // reach the projects ListProjects(asMember) lists (their collaborators, and the members of the
  // organisations that own them), each once.
  virtual Result<std::vector<User>> ListUsers(bool asMember) = 0;
  // A project by its full path, following a move or rename to where it is now.
  virtual Result<Project> GetProject(const std::string& path) = 0;
  // The project's members; failure lines go to `out`. A failed listing of inherited members costs
  // those only.
  virtual Members ListMembers(const std::string& path, const MemberQuery& query, const console::Console& out) = 0;
  virtual Result<std::vector<Webhook>> ListWebhooks(const std::string& path) = 0;
  virtual Result<std::vector<BranchRule>> ListBranchRules(const std::string& path) = 0;
  // Archives the project (read-only, pushes refused) or lifts that again.
  virtual Err Freeze(const Project& project, bool frozen) = 0;
  // Whether the token may archive the project.
  virtual Result<bool> MayFreeze(const Project& project) = 0;
  // What the token lacks to read what a run carries of this project (members, webhooks, branch
  // rules), named as the platform names the permission; none when it has it or the platform does
  // not say. Asked before the target repository is made, so that a row that cannot be carried
  // whole leaves nothing behind.
  virtual Err MissingRights(const Project& /*project*/) { return std::nullopt; }

  // A view of this client for one task: its warning lines go to io.out, and its requests and the
  // waits between its retries obey io.stop. A platform's own interface hides this with one that
  // hands back its own type; both come from View.
  std::shared_ptr<API> ForTask(const CallIO& io) { return View(io); }

 protected:
  // The view ForTask hands out. Test doubles that do not override it get themselves back.
  virtual std::shared_ptr<API> View(const CallIO& /*io*/) { return shared_from_this(); }
};

}  // namespace pelmar::source
