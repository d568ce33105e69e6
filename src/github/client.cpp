#include "github/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "base/json_depth.h"
#include "base/text.h"
#include "base/url.h"
#include "console/message.h"
#include "http/pause.h"
#include "http/proxy.h"

namespace pelmar::github {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr const char* kPerPage = "per_page=100";

// Why the shared pause was taken, for its console line.
enum PauseReason { kBudgetSpent = 1, kRetryAfter = 2 };

// GitHub's own counts and waits beyond the rate limit, which Exchange waits out itself for as
// long as it lasts: five attempts in all after a 5xx or a lost connection (both idempotent here:
// GETs and the archive flag), 1-2 s doubling up to 16 s; a 429 that announces nothing (a proxy's)
// 1-2 s doubling up to a minute; a 5xx's Retry-After is heeded up to a minute.
http::RetryPolicy Retries() {
  using namespace std::chrono_literals;
  http::RetryPolicy policy;
  policy.max_attempts = 5;
  policy.retry_transport_failures = true;
  policy.resend_unanswered = true;
  policy.server_error = http::Backoff{.low = 1s, .high = 2s, .cap = 16s};
  policy.rate_limited = http::Backoff{.low = 1s, .high = 2s, .cap = 60s};
  policy.max_retry_after = 60s;
  return policy;
}

// A reply member of the wrong type; caught where the reply is decoded.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (!it->is_string()) throw DecodeError(std::string("member \"") + key + "\" is not a string");
  return it->get<std::string>();
}

int64_t Integer(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw DecodeError(std::string("member \"") + key + "\" is not an integer");
  return it->get<int64_t>();
}

std::optional<bool> Flag(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw DecodeError(std::string("member \"") + key + "\" is not a boolean");
  return it->get<bool>();
}

// An object member; null when absent or null, an error when it is something else.
const json* Object(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw DecodeError(std::string("member \"") + key + "\" is not an object");
  return &*it;
}

const json* List(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw DecodeError(std::string("member \"") + key + "\" is not a list");
  return &*it;
}

template <typename T, typename Convert>
Decoded<T> DecodeObject(const std::string& body, Convert convert) {
  if (base::JsonDeeperThan(body)) return std::unexpected("json: reply nested too deep");
  try {
    json doc = json::parse(body);
    if (!doc.is_object()) return std::unexpected("json: reply is not an object");
    return convert(doc);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("json: ") + e.what());
  } catch (const DecodeError& e) {
    return std::unexpected(std::string("json: ") + e.what());
  }
}

template <typename T, typename Convert>
Decoded<std::vector<T>> DecodeList(const std::string& body, Convert convert) {
  if (base::JsonDeeperThan(body)) return std::unexpected("json: reply nested too deep");
  try {
    json doc = json::parse(body);
    if (!doc.is_array()) return std::unexpected("json: reply is not a list");
    std::vector<T> items;
    items.reserve(doc.size());
    for (const auto& element : doc) {
      if (!element.is_object()) return std::unexpected("json: list element is not an object");
      items.push_back(convert(element));
    }
    return items;
  } catch (const json::exception& e) {
    return std::unexpected(std::string("json: ") + e.what());
  } catch (const DecodeError& e) {
    return std::unexpected(std::string("json: ") + e.what());
  }
}

// The caller's permission on a repository in GitLab's scale: admin 50, maintain 40, push 30,
// triage 20, pull 10; 0 when the answer shows none.
int AccessLevel(const json* permissions) {
  if (permissions == nullptr) return 0;
  constexpr std::pair<const char*, int> kLevels[] = {
      {"admin", 50}, {"maintain", 40}, {"push", 30}, {"triage", 20}, {"pull", 10}};
  for (const auto& [key, level] : kLevels) {
    if (Flag(*permissions, key).value_or(false)) return level;
  }
  return 0;
}

Repo ToRepo(const json& r) {
  Repo repo;
  source::Project& p = repo.project;
  p.ID = Integer(r, "id");
  p.PathWithNamespace = Text(r, "full_name");
  if (p.PathWithNamespace.empty()) throw DecodeError("repository without \"full_name\"");
  std::string visibility = Text(r, "visibility");
  if (visibility.empty()) visibility = Flag(r, "private").value_or(true) ? "private" : "public";
  // A visibility this client does not know is read as the most closed one.
  p.Visibility = visibility == "public" || visibility == "internal" ? visibility : "private";
  p.SSHURLToRepo = Text(r, "ssh_url");
  p.HTTPURLToRepo = Text(r, "clone_url");
  p.Desc = Text(r, "description");
  p.DefaultBranch = Text(r, "default_branch");
  // GitHub counts the size in KiB.
  if (auto it = r.find("size"); it != r.end() && !it->is_null()) {
    int64_t kib = Integer(r, "size");
    if (kib >= 0 && kib <= std::numeric_limits<int64_t>::max() / 1024) p.RepositorySize = kib * 1024;
  }
  p.AccessLevel = AccessLevel(Object(r, "permissions"));
  p.LastActivityAt = Text(r, "pushed_at");
  p.Archived = Flag(r, "archived");
  if (const json* owner = Object(r, "owner")) {
    repo.owner = Text(*owner, "login");
    repo.owner_id = Integer(*owner, "id");
    repo.organization = Text(*owner, "type") == "Organization";
  }
  if (repo.owner.empty()) repo.owner = p.PathWithNamespace.substr(0, p.PathWithNamespace.find('/'));
  return repo;
}

Collaborator ToCollaborator(const json& c) {
  Collaborator out;
  out.id = Integer(c, "id");
  out.login = Text(c, "login");
  if (out.login.empty()) throw DecodeError("collaborator without \"login\"");
  bool admin = false, maintain = false, push = false;
  if (const json* p = Object(c, "permissions")) {
    admin = Flag(*p, "admin").value_or(false);
    maintain = Flag(*p, "maintain").value_or(false);
    push = Flag(*p, "push").value_or(false);
  }
  out.level = RoleLevel(Text(c, "role_name"), admin, maintain, push);
  return out;
}

source::User ToUser(const json& u) {
  std::string login = Text(u, "login");
  if (login.empty()) throw DecodeError("user without \"login\"");
  return source::User{Integer(u, "id"), login};
}

// The events of a GitHub hook as the target's four flags; the rest by name, in order, once each.
source::Webhook ToWebhook(const json& h) {
  source::Webhook hook;
  if (const json* config = Object(h, "config")) hook.URL = Text(*config, "url");
  hook.SecretUnreadable = true;
  std::set<std::string> seen;
  if (const json* events = List(h, "events")) {
    for (const auto& event : *events) {
      if (!event.is_string()) throw DecodeError("member \"events\" holds a value that is not a string");
      const std::string name = event.get<std::string>();
      if (name == "*") {
        hook.PushEvents = hook.TagPushEvents = hook.MergeRequestEvents = hook.NoteEvents = true;
      } else if (name == "push") {
        hook.PushEvents = hook.TagPushEvents = true;
      } else if (name == "pull_request") {
        hook.MergeRequestEvents = true;
      } else if (name == "issue_comment" || name == "commit_comment" || name == "pull_request_review_comment") {
        hook.NoteEvents = true;
      } else if (seen.insert(name).second) {
        hook.Unmapped.push_back(name);
      }
    }
  }
  return hook;
}

std::string BranchName(const json& b) {
  std::string name = Text(b, "name");
  if (name.empty()) throw DecodeError("branch without \"name\"");
  return name;
}

constexpr int kWriters = 30;
constexpr int kMaintainers = 40;

// Who may push to and merge into a protected branch, in GitLab's levels: writers (30) unless the
// protection narrows it; what the levels cannot say (named users or teams, nobody, a number of
// approvals, a lock) becomes maintainers (40) and is named, never more permissive than GitHub.
//   required_pull_request_reviews: no direct pushes; merging waits for N approvals
//     (at least one when code owners must review).
//   restrictions: only the users, teams and apps listed push, and merging is a push; an empty
//     list lets nobody.
//   lock_branch: the branch is read-only.
// Admins bypass all of it unless enforce_admins is set; maintainers keep the nearest level.
// Status checks, signed commits, linear history and resolved conversations say what may be
// merged, not who, and are not carried.
source::BranchRule ToBranchRule(const std::string& branch, const json& p) {
  source::BranchRule rule{.Name = branch, .AllowMerge = {kWriters}, .AllowPush = {kWriters}};
  auto narrow = [&](std::vector<int>& levels, const std::string& why) {
    levels = {kMaintainers};
    if (std::find(rule.Narrowed.begin(), rule.Narrowed.end(), why) == rule.Narrowed.end()) rule.Narrowed.push_back(why);
  };
  const json* reviews = Object(p, "required_pull_request_reviews");
  const json* restrictions = Object(p, "restrictions");
  bool locked = false;
  if (const json* lock = Object(p, "lock_branch")) locked = Flag(*lock, "enabled").value_or(false);

  bool named = false;
  if (restrictions != nullptr) {
    for (const char* key : {"users", "teams", "apps"}) {
      if (const json* list = List(*restrictions, key); list != nullptr && !list->empty()) named = true;
    }
  }
  if (reviews != nullptr) narrow(rule.AllowPush, "禁止直接推送");
  if (restrictions != nullptr) narrow(rule.AllowPush, named ? "推送限于指定用户或团队" : "禁止直接推送");
  if (locked) narrow(rule.AllowPush, "分支已锁定");

  if (reviews != nullptr) {
    // An answer without the count is of a release that always asked for one approval.
    int64_t approvals = 1;
    if (auto it = reviews->find("required_approving_review_count"); it != reviews->end() && !it->is_null()) {
      approvals = Integer(*reviews, "required_approving_review_count");
    }
    if (Flag(*reviews, "require_code_owner_reviews").value_or(false)) approvals = std::max<int64_t>(approvals, 1);
    if (approvals > 0) narrow(rule.AllowMerge, base::Sprintf("合并需要 %d 个审批", approvals));
  }
  if (restrictions != nullptr) narrow(rule.AllowMerge, "合并限于指定用户或团队");
  if (locked) narrow(rule.AllowMerge, "分支已锁定");
  return rule;
}

constexpr size_t kMaxDetailChars = 200;

// A server's text on one console line: breaks and tabs become spaces, other control characters
// go, at most 200 characters (whole UTF-8 sequences).
std::string OneLine(const std::string& text) {
  std::string out;
  size_t chars = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c < 0x20 || c == 0x7f) continue;
    if ((c & 0xC0) != 0x80) {
      if (chars == kMaxDetailChars) break;
      ++chars;
    }
    out += static_cast<char>(c);
  }
  return base::TrimSpace(out);
}

std::string ErrorMessage(const http::Response& reply) {
  json doc = base::JsonDeeperThan(reply.body) ? json(nullptr) : json::parse(reply.body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto it = doc.find("message");
    if (it != doc.end() && it->is_string()) return OneLine(it->get<std::string>());
    return "";
  }
  std::string type = reply.Header("Content-Type").value_or("");
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string trimmed = base::TrimSpace(reply.body);
  if (type.find("html") != std::string::npos || trimmed.starts_with("<")) return "";
  return OneLine(trimmed.substr(0, trimmed.find('\n')));
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Percent-encodes one path segment (everything but the unreserved characters).
std::string Escape(std::string_view segment) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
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

// "owner/name" (or "a/b/c") with every segment encoded and the slashes kept.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (const auto& segment : base::Split(path, '/')) {
    if (!out.empty()) out += '/';
    out += Escape(segment);
  }
  return out;
}

std::string RepoPath(const std::string& full_name) { return "/repos/" + EscapePath(full_name); }

// The target of the rel="next" entry of a Link header, if any.
std::optional<std::string> NextLink(std::string_view header) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t open = header.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = header.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    size_t end = header.find('<', close);
    std::string_view params = header.substr(close + 1, end == std::string_view::npos ? end : end - close - 1);
    std::string lowered = Lower(std::string(params));
    if (lowered.find("rel=\"next\"") != std::string::npos || lowered.find("rel=next") != std::string::npos) {
      return std::string(header.substr(open + 1, close - open - 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    pos = end;
  }
  return std::nullopt;
}

std::string LocalClock(system_clock::time_point at) {
  std::time_t t = system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

bool IsRedirect(long status) { return status == 301 || status == 302 || status == 307 || status == 308; }

}  // namespace

int RoleLevel(const std::string& role_name, bool admin, bool maintain, bool push) {
  if (role_name == "read" || role_name == "triage" || role_name == "pull") return 10;
  if (role_name == "write" || role_name == "push") return 30;
  if (role_name == "maintain" || role_name == "admin") return 40;
  if (admin || maintain) return 40;
  return push ? 30 : 10;
}

Decoded<Repo> DecodeRepo(const std::string& body) { return DecodeObject<Repo>(body, ToRepo); }
Decoded<std::vector<Repo>> DecodeRepos(const std::string& body) { return DecodeList<Repo>(body, ToRepo); }
Decoded<std::vector<Collaborator>> DecodeCollaborators(const std::string& body) {
  return DecodeList<Collaborator>(body, ToCollaborator);
}
Decoded<std::vector<source::User>> DecodeUsers(const std::string& body) { return DecodeList<source::User>(body, ToUser); }
Decoded<std::vector<source::Webhook>> DecodeWebhooks(const std::string& body) {
  return DecodeList<source::Webhook>(body, ToWebhook);
}
Decoded<std::vector<std::string>> DecodeBranchNames(const std::string& body) {
  return DecodeList<std::string>(body, BranchName);
}
Decoded<source::BranchRule> DecodeProtection(const std::string& branch, const std::string& body) {
  return DecodeObject<source::BranchRule>(body, [&](const json& p) { return ToBranchRule(branch, p); });
}

std::string ReplyErrorMessage(const std::string& body) {
  http::Response reply;
  reply.body = body;
  return ErrorMessage(reply);
}

Client::Client(std::string origin, std::string prefix, std::string token, base::StopToken stop)
    : io_{.stop = stop}, origin_(std::move(origin)), prefix_(std::move(prefix)), token_(std::move(token)) {
  // One budget per token and server: every client and view with both keeps its pauses.
  pause_key_ = "github " + origin_ + prefix_ + " " + std::to_string(std::hash<std::string>{}(token_));
  sleeper_ = [](milliseconds wait, const base::StopToken& stop) { return stop.SleepFor(wait); };
}

Client::Client(std::shared_ptr<Client> root, source::CallIO io)
    : root_(root->root_ ? root->root_ : std::move(root)),
      io_(std::move(io)),
      origin_(root_->origin_),
      prefix_(root_->prefix_),
      token_(root_->token_),
      pause_key_(root_->pause_key_) {}

std::shared_ptr<source::API> Client::View(const source::CallIO& io) {
  return std::make_shared<Client>(std::static_pointer_cast<Client>(shared_from_this()), io);
}

bool Client::NoteRateLimit(const http::Response& response) {
  const auto now = system_clock::now();
  const bool refused = response.status == 403 || response.status == 429;
  if (refused) {
    if (auto header = response.Header("retry-after")) {
      if (auto wait = http::ParseRetryAfter(*header, now)) {
        // The longest wait a time point holds is far beyond any a server means.
        auto capped = std::min(*wait, milliseconds(std::chrono::hours(24 * 365)));
        http::PauseUntil(pause_key_, now + std::max(capped, milliseconds(1000)), kRetryAfter);
        return true;
      }
    }
  }
  auto remaining = response.Header("x-ratelimit-remaining");
  if (!remaining || base::ParseDigits(*remaining) != std::uint64_t{0}) return false;
  // Spent: nothing goes out before the reset (a second more for the clocks' difference). An
  // answer without a readable reset keeps everybody off for a minute; a refusal whose reset is
  // already past by our clock (the server's runs behind) for a second, and then again.
  system_clock::time_point until = now + std::chrono::minutes(1);
  if (auto reset = response.Header("x-ratelimit-reset")) {
    if (auto epoch = base::ParseDigits(*reset); epoch && *epoch < std::uint64_t{1} << 40) {
      until = system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(*epoch) + 1));
      if (refused && until <= now) until = now + std::chrono::seconds(1);
    }
  }
  http::PauseUntil(pause_key_, until, kBudgetSpent);
  return refused;
}

Result<http::Response> Client::Exchange(const std::string& method, const std::string& url, const std::string& body) {
  static const http::RetryPolicy policy = Retries();
  const http::Sleeper& sleeper = Home().sleeper_;
  auto announce = [this](const http::Pause& pause) {
    io_.out.WarningPrintln(base::Sprintf(pause.reason == kBudgetSpent ? "GitHub API 请求额度已用完，等待到 %s 再继续"
                                                                       : "GitHub API 要求稍后重试，等待到 %s 再继续",
                                         LocalClock(pause.until)));
  };
  return http::WithRetries(policy, io_.stop, sleeper, [&](http::AttemptResult& seen) -> Result<http::Response> {
    // A rate-limited answer is no failed attempt: it goes again once the pause is over, however
    // long that is; only a stop request ends the wait.
    while (true) {
      if (auto stopped = http::WaitOutPause(pause_key_, io_.stop, sleeper, announce)) return std::unexpected(*stopped);
      http::Request request{.stop = io_.stop};
      request.method = method;
      request.url = url;
      request.headers = {{"Accept", "application/vnd.github+json"},
                         {"Authorization", "Bearer " + token_},
                         {"User-Agent", "pelmar-cli"},
                         {"X-GitHub-Api-Version", "2022-11-28"}};
      if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
      request.body = body;
      request.proxy = http::ProxyFor(url);
      request.connect_timeout = std::chrono::seconds(30);
      request.stall_timeout = std::chrono::seconds(60);
      request.out = io_.out;
      auto response = http::Do(request);
      seen = http::Observe(response);
      if (!response || !NoteRateLimit(*response)) return response;
    }
  });
}

std::optional<std::string> Client::OwnAddress(const std::string& location) const {
  std::string target = base::TrimSpace(location);
  std::string path;
  if (target.starts_with("/") && !target.starts_with("//")) {
    path = target;
  } else {
    auto split = base::SplitURL(target);
    if (!split || split->user) return std::nullopt;
    std::string own_scheme = origin_.substr(0, origin_.find(':'));
    std::string own_host = origin_.substr(own_scheme.size() + 3);
    if (Lower(std::string(split->scheme)) != own_scheme || Lower(std::string(split->hostport)) != Lower(own_host)) {
      return std::nullopt;
    }
    path = std::string(split->path);
  }
  std::string only_path = path.substr(0, path.find_first_of("?#"));
  if (!only_path.starts_with(prefix_ + "/")) return std::nullopt;
  std::string lowered = Lower(only_path) + "/";
  for (const char* bad : {"/../", "/./", "%2e", "%2f", "\\"}) {
    if (lowered.find(bad) != std::string::npos) return std::nullopt;
  }
  if (path.find('#') != std::string::npos) path = path.substr(0, path.find('#'));
  return origin_ + path;
}

Result<http::Response> Client::Call(const std::string& method, const std::string& path_and_query,
                                    const std::string& body) {
  std::string url = path_and_query.starts_with(origin_ + prefix_ + "/") ? path_and_query
                                                                        : origin_ + prefix_ + path_and_query;
  auto fail = [&](long status, const std::string& detail, Cause cause = Cause::kNone) {
    std::string text = method + " " + base::RedactURL(url) + ": ";
    if (status != 0) text += std::to_string(status) + (detail.empty() ? "" : " ");
    Error error(text + detail);
    error.status = status;
    error.cause = cause;
    return std::unexpected(std::move(error));
  };
  if (std::any_of(token_.begin(), token_.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return fail(0, "访问令牌含控制字符");
  }
  auto response = Exchange(method, url, body);
  if (!response) return fail(0, response.error().text(), response.error().cause);
  if (IsRedirect(response->status) && response->Header("Location") && (method == "GET" || response->status != 302)) {
    auto next = OwnAddress(*response->Header("Location"));
    if (!next) {
      return fail(response->status, "已迁至 " + base::RedactURL(base::TrimSpace(*response->Header("Location"))) +
                                        "（不在同一 API 地址下，未跟随）");
    }
    url = *next;
    response = Exchange(method, url, body);
    if (!response) return fail(0, response.error().text(), response.error().cause);
    if (IsRedirect(response->status)) return fail(response->status, "再次重定向，未跟随");
  }
  // A 403 that reaches here announced no wait and left requests in the budget: it is the token's
  // permission that is missing, not a rate limit, and the line says so.
  if (response->status == 403) return fail(403, ErrorMessage(*response) + "（GitHub 拒绝访问：令牌权限不足，并非请求额度限制）");
  if (response->status < 200 || response->status > 299) return fail(response->status, ErrorMessage(*response));
  return response;
}

template <typename T>
Result<std::vector<T>> Client::Walk(const std::string& path_and_query,
                                    Decoded<std::vector<T>> (*decode)(const std::string&)) {
  std::vector<T> all;
  std::set<std::string> visited;
  std::string next = path_and_query;
  while (true) {
    auto reply = Call("GET", next);
    if (!reply) return std::unexpected(reply.error());
    auto items = decode(reply->body);
    if (!items) {
      std::string shown = next.starts_with("/") ? origin_ + prefix_ + next : next;
      Error error("GET " + base::RedactURL(shown) + ": " + std::to_string(reply->status) + " 的回复无法读取：" +
                  items.error());
      error.status = reply->status;
      return std::unexpected(std::move(error));
    }
    std::move(items->begin(), items->end(), std::back_inserter(all));
    visited.insert(next);
    auto link = reply->Header("Link");
    auto target = link ? NextLink(*link) : std::nullopt;
    if (!target || items->empty()) return all;
    // Only a page of this API is asked for: the token never goes to an address a server wrote.
    auto own = OwnAddress(*target);
    if (!own || visited.contains(*own)) return all;
    next = *own;
  }
}

Result<std::vector<Repo>> Client::ListRepos(bool asMember) {
  // Every repository the token's user may read through ownership, a collaboration or an
  // organisation (GitHub's default affiliation); as a member, only those it owns or was added to
  // as a collaborator (as GitLab's membership counts a personal project's owner).
  std::string query = "/user/repos?" + std::string(kPerPage);
  if (asMember) query += "&affiliation=owner%2Ccollaborator";
  return Walk<Repo>(query, DecodeRepos);
}

Result<std::vector<source::Project>> Client::ListProjects(bool asMember) {
  auto repos = ListRepos(asMember);
  if (!repos) return std::unexpected(repos.error());
  std::vector<source::Project> out;
  out.reserve(repos->size());
  for (auto& repo : *repos) out.push_back(std::move(repo.project));
  return out;
}

Result<std::vector<source::User>> Client::ListUsers(bool asMember) {
  auto repos = ListRepos(asMember);
  if (!repos) return std::unexpected(repos.error());
  std::vector<source::User> users;
  std::set<int64_t> ids;
  std::set<std::string> logins;
  auto add = [&](int64_t id, const std::string& login) {
    if (login.empty() || !logins.insert(Lower(login)).second) return;
    if (id != 0 && !ids.insert(id).second) return;
    users.push_back(source::User{id, login});
  };
  std::set<std::string> orgs_read;
  for (const auto& repo : *repos) {
    if (repo.organization) {
      if (orgs_read.insert(Lower(repo.owner)).second) {
        auto members = Walk<source::User>("/orgs/" + Escape(repo.owner) + "/members?" + kPerPage, DecodeUsers);
        if (!members) return std::unexpected(members.error());
        for (const auto& user : *members) add(user.ID, user.Username);
      }
    } else {
      add(repo.owner_id, repo.owner);
    }
    // GitHub shows a repository's collaborators to those who may push to it only.
    if (repo.project.AccessLevel < 30) continue;
    auto collaborators = Collaborators(repo.project.PathWithNamespace, "all");
    if (!collaborators) return std::unexpected(collaborators.error());
    for (const auto& c : *collaborators) add(c.id, c.login);
  }
  return users;
}

Result<source::Project> Client::GetProject(const std::string& path) {
  auto reply = Call("GET", RepoPath(path));
  if (!reply) return std::unexpected(reply.error());
  auto repo = DecodeRepo(reply->body);
  if (!repo) {
    Error error("GET " + BaseURL() + RepoPath(path) + ": " + std::to_string(reply->status) + " 的回复无法读取：" +
                repo.error());
    error.status = reply->status;
    return std::unexpected(std::move(error));
  }
  return std::move(repo->project);
}

Result<std::vector<Collaborator>> Client::Collaborators(const std::string& path, const std::string& affiliation) {
  return Walk<Collaborator>(RepoPath(path) + "/collaborators?affiliation=" + affiliation + "&" + kPerPage,
                            DecodeCollaborators);
}

source::Members Client::ListMembers(const std::string& path, const source::MemberQuery& query,
                                    const console::Console& out) {
  source::Members result;
  auto failed = [&](const Error& error) {
    out.FailedPrintln(base::Sprintf("调用 GitHub 获取 [%s] 项目成员信息失败，%s", path, error.text()));
  };
  auto direct = Collaborators(path, "direct");
  if (!direct) {
    failed(direct.error());
    result.error = direct.error();
    return result;
  }
  // Each user once, at the highest level found.
  std::map<std::string, size_t> index;
  auto offer = [&](const Collaborator& c) {
    std::string key = Lower(c.login);
    if (auto it = index.find(key); it != index.end()) {
      source::Member& member = result.members[it->second];
      if (c.level > std::stoi(member.AccessLevel)) member.AccessLevel = std::to_string(c.level);
      return false;
    }
    index[key] = result.members.size();
    result.members.push_back(source::Member{.UserID = "", .AccessLevel = std::to_string(c.level), .Username = c.login});
    return true;
  };
  for (const auto& c : *direct) offer(c);
  result.own = result.members.size();
  if (!query.inherited && !query.count_inherited) return result;

  auto all = Collaborators(path, "all");
  if (!all) {
    if (query.inherited) failed(all.error());
    return result;
  }
  size_t more = 0;
  std::vector<source::Member> carried = result.members;
  for (const auto& c : *all) {
    if (!index.contains(Lower(c.login))) ++more;
    offer(c);
  }
  result.inherited = more;
  // Counted only: the direct collaborators stay as they are.
  if (!query.inherited) result.members = std::move(carried);
  return result;
}

Result<std::vector<source::Webhook>> Client::ListWebhooks(const std::string& path) {
  return Walk<source::Webhook>(RepoPath(path) + "/hooks?" + kPerPage, DecodeWebhooks);
}

Result<std::vector<source::BranchRule>> Client::ListBranchRules(const std::string& path) {
  auto names = Walk<std::string>(RepoPath(path) + "/branches?protected=true&" + kPerPage, DecodeBranchNames);
  if (!names) return std::unexpected(names.error());
  std::vector<source::BranchRule> rules;
  for (const auto& name : *names) {
    std::string route = RepoPath(path) + "/branches/" + EscapePath(name) + "/protection";
    auto reply = Call("GET", route);
    // A branch whose protection was lifted since the listing has none to carry.
    if (!reply && reply.error().status == 404) continue;
    if (!reply) return std::unexpected(reply.error());
    auto rule = DecodeProtection(name, reply->body);
    if (!rule) {
      Error error("GET " + BaseURL() + route + ": " + std::to_string(reply->status) + " 的回复无法读取：" + rule.error());
      error.status = reply->status;
      return std::unexpected(std::move(error));
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Err Client::Freeze(const source::Project& project, bool frozen) {
  auto reply = Call("PATCH", RepoPath(project.PathWithNamespace), frozen ? R"({"archived":true})" : R"({"archived":false})");
  if (!reply) return reply.error();
  return std::nullopt;
}

Result<bool> Client::MayFreeze(const source::Project& project) { return project.AccessLevel >= 50; }

Err Client::MissingRights(const source::Project& project) {
  return source::MissingAdminRights(source::Platform::kGithub, project);
}

Result<std::shared_ptr<Client>> NewClient(const std::string& apiEndpoint, const std::string& token,
                                          base::StopToken stop) {
  std::string endpoint = base::TrimSpace(apiEndpoint);
  auto bad = [&](const char* why) {
    return Fail(base::Sprintf("GitHub apiEndpoint %s 无法使用：%s", base::RedactURL(endpoint), why));
  };
  auto split = base::SplitURL(endpoint);
  if (!split) return bad("不是 http(s):// 地址");
  std::string scheme = Lower(std::string(split->scheme));
  if (scheme != "http" && scheme != "https") return bad("不是 http(s):// 地址");
  if (split->user) return bad("地址中不能含用户信息");
  if (split->hostport.empty()) return bad("缺少主机名");
  std::string path(split->path);
  if (path.find_first_of("?#") != std::string::npos) return bad("地址中不能含查询或片段");
  while (path.ends_with("/")) path.pop_back();
  if (!path.empty() && !path.starts_with("/")) return bad("路径无法识别");
  std::string origin = scheme + "://" + Lower(std::string(split->hostport));
  return std::make_shared<Client>(origin, path, token, stop);
}

}  // namespace pelmar::github
