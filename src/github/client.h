#pragma once
// The GitHub source client (github.com and Enterprise Server, REST API 2022-11-28) behind
// source::API: bearer-token authentication, pages followed by their Link header, moved
// repositories followed by their Location, and the rate limit waited out, the wait shared by every
// task of the run.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "http/http.h"
#include "http/retry.h"
#include "source/source.h"

namespace pelmar::github {

// A repository as a listing shows it: the project, and whose it is.
struct Repo {
  source::Project project;
  std::string owner;          // login of the user or organisation
  int64_t owner_id = 0;
  bool organization = false;  // the owner is an organisation (else a user)
};

// A user who can reach a repository, at the level its role gives (GitLab's scale).
struct Collaborator {
  int64_t id = 0;
  std::string login;
  int level = 0;
};

// Decoding of answer bodies, pure functions (no I/O): a body that is not JSON, or not the list or
// object expected, or whose members have the wrong type, is the error text ("json: ..."); absent
// and null members read empty.
template <typename T>
using Decoded = std::expected<T, std::string>;
Decoded<Repo> DecodeRepo(const std::string& body);                   // GET /repos/{owner}/{repo}
Decoded<std::vector<Repo>> DecodeRepos(const std::string& body);     // GET /user/repos
Decoded<std::vector<Collaborator>> DecodeCollaborators(const std::string& body);  // .../collaborators
Decoded<std::vector<source::User>> DecodeUsers(const std::string& body);          // /orgs/{org}/members
Decoded<std::vector<source::Webhook>> DecodeWebhooks(const std::string& body);    // .../hooks
Decoded<std::vector<std::string>> DecodeBranchNames(const std::string& body);     // .../branches
// .../branches/{branch}/protection, as the levels that may merge and push (see client.cpp).
Decoded<source::BranchRule> DecodeProtection(const std::string& branch, const std::string& body);
// What an error answer says: its "message", else the first line of a plain text; nothing for an
// HTML page.
std::string ReplyErrorMessage(const std::string& body);

// GitLab's level (decimal) for a collaborator's role_name, or, for a role GitHub does not name
// (a custom role), for its permissions: read and triage 10, write 30, maintain and admin 40.
int RoleLevel(const std::string& role_name, bool admin, bool maintain, bool push);

class Client : public source::API {
 public:
  // Use NewClient. origin: "scheme://host[:port]"; prefix: "" (api.github.com) or "/api/v3".
  Client(std::string origin, std::string prefix, std::string token, base::StopToken stop);
  // A view for one task of `root` (or of the client `root` is a view of); use ForTask.
  Client(std::shared_ptr<Client> root, source::CallIO io);

  source::Platform GetPlatform() const override { return source::Platform::kGithub; }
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

  // The repositories ListProjects(asMember) reads, with their owners.
  Result<std::vector<Repo>> ListRepos(bool asMember);

  // One request to the API: `path_and_query` below the base address (already escaped). A move
  // (301, 302, 307, 308 with a Location) is followed once when it stays on this scheme, host and
  // API prefix, so the token never travels elsewhere. Any status but 2xx is an error whose text
  // reads "<METHOD> <url>: <status> <message>" and whose `status` is the answer's.
  Result<http::Response> Call(const std::string& method, const std::string& path_and_query,
                              const std::string& body = "");

  // Every page of a listing, following rel="next" while it stays under this API.
  template <typename T>
  Result<std::vector<T>> Walk(const std::string& path_and_query, Decoded<std::vector<T>> (*decode)(const std::string&));

  // "https://api.github.com" or "https://host/api/v3", without a trailing slash.
  std::string BaseURL() const { return origin_ + prefix_; }

  // Replaces the waits (retries and rate-limit pauses), for this client and every view of it.
  void SetSleeper(http::Sleeper sleeper) { Home().sleeper_ = std::move(sleeper); }

 protected:
  std::shared_ptr<source::API> View(const source::CallIO& io) override;

 private:
  Client& Home() { return root_ ? *root_ : *this; }

  // One exchange of a full URL: the shared pause kept before each send, a rate-limited answer
  // waited out and sent again, 5xx and transport failures retried by the policy.
  Result<http::Response> Exchange(const std::string& method, const std::string& url, const std::string& body);
  // Learns from an answer when the budget runs out or a retry is asked for; true when the answer
  // is such a refusal (and the request should go again after the pause).
  bool NoteRateLimit(const http::Response& response);
  // The address `location` (absolute, or a path) when it is one of this API's; none otherwise.
  std::optional<std::string> OwnAddress(const std::string& location) const;
  // The collaborators of a repository with this affiliation ("direct", "all"), over every page.
  Result<std::vector<Collaborator>> Collaborators(const std::string& path, const std::string& affiliation);

  std::shared_ptr<Client> root_;  // null for the client NewClient made
  source::CallIO io_;
  std::string origin_;
  std::string prefix_;
  std::string token_;
  std::string pause_key_;  // the group whose pauses this token's requests keep
  http::Sleeper sleeper_;
};

// The client for apiEndpoint ("https://api.github.com", "https://HOST/api/v3", a trailing slash
// allowed). An endpoint that is no http(s) address with a host is an error.
Result<std::shared_ptr<Client>> NewClient(const std::string& apiEndpoint, const std::string& token,
                                          base::StopToken stop);

}  // namespace pelmar::github
