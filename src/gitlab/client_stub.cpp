/*
 * Answers the client's listing and lookup calls with one fixed error, without sending a request.
 * The source interface in gitlab.h forwards to these calls, so ListProjects, ListUsers,
 * GetProject, ListWebhooks and ListBranchRules hand that same error on to their callers.
 */
#include "gitlab/client.h"

// Replaced by the GitLab client.
namespace pelmar::gitlab {

Result<std::vector<User>> Client::GetAllUsers() { return Fail("not built yet"); }
Result<ProjectItem> Client::GetProjectByPath(const std::string&) { return Fail("not built yet"); }
Result<std::vector<ProtectBranch>> Client::GetProjectProtectBranches(const std::string&) { return Fail("not built yet"); }
// A plain string has no room for an error, so this returns the text the interface reserves for an
// unreadable version; ServerVer stays untouched.
std::string Client::GetVersion() { return "+unknown"; }
Result<std::vector<ProjectItem>> Client::ListAllProjects(bool) { return Fail("not built yet"); }
Result<std::vector<MemberItem>> Client::ListGroupMembers(const std::string&) { return Fail("not built yet"); }
Result<std::vector<MergeRequestItem>> Client::ListMergeRequests(const std::string&, const std::string&) { return Fail("not built yet"); }
Result<std::vector<MemberItem>> Client::ListProjectAllMembers(const std::string&) { return Fail("not built yet"); }
Result<std::vector<MemberItem>> Client::ListProjectMembers(const std::string&) { return Fail("not built yet"); }
Result<std::vector<Webhook>> Client::ListProjectWebhooks(const std::string&) { return Fail("not built yet"); }
std::shared_ptr<Client> NewGitlabClient(const std::string&, const std::string&) { return std::make_shared<Client>(); }

}  // namespace pelmar::gitlab
