#pragma once
// The concrete GitLab client behind gitlab::API.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gitlab/gitlab.h"
#include "http/http.h"
#include "http/retry.h"

namespace pelmar::gitlab {

// Waits before a retry; false when the token said stop first. Tests replace it so that no test
// really sleeps.
using Sleeper = http::Sleeper;

// One GET answer after the retries: the reply, or an error whose text reads
// "GET <url>: <status> <message>"; status is 0 for a transport failure.
struct RestError {
  long status = 0;
  std::string text;
};

struct RestReply {
  http::Response response;
  int next_page = 0;  // from X-Next-Page; 0 when absent, empty or not a number
};

// Decoding of reply bodies into records: null and absent members read empty, a wrong type or a body
// that is not a list of objects is the error text ("json: ..."). No I/O; the client pages through them.
template <typename T>
using Decoded = std::expected<T, std::string>;
Decoded<std::vector<ProjectItem>> DecodeProjects(const std::string& body);
Decoded<ProjectItem> DecodeProject(const std::string& body);  // one object, with description and default branch
Decoded<std::vector<MemberItem>> DecodeMembers(const std::string& body);
Decoded<std::vector<User>> DecodeUsers(const std::string& body);
Decoded<std::vector<ProtectBranch>> DecodeProtectBranches(const std::string& body);
Decoded<std::vector<Webhook>> DecodeWebhooks(const std::string& body);
Decoded<std::vector<MergeRequestItem>> DecodeMergeRequests(const std::string& body);
// The reason shown for an error reply: its "message" (else "error") member rendered, else the trimmed body.
std::string ReplyErrorMessage(const std::string& body);

class Client : public API {
 public:
  // Cached version text, empty until first asked; kept by the client that NewGitlabClient made,
  // for all of its views.
  std::string ServerVer;

  // Use NewGitlabClient; base_path must already end in "api/v4/".
  Client(std::string origin, std::string base_path, std::string token, base::StopToken stop);
  // A view for one task of `root` (or of the client `root` is a view of); use ForTask.
  Client(std::shared_ptr<Client> root, CallIO io);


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
  Err ArchiveProject(int64_t id, bool archived) override;
  Result<bool> CurrentUserIsAdmin() override;

  // The REST layer itself: GET base URL + path (already escaped) with the query (sent sorted by
  // key), retried on 429 and 5xx. Any status other than 200, 201, 202, 204, 304 is an error.
  // A redirect (a moved project) is followed once when it stays on this scheme, host and API
  // path, so the token never travels elsewhere; otherwise the error names the new location.
  std::expected<RestReply, RestError> Get(const std::string& path, const std::map<std::string, std::string>& query,
                                          const std::string& method = "GET");

  // The full base address, e.g. "https://gitlab.example.com/api/v4/" (without user information).
  std::string BaseURL() const { return origin_ + base_path_; }

  // Replaces the wait between retries, for this client and every view of it.
  void SetSleeper(Sleeper sleeper) { Home().sleeper_ = std::move(sleeper); }


 protected:
  std::shared_ptr<source::API> View(const CallIO& io) override;

 private:
  // The client that holds what all views share (the version, the sleeper): the root itself, or
  // the root of a view.
  Client& Home() { return root_ ? *root_ : *this; }

  std::shared_ptr<Client> root_;  // null for the client NewGitlabClient made
  CallIO io_;
  std::string origin_;     // scheme://host[:port], empty when the base address has no host
  std::string base_path_;  // ".../api/v4/", escaped form
  std::string token_;
  Sleeper sleeper_;
  std::mutex version_lock_;

  // One GET of a full URL with the retries on 429 and 5xx; transport failures are errors.
  Result<http::Response> Exchange(const std::string& url, const std::string& method = "GET");
};

}  // namespace pelmar::gitlab
