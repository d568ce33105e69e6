#pragma once
// The concrete GitLab client behind gitlab::API.

#include "gitlab/gitlab.h"

namespace pelmar::gitlab {

class Client : public API {
 public:
  std::string ServerVer;  // cached version text, empty until first asked

  Result<std::vector<User>> GetAllUsers() override;
  Result<ProjectItem> GetProjectByPath(const std::string& magicPID) override;
  Result<std::vector<ProtectBranch>> GetProjectProtectBranches(const std::string& magicPID) override;
  std::string GetVersion() override;
  Result<std::vector<ProjectItem>> ListAllProjects(bool memberShip) override;
  Result<std::vector<MemberItem>> ListGroupMembers(const std::string& gid) override;
  Result<std::vector<MergeRequestItem>> ListMergeRequests(const std::string& pid, const std::string& state) override;
  Result<std::vector<MemberItem>> ListProjectAllMembers(const std::string& pid) override;
  Result<std::vector<MemberItem>> ListProjectMembers(const std::string& pid) override;
  Result<std::vector<Webhook>> ListProjectWebhooks(const std::string& pid) override;
};

}  // namespace pelmar::gitlab
