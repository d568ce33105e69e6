#include "gitea/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/json_depth.h"
#include "base/text.h"
#include "base/url.h"
#include "console/message.h"
#include "http/proxy.h"

namespace pelmar::gitea {

namespace {

using json = nlohmann::json;
using Query = Client::Query;

// Gitea's default MAX_RESPONSE_ITEMS; an instance set lower cuts pages shorter, which the walk
// allows for.
constexpr int kLimit = 50;

// Gitea limits nothing itself; a proxy in front of it may answer 429 with Retry-After. Six
// attempts; no retry after a transport failure (but the one free resend of a request whose
// kept-alive connection closed unanswered). A 5xx waits 0.5-1 s doubling up to 8 s (at least
// what a 503 announces); a 429 waits what it announces, held within 100 ms and ten minutes, else
// 1 s doubling up to 16 s. Every wait ends at once when the task's token says stop.
http::RetryPolicy Retries() {
  using namespace std::chrono_literals;
  http::RetryPolicy policy;
  policy.max_attempts = 6;
  policy.retry_transport_failures = false;
  policy.resend_unanswered = true;
  policy.server_error = http::Backoff{.low = 500ms, .high = 1000ms, .cap = 8s};
  policy.rate_limited = http::Backoff{.low = 1s, .high = 1s, .cap = 16s};
  policy.announced_replaces = true;
  policy.min_announced = 100ms;
  policy.max_retry_after = 10min;
  return policy;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Percent-encodes text as one path segment or query value: only unreserved characters stay.
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "repos/<owner>/<name>", escaped, for a repository's "owner/name".
Result<std::string> RepoPath(const std::string& path) {
  auto slash = path.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size() ||
      path.find('/', slash + 1) != std::string::npos) {
    return Fail(base::Sprintf("仓库路径 %s 不是 owner/name 的形式", base::Quote(path)));
  }
  return "repos/" + Escape(path.substr(0, slash)) + "/" + Escape(path.substr(slash + 1));
}

// A server's text on one console line: line breaks and tabs become spaces, other control
// characters (terminal escapes among them) are dropped; at most 200 characters (whole UTF-8
// sequences).
std::string OneLine(std::string_view text) {
  constexpr size_t kMaxChars = 200;
  std::string out;
  size_t chars = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) {
      if (chars == kMaxChars) break;
      ++chars;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (c >= 0x20 && c != 0x7f) {
      out += ch;
    }
  }
  return base::TrimSpace(out);
}

std::string ErrorMessage(const std::string& body, bool html) {
  json doc = base::JsonDeeperThan(body) ? json(nullptr) : json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto it = doc.find("message");
    if (it != doc.end() && it->is_string()) return OneLine(it->get<std::string>());
    if (it != doc.end() && !it->is_null()) return OneLine(it->dump());
  }
  std::string trimmed = base::TrimSpace(body);
  // A proxy's error page is no message for a console line.
  if (html || trimmed.starts_with("<")) return "";
  return OneLine(trimmed.substr(0, trimmed.find('\n')));
}

// An operation's failure: "Gitea:<op> [<object> ]调用失败，错误原因：<cause's text>", keeping the
// status a service refused with and whether a stop request ended it, for the callers to decide on.
std::unexpected<Error> Failed(const std::string& op, const std::string& object, const Error& cause) {
  std::string what = object.empty() ? op : op + " " + object;
  Error error(base::Sprintf("Gitea:%s 调用失败，错误原因：%s", what, cause.text()));
  error.status = cause.status;
  error.cause = cause.cause;
  return std::unexpected(std::move(error));
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether an RFC 8288 Link header has an entry with rel "next" (among the rel's words).
bool LinksNext(std::string_view header) {
  size_t at = 0;
  while ((at = header.find('<', at)) != std::string_view::npos) {
    size_t close = header.find('>', at);
    if (close == std::string_view::npos) return false;
    size_t end = header.find('<', close);  // the next entry's start bounds this one's parameters
    std::string params = Lower(std::string(header.substr(close + 1, end == std::string_view::npos ? end : end - close - 1)));
    for (size_t rel = params.find("rel="); rel != std::string::npos; rel = params.find("rel=", rel + 4)) {
      std::string value = params.substr(rel + 4);
      value = value.substr(0, value.find(';'));
      if (value.starts_with("\"")) value = value.substr(1, value.find('"', 1) - 1);
      for (const auto& word : base::Split(base::TrimSpace(value), ' ')) {
        if (base::TrimSpace(word) == "next") return true;
      }
    }
    at = close;
  }
  return false;
}

}  // namespace

std::string ReplyErrorMessage(const std::string& body) { return ErrorMessage(body, false); }

Client::Client(std::string origin, std::string prefix, std::string token, base::StopToken stop)
    : io_{.stop = stop}, origin_(std::move(origin)), prefix_(std::move(prefix)), token_(std::move(token)) {
  sleeper_ = [](std::chrono::milliseconds wait, const base::StopToken& token) { return token.SleepFor(wait); };
}

Client::Client(std::shared_ptr<Client> root, source::CallIO io)
    : root_(root->root_ ? root->root_ : std::move(root)),
      io_(std::move(io)),
      origin_(root_->origin_),
      prefix_(root_->prefix_),
      token_(root_->token_) {}

std::shared_ptr<source::API> Client::View(const source::CallIO& io) {
  return std::make_shared<Client>(std::static_pointer_cast<Client>(shared_from_this()), io);
}

Result<http::Response> Client::Exchange(const std::string& method, const std::string& url, const std::string& body) {
  static const http::RetryPolicy policy = Retries();
  return http::WithRetries(policy, io_.stop, Home().sleeper_, [&](http::AttemptResult& seen) {
    http::Request request{.stop = io_.stop};
    request.method = method;
    request.url = url;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "pelmar-cli"},
                       {"Authorization", "token " + token_}};
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    request.proxy = http::ProxyFor(url);
    request.connect_timeout = std::chrono::seconds(30);
    request.stall_timeout = std::chrono::seconds(60);
    request.out = io_.out;
    auto response = http::Do(request);
    seen = http::Observe(response);
    return response;
  });
}

Result<http::Response> Client::Call(const std::string& method, const std::string& path, const Query& query,
                                    const std::string& body) {
  // As shown in error texts: no query, no token (which never is part of an address here).
  std::string shown = BaseURL() + "/" + path;
  auto fail = [&](long status, const std::string& detail, Cause cause = Cause::kNone) {
    std::string text = method + " " + shown + ": ";
    if (status != 0) {
      text += std::to_string(status);
      if (!detail.empty()) text += " " + detail;
    } else {
      text += detail;
    }
    Error error(std::move(text));
    error.status = status;
    error.cause = cause;
    return std::unexpected(std::move(error));
  };
  if (HasControl(token_)) return fail(0, "the access token holds control characters");

  std::string encoded;
  for (const auto& [key, value] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += Escape(key) + "=" + Escape(value);
  }
  std::string url = shown + (encoded.empty() ? "" : "?" + encoded);
  auto response = Exchange(method, url, body);
  if (!response) return fail(0, response.error().text(), response.error().cause);

  if (method == "GET" && IsRedirect(response->status) && response->Header("Location")) {
    // A renamed or transferred repository answers at its new address. Followed once, and only
    // within this API, so that the token goes nowhere else.
    std::string location = base::TrimSpace(*response->Header("Location"));
    long status = response->status;
    auto moved = [&](const char* why) {
      return fail(status, "moved to " + base::RedactURL(OneLine(location)) + " (not followed: " + why + ")");
    };
    std::string target;  // path and query on this server
    std::string scheme = origin_.substr(0, origin_.find(':'));
    if (HasControl(location) || location.find(' ') != std::string::npos) return moved("an unreadable address");
    if (location.starts_with("//")) location = scheme + ":" + location;
    if (location.starts_with("/")) {
      target = location;
    } else {
      auto split = base::SplitURL(location);
      if (!split) return moved("an unreadable address");
      std::string host = Lower(std::string(split->hostport));
      if (Lower(std::string(split->scheme)) != scheme || split->user || scheme + "://" + host != Lower(origin_)) {
        return moved("another scheme or host");
      }
      target = split->path.empty() ? "/" : std::string(split->path);
    }
    target = target.substr(0, target.find('#'));
    std::string target_path = target.substr(0, target.find('?'));
    std::string lowered = Lower(target_path) + "/";
    if (!target_path.starts_with(prefix_ + "/") || lowered.find("/../") != std::string::npos ||
        lowered.find("/./") != std::string::npos || lowered.find("%2e") != std::string::npos) {
      return moved("outside the API");
    }
    // Keep our query when the new address carries none, so that a page is not traded for the first.
    url = origin_ + target;
    if (target.find('?') == std::string::npos && !encoded.empty()) url += "?" + encoded;
    shown = origin_ + target_path;
    response = Exchange(method, url, body);
    if (!response) return fail(0, response.error().text(), response.error().cause);
    if (IsRedirect(response->status) && response->Header("Location")) {
      location = base::TrimSpace(*response->Header("Location"));
      status = response->status;
      return moved("a second redirect");
    }
  }
  if (response->status < 200 || response->status > 299) {
    std::string type = Lower(response->Header("Content-Type").value_or(""));
    return fail(response->status, ErrorMessage(response->body, type.find("html") != std::string::npos));
  }
  return response;
}

template <typename T, typename Decode>
Result<std::vector<T>> Client::Walk(const std::string& path, Query query, Decode decode) {
  std::vector<T> all;
  size_t first = 0;
  std::string previous;
  for (int page = 1;; ++page) {
    query["limit"] = std::to_string(kLimit);
    query["page"] = std::to_string(page);
    auto reply = Call("GET", path, query);
    if (!reply) return std::unexpected(reply.error());
    // A list that is not paged (older releases, a proxy that drops the query) answers every page
    // alike: the same answer again is the end, not more of the list.
    if (page > 1 && reply->body == previous) break;
    previous = reply->body;
    auto items = decode(reply->body);
    if (!items) return Fail("GET " + BaseURL() + "/" + path + ": " + items.error());
    size_t got = items->size();
    for (auto& item : *items) all.push_back(std::move(item));
    if (got == 0) break;
    if (page == 1) first = got;
    // The count is the surest end; then the links; without either, a page shorter than the first
    // is the last (the server may cap pages below our limit, so a short first page says nothing).
    if (auto total = reply->Header("X-Total-Count"); total && base::ParseDigits(*total)) {
      if (all.size() >= *base::ParseDigits(*total)) break;
      continue;
    }
    if (auto link = reply->Header("Link")) {
      if (!LinksNext(*link)) break;
      continue;
    }
    if (got < first) break;
  }
  return all;
}

Result<std::vector<source::Project>> Client::ListProjects(bool asMember) {
  // asMember: /user/repos, the repositories the user owns, collaborates on or reaches through a
  // team of their organisations. Otherwise /repos/search without a keyword: every repository
  // the token can see, public ones of other owners included.
  auto items = asMember ? Walk<source::Project>("user/repos", {}, DecodeRepos)
                        : Walk<source::Project>("repos/search", {}, DecodeRepoSearch);
  if (!items) return Failed("ListProjects", "", items.error());
  // Pages read while repositories are added may show one twice.
  std::unordered_set<std::string> seen;
  std::vector<source::Project> out;
  for (auto& project : *items) {
    if (seen.insert(Lower(project.PathWithNamespace)).second) out.push_back(std::move(project));
  }
  return out;
}

Result<std::vector<source::User>> Client::ListUsers(bool asMember) {
  auto projects = ListProjects(asMember);
  if (!projects) return std::unexpected(projects.error());
  auto fail = [](const Error& error) { return Failed("ListUsers", "", error); };
  std::vector<source::User> users;
  std::unordered_set<std::string> seen;
  auto add = [&](const source::User& user) {
    if (seen.insert(Lower(user.Username)).second) users.push_back(user);
  };
  std::unordered_set<std::string> owners;
  for (const auto& project : *projects) {
    std::string owner = project.PathWithNamespace.substr(0, project.PathWithNamespace.find('/'));
    if (owners.insert(Lower(owner)).second) {
      // An organisation's members; a user's own repositories have that user instead (Gitea
      // answers 404 for an organisation that is a user).
      auto members = Walk<source::User>("orgs/" + Escape(owner) + "/members", {}, DecodeUsers);
      if (members) {
        for (const auto& user : *members) add(user);
      } else if (members.error().status == 404) {
        auto reply = Call("GET", "users/" + Escape(owner));
        if (!reply) return fail(reply.error());
        auto user = DecodeUser(reply->body);
        if (!user) return fail(Error("GET " + BaseURL() + "/users/" + Escape(owner) + ": " + user.error()));
        add(*user);
      } else {
        return fail(members.error());
      }
    }
    auto repo = RepoPath(project.PathWithNamespace);
    if (!repo) return fail(repo.error());
    auto collaborators = Walk<source::User>(*repo + "/collaborators", {}, DecodeUsers);
    if (!collaborators) return fail(collaborators.error());
    for (const auto& user : *collaborators) add(user);
  }
  return users;
}

Result<source::Project> Client::GetProject(const std::string& path) {
  auto repo = RepoPath(path);
  if (!repo) return Failed("GetProject", path, repo.error());
  auto reply = Call("GET", *repo);
  if (!reply) return Failed("GetProject", path, reply.error());
  auto project = DecodeRepo(reply->body);
  if (!project) return Failed("GetProject", path, Error("GET " + BaseURL() + "/" + *repo + ": " + project.error()));
  return std::move(*project);
}

Result<std::vector<source::Member>> Client::Collaborators(const std::string& repo) {
  auto users = Walk<source::User>(repo + "/collaborators", {}, DecodeUsers);
  if (!users) return std::unexpected(users.error());
  // The listing has no permissions: each collaborator's comes from its own request, and is the
  // highest the user has, through a team too.
  std::vector<source::Member> members;
  for (const auto& user : *users) {
    std::string path = repo + "/collaborators/" + Escape(user.Username) + "/permission";
    auto reply = Call("GET", path);
    if (!reply) return std::unexpected(reply.error());
    auto level = DecodePermission(reply->body);
    if (!level) return Fail("GET " + BaseURL() + "/" + path + ": " + level.error());
    if (!level->empty()) members.push_back({"", *level, user.Username});
  }
  return members;
}

Result<std::vector<source::Member>> Client::TeamMembers(const std::string& repo) {
  // Not paged. A repository of a user has no teams: Gitea refuses the question with 405.
  auto reply = Call("GET", repo + "/teams");
  if (!reply && reply.error().status == 405) return std::vector<source::Member>{};
  if (!reply) return std::unexpected(reply.error());
  auto teams = DecodeTeams(reply->body);
  if (!teams) return Fail("GET " + BaseURL() + "/" + repo + "/teams: " + teams.error());
  std::vector<source::Member> members;
  for (const auto& team : *teams) {
    if (team.Level == 0) continue;
    auto users = Walk<source::User>("teams/" + std::to_string(team.ID) + "/members", {}, DecodeUsers);
    if (!users) return std::unexpected(users.error());
    for (const auto& user : *users) members.push_back({"", std::to_string(team.Level), user.Username});
  }
  return members;
}

source::Members Client::ListMembers(const std::string& path, const source::MemberQuery& query,
                                    const console::Console& out) {
  source::Members result;
  auto failed = [&](const Error& error) {
    out.FailedPrintln(base::Sprintf("调用 Gitea 获取 [%s] 项目成员信息失败，%s", path, error.text()));
  };
  auto repo = RepoPath(path);
  auto own = repo ? Collaborators(*repo) : std::unexpected(repo.error());
  if (!own) {
    result.error = own.error();
    failed(own.error());
    return result;
  }
  result.own = own->size();
  result.members = std::move(*own);
  if (!query.inherited && !query.count_inherited) return result;

  auto teams = TeamMembers(*repo);
  if (!teams) {
    // The own members still go over: a failed wider listing costs the others only.
    if (query.inherited) failed(teams.error());
    return result;
  }
  // Each user once, at the highest level found.
  std::vector<source::Member> merged = result.members;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < merged.size(); ++i) index.emplace(Lower(merged[i].Username), i);
  for (auto& member : *teams) {
    auto [it, added] = index.emplace(Lower(member.Username), merged.size());
    if (added) {
      merged.push_back(std::move(member));
    } else if (std::stoi(member.AccessLevel) > std::stoi(merged[it->second].AccessLevel)) {
      merged[it->second].AccessLevel = member.AccessLevel;
    }
  }
  result.inherited = merged.size() - result.members.size();
  if (query.inherited) result.members = std::move(merged);
  return result;
}

Result<std::vector<source::Webhook>> Client::ListWebhooks(const std::string& path) {
  auto repo = RepoPath(path);
  auto items = repo ? Walk<source::Webhook>(*repo + "/hooks", {}, DecodeHooks) : std::unexpected(repo.error());
  if (!items) return Failed("ListWebhooks", path, items.error());
  return std::move(*items);
}

Result<std::vector<source::BranchRule>> Client::ListBranchRules(const std::string& path) {
  auto fail = [&](const Error& reason) { return Failed("ListBranchRules", path, reason); };
  auto repo = RepoPath(path);
  if (!repo) return fail(repo.error());
  // Not paged: every rule in one answer.
  auto reply = Call("GET", *repo + "/branch_protections");
  if (!reply) return fail(reply.error());
  auto rules = DecodeBranchProtections(reply->body);
  if (!rules) return fail(Error("GET " + BaseURL() + "/" + *repo + "/branch_protections: " + rules.error()));
  return std::move(*rules);
}

Err Client::Freeze(const source::Project& project, bool frozen) {
  const char* op = frozen ? "ArchiveRepo" : "UnarchiveRepo";
  auto repo = RepoPath(project.PathWithNamespace);
  auto reply = repo ? Call("PATCH", *repo, {}, frozen ? R"({"archived":true})" : R"({"archived":false})")
                    : std::unexpected(repo.error());
  if (!reply) return Failed(op, project.PathWithNamespace, reply.error()).error();
  return std::nullopt;
}

Result<bool> Client::MayFreeze(const source::Project& project) { return project.AccessLevel >= 50; }

Err Client::MissingRights(const source::Project& project) {
  return source::MissingAdminRights(source::Platform::kGitea, project);
}

Result<std::shared_ptr<Client>> NewClient(const std::string& apiEndpoint, const std::string& token,
                                          base::StopToken stop) {
  auto bad = [&](const char* why) {
    return Fail(base::Sprintf("无法创建 Gitea 客户端：apiEndpoint %s %s", base::RedactURL(OneLine(apiEndpoint)), why));
  };
  std::string text = base::TrimSpace(apiEndpoint);
  if (HasControl(text) || text.find(' ') != std::string::npos) return bad("含有空白或控制字符");
  auto split = base::SplitURL(text);
  if (!split) return bad("不是 http(s) 地址");
  std::string scheme = Lower(std::string(split->scheme));
  if (scheme != "http" && scheme != "https") return bad("不是 http(s) 地址");
  if (split->user) return bad("不可含用户信息，令牌写在 accessToken 中");
  std::string host(split->hostport);
  if (host.empty() || host.starts_with(":")) return bad("缺少主机名");
  std::string path(split->path);
  if (path.find_first_of("?#") != std::string::npos) return bad("不可含查询或片段");
  while (path.ends_with("/")) path.pop_back();
  if (!path.ends_with("/api/v1")) path += "/api/v1";
  return std::make_shared<Client>(scheme + "://" + host, path, token, stop);
}

}  // namespace pelmar::gitea
