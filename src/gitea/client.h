#pragma once
// The Gitea (and Forgejo, which speaks the same API) source client: REST API v1 under
// https://HOST/api/v1, "Authorization: token <token>", lists read by page and limit.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "http/http.h"
#include "http/retry.h"
#include "source/source.h"

namespace pelmar::gitea {

// Waits before a retry; false when the token said stop first. Tests replace it so that no test
// really sleeps.
using Sleeper = http::Sleeper;

// A team of the organisation that owns a repository, and the level its members reach the code at
// (10, 30 or 40 as Member.AccessLevel counts; 0 when the team has no access to the code).
struct Team {
  int64_t ID = 0;
  std::string Name;
  int Level = 0;
};

// Decoding of answer bodies into records: null and absent members read empty, a wrong type or a
// body of the wrong shape is the error text ("json: ..."). No I/O: the client pages through them.
template <typename T>
using Decoded = std::expected<T, std::string>;
// A list of repositories (/user/repos, /orgs/{org}/repos).
Decoded<std::vector<source::Project>> DecodeRepos(const std::string& body);
// The answer of /repos/search: {"ok": true, "data": [repositories]}.
Decoded<std::vector<source::Project>> DecodeRepoSearch(const std::string& body);
// One repository (/repos/{owner}/{repo}): every field of source::Project it has.
Decoded<source::Project> DecodeRepo(const std::string& body);
// A list of users (collaborators, organisation and team members), and one user (/users/{name}).
Decoded<std::vector<source::User>> DecodeUsers(const std::string& body);
Decoded<source::User> DecodeUser(const std::string& body);
// A collaborator's permission (/repos/{o}/{r}/collaborators/{user}/permission) as a member level:
// "10", "30" or "40"; empty for "none" (no access).
Decoded<std::string> DecodePermission(const std::string& body);
// The teams with access to a repository (/repos/{o}/{r}/teams).
Decoded<std::vector<Team>> DecodeTeams(const std::string& body);
Decoded<std::vector<source::Webhook>> DecodeHooks(const std::string& body);
Decoded<std::vector<source::BranchRule>> DecodeBranchProtections(const std::string& body);
// The reason shown for an error answer: its "message" member, else the first line of a plain
// text; nothing for an HTML page.
std::string ReplyErrorMessage(const std::string& body);

// One member level from Gitea's permission word ("read", "write", "admin", "owner"): "10", "30",
// "40"; empty for "none"; nullopt for a word Gitea does not use.
std::optional<std::string> MemberLevel(const std::string& permission);

class Client : public source::API {
 public:
  using Query = std::map<std::string, std::string>;

  // Use NewClient. origin is "scheme://host[:port]", prefix the API's path ("/api/v1", or
  // "/sub/api/v1" for an instance below a path).
  Client(std::string origin, std::string prefix, std::string token, base::StopToken stop);
  // A view for one task of `root` (or of the client `root` is a view of); use ForTask.
  Client(std::shared_ptr<Client> root, source::CallIO io);

  source::Platform GetPlatform() const override { return source::Platform::kGitea; }

  Result<std::vector<source::Project>> ListProjects(bool asMember) override;
  Result<std::vector<source::User>> ListUsers(bool asMember) override;
  Result<source::Project> GetProject(const std::string& path) override;
  source::Members ListMembers(const std::string& path, const source::MemberQuery& query,
                              const console::Console& out) override;
  Result<std::vector<source::Webhook>> ListWebhooks(const std::string& path) override;
  Result<std::vector<source::BranchRule>> ListBranchRules(const std::string& path) override;
  Err Freeze(const source::Project& project, bool frozen) override;
  Result<bool> MayFreeze(const source::Project& project) override;
  Err MissingRights(const source::Project& project) override;

  // The REST layer: `method` on the API address + path (already escaped, no leading "/") with the
  // query, retried on 429 and 5xx. Any status outside 2xx is an error whose text reads
  // "<METHOD> <address>: <status> <message>" and whose status is set. A GET that is redirected (a
  // renamed or transferred repository) follows the redirect once when it stays on this scheme,
  // host and API path, so the token never travels elsewhere.
  Result<http::Response> Call(const std::string& method, const std::string& path, const Query& query = {},
                              const std::string& body = "");

  // The API's address, e.g. "https://gitea.example.com/api/v1".
  std::string BaseURL() const { return origin_ + prefix_; }

  // Replaces the wait between retries, for this client and every view of it.
  void SetSleeper(Sleeper sleeper) { Home().sleeper_ = std::move(sleeper); }

 protected:
  std::shared_ptr<source::API> View(const source::CallIO& io) override;

 private:
  Client& Home() { return root_ ? *root_ : *this; }

  // Every page of a list: page=1, 2, ... with limit=50, until the count X-Total-Count gives is
  // reached, the Link header names no next page, or a page comes back empty or shorter than the
  // first one, or the same answer as the page before (a list the server does not page).
  template <typename T, typename Decode>
  Result<std::vector<T>> Walk(const std::string& path, Query query, Decode decode);

  // The direct collaborators with their levels, and the team members with theirs.
  Result<std::vector<source::Member>> Collaborators(const std::string& repo);
  Result<std::vector<source::Member>> TeamMembers(const std::string& repo);

  Result<http::Response> Exchange(const std::string& method, const std::string& url, const std::string& body);

  std::shared_ptr<Client> root_;  // null for the client NewClient made
  source::CallIO io_;
  std::string origin_;
  std::string prefix_;
  std::string token_;
  Sleeper sleeper_;
};

// Builds the client for apiEndpoint: "https://HOST" (or below a path), with or without the
// trailing "/api/v1" and slash. An address that is no http(s) address with a host is an error.
Result<std::shared_ptr<Client>> NewClient(const std::string& apiEndpoint, const std::string& token,
                                          base::StopToken stop);

}  // namespace pelmar::gitea
