#include "gitlab/client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json_depth.h"
#include "base/path.h"
#include "base/text.h"
#include "console/message.h"
#include "gitlab/url.h"
#include "http/proxy.h"
#include "http/retry.h"

namespace pelmar::gitlab {

namespace {

using json = nlohmann::json;
using Query = std::map<std::string, std::string>;
using std::chrono::milliseconds;

constexpr int kPerPage = 100;

// GitLab's own counts and waits: five retries after 429 and 5xx, none after a transport failure
// (but the one free resend of a request whose kept-alive connection closed unanswered). A 5xx
// waits 700-900 ms times the retry's number; a 429 waits what it announces (the later of
// Retry-After and RateLimit-Reset, held within 100 ms and ten minutes, since a broken clock on
// the server must not park us), else 100 ms doubling up to 1.6 s; a 429's wait gets 0-300 ms of
// jitter on top.
http::RetryPolicy Retries() {
  using namespace std::chrono_literals;
  http::RetryPolicy policy;
  policy.max_attempts = 6;
  policy.retry_transport_failures = false;
  policy.resend_unanswered = true;
  policy.server_error = http::Backoff{.low = 700ms, .high = 900ms, .linear = true, .cap = 10min, .heed_announced = false};
  policy.rate_limited = http::Backoff{.low = 100ms, .high = 100ms, .cap = 1600ms, .added = 300ms};
  policy.announced_replaces = true;
  policy.min_announced = 100ms;
  policy.max_retry_after = 10min;
  policy.read_rate_limit_reset = true;
  return policy;
}

// Renders an error member: texts as they are, lists as "[a, b]", objects as sorted "{k: v}" pairs.
std::string RenderErrorValue(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += RenderErrorValue(item);
    }
    return out + "]";
  }
  if (value.is_object()) {
    std::vector<std::string> parts;
    for (auto it = value.begin(); it != value.end(); ++it) {
      parts.push_back("{" + it.key() + ": " + RenderErrorValue(it.value()) + "}");
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ", ";
      out += parts[i];
    }
    return out;
  }
  return value.dump();
}

constexpr size_t kMaxDetailChars = 200;

// The first line of a plain-text body, without control characters, cut to 200 characters
// (whole UTF-8 sequences).
std::string FirstLine(const std::string& body) {
  std::string trimmed = base::TrimSpace(body);
  std::string line = trimmed.substr(0, trimmed.find('\n'));
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) {
      if (c == '\t') out += ' ';
      continue;
    }
    if ((c & 0xC0) != 0x80) {  // a character starts here
      if (chars == kMaxDetailChars) break;
      ++chars;
    }
    out += static_cast<char>(c);
  }
  return base::TrimSpace(out);
}

bool LooksLikeHTML(const http::Response& reply) {
  std::string type = reply.Header("Content-Type").value_or("");
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type.find("html") != std::string::npos) return true;
  std::string start = base::TrimSpace(reply.body).substr(0, 1);
  return start == "<";
}

// A server's text on one console line: line breaks and tabs become spaces, other control
// characters (terminal escapes among them) are dropped.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (c >= 0x20 && c != 0x7f) {
      out += ch;
    }
  }
  return out;
}

// What an error reply says beyond its status: GitLab's JSON message, the first line of a plain
// text, or nothing for an HTML page (a proxy's error page is no message for a console line).
std::string ErrorMessage(const http::Response& reply) {
  // A body nested too deep to parse safely is no message either.
  json doc = base::JsonDeeperThan(reply.body) ? json(nullptr) : json::parse(reply.body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    if (auto it = doc.find("message"); it != doc.end() && !it->is_null()) return OneLine(RenderErrorValue(*it));
    if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) return OneLine(RenderErrorValue(*it));
  }
  if (LooksLikeHTML(reply)) return "";
  return FirstLine(reply.body);
}

// "<status> <detail>", with the status said once: GitLab's own messages often start with it.
std::string StatusText(long status, const std::string& detail) {
  std::string code = std::to_string(status);
  if (detail.empty()) return code;
  if (detail == code || detail.starts_with(code + " ")) return detail;
  return code + " " + detail;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool IsSuccess(long status) {
  return status == 200 || status == 201 || status == 202 || status == 204 || status == 304;
}

// A reply member of the wrong type; caught where the reply is decoded.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// JSON readers: null and absent members are empty; a wrong type throws.
std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->get<std::string>();
}

int64_t Integer(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw DecodeError(std::string("member \"") + key + "\" is not an integer");
  return it->get<int64_t>();
}

bool Boolean(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  return it->get<bool>();
}

// Parses a reply body as a JSON array (or object) and hands each element to convert.
template <typename T, typename Convert>
std::expected<std::vector<T>, std::string> DecodeList(const std::string& body, Convert convert) {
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

MemberItem ToMember(const json& m) {
  MemberItem item;
  item.AccessLevel = std::to_string(Integer(m, "access_level"));
  item.Username = Text(m, "username");
  return item;
}

ProjectItem ToProject(const json& p) {
  ProjectItem item;
  item.ID = Integer(p, "id");
  item.PathWithNamespace = Text(p, "path_with_namespace");
  item.Visibility = Text(p, "visibility");
  item.SSHURLToRepo = Text(p, "ssh_url_to_repo");
  item.HTTPURLToRepo = Text(p, "http_url_to_repo");
  return item;
}

User ToUser(const json& u) { return User{Integer(u, "id"), Text(u, "username")}; }

std::vector<int> AccessLevels(const json& rule, const char* key) {
  std::vector<int> out;
  auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) return out;
  if (!it->is_array()) throw DecodeError(std::string("member \"") + key + "\" is not a list");
  for (const auto& entry : *it) out.push_back(static_cast<int>(Integer(entry, "access_level")));
  return out;
}

ProtectBranch ToProtectBranch(const json& rule) {
  ProtectBranch branch;
  branch.Name = Text(rule, "name");
  branch.AllowPush = AccessLevels(rule, "push_access_levels");
  branch.AllowMerge = AccessLevels(rule, "merge_access_levels");
  return branch;
}

Webhook ToWebhook(const json& h) {
  Webhook hook;
  hook.URL = Text(h, "url");
  hook.PushEvents = Boolean(h, "push_events");
  hook.TagPushEvents = Boolean(h, "tag_push_events");
  hook.NoteEvents = Boolean(h, "note_events");
  hook.MergeRequestEvents = Boolean(h, "merge_requests_events");
  hook.Description = "Migrate webhook from gitlab withpid: " + std::to_string(Integer(h, "project_id")) +
                     "wid:" + std::to_string(Integer(h, "id"));
  return hook;
}

MergeRequestItem ToMergeRequest(const json& m) {
  MergeRequestItem item;
  item.Title = Text(m, "title");
  item.FromBranch = Text(m, "source_branch");
  item.ToBranch = Text(m, "target_branch");
  item.Description = Text(m, "description");
  item.State = Text(m, "state");
  return item;
}

}  // namespace

Decoded<std::vector<ProjectItem>> DecodeProjects(const std::string& body) {
  return DecodeList<ProjectItem>(body, ToProject);
}

Decoded<ProjectItem> DecodeProject(const std::string& body) {
  try {
    json p = json::parse(body);
    if (!p.is_object()) return std::unexpected("json: reply is not an object");
    ProjectItem item;
    item.ID = Integer(p, "id");
    item.Visibility = Text(p, "visibility");
    item.SSHURLToRepo = Text(p, "ssh_url_to_repo");
    item.HTTPURLToRepo = Text(p, "http_url_to_repo");
    item.Desc = Text(p, "description");
    item.DefaultBranch = Text(p, "default_branch");
    if (auto perms = p.find("permissions"); perms != p.end() && perms->is_object()) {
      for (const char* key : {"project_access", "group_access"}) {
        auto access = perms->find(key);
        if (access == perms->end() || !access->is_object()) continue;
        auto level = access->find("access_level");
        if (level != access->end() && level->is_number_integer()) {
          item.AccessLevel = std::max(item.AccessLevel, level->get<int>());
        }
      }
    }
    if (auto it = p.find("last_activity_at"); it != p.end() && it->is_string()) item.LastActivityAt = it->get<std::string>();
    if (auto it = p.find("archived"); it != p.end()) {
      if (it->is_boolean()) {
        item.Archived = it->get<bool>();
      } else if (it->is_null()) {
        item.Archived = false;
      }
    }
    if (auto stats = p.find("statistics"); stats != p.end() && stats->is_object()) {
      auto size = [&](const char* key) -> std::optional<int64_t> {
        auto it = stats->find(key);
        if (it == stats->end() || !it->is_number_integer()) return std::nullopt;
        int64_t value = it->get<int64_t>();
        return value >= 0 ? std::optional<int64_t>(value) : std::nullopt;
      };
      item.RepositorySize = size("repository_size");
      item.LFSObjectsSize = size("lfs_objects_size");
    }
    return item;
  } catch (const json::exception& e) {
    return std::unexpected(std::string("json: ") + e.what());
  } catch (const DecodeError& e) {
    return std::unexpected(std::string("json: ") + e.what());
  }
}

Decoded<std::vector<MemberItem>> DecodeMembers(const std::string& body) { return DecodeList<MemberItem>(body, ToMember); }
Decoded<std::vector<User>> DecodeUsers(const std::string& body) { return DecodeList<User>(body, ToUser); }
Decoded<std::vector<ProtectBranch>> DecodeProtectBranches(const std::string& body) {
  return DecodeList<ProtectBranch>(body, ToProtectBranch);
}
Decoded<std::vector<Webhook>> DecodeWebhooks(const std::string& body) { return DecodeList<Webhook>(body, ToWebhook); }
Decoded<std::vector<MergeRequestItem>> DecodeMergeRequests(const std::string& body) {
  return DecodeList<MergeRequestItem>(body, ToMergeRequest);
}

std::string ReplyErrorMessage(const std::string& body) {
  http::Response reply;
  reply.body = body;
  return ErrorMessage(reply);
}

Client::Client(std::string origin, std::string base_path, std::string token, base::StopToken stop)
    : io_{.stop = stop}, origin_(std::move(origin)), base_path_(std::move(base_path)), token_(std::move(token)) {
  sleeper_ = [](milliseconds wait, const base::StopToken& stop) { return stop.SleepFor(wait); };
}

Client::Client(std::shared_ptr<Client> root, CallIO io)
    : root_(root->root_ ? root->root_ : std::move(root)),
      io_(std::move(io)),
      origin_(root_->origin_),
      base_path_(root_->base_path_),
      token_(root_->token_) {}

std::shared_ptr<source::API> Client::View(const CallIO& io) {
  return std::make_shared<Client>(std::static_pointer_cast<Client>(shared_from_this()), io);
}

Result<http::Response> Client::Exchange(const std::string& url, const std::string& method) {
  static const http::RetryPolicy policy = Retries();
  return http::WithRetries(policy, io_.stop, Home().sleeper_, [&](http::AttemptResult& seen) {
    http::Request request{.stop = io_.stop};
    request.method = method;
    request.url = url;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "pelmar-cli"}, {"PRIVATE-TOKEN", token_}};
    request.proxy = http::ProxyFor(url);
    request.connect_timeout = std::chrono::seconds(30);
    request.stall_timeout = std::chrono::seconds(60);
    request.stop = io_.stop;
    request.out = io_.out;
    auto response = http::Do(request);
    seen = http::Observe(response);
    return response;
  });
}

std::expected<RestReply, RestError> Client::Get(const std::string& path, const Query& query,
                                                const std::string& method) {
  // The decoded path, as shown in error texts (no query, no user information, no token).
  std::string shown = origin_ + PathUnescape(base_path_ + path);
  auto fail = [&](long status, const std::string& detail) {
    std::string text = method + " " + shown + ": ";
    text += status != 0 ? StatusText(status, detail) : detail;
    return std::unexpected(RestError{status, text});
  };
  std::string scheme = origin_.substr(0, origin_.find(':'));
  if (origin_.empty() || (scheme != "http" && scheme != "https")) {
    return fail(0, base::Sprintf("unsupported protocol scheme \"%s\"", origin_.empty() ? "" : scheme));
  }
  if (std::any_of(token_.begin(), token_.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return fail(0, "the access token holds control characters");
  }

  std::string encoded;
  for (const auto& [key, value] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += QueryEscape(key) + "=" + QueryEscape(value);
  }
  std::string url = origin_ + base_path_ + path;
  if (!encoded.empty()) url += "?" + encoded;

  auto response = Exchange(url, method);
  if (!response) return fail(0, response.error().text());
  if (method == "GET" && IsRedirect(response->status) && response->Header("Location")) {
    std::string location = base::TrimSpace(*response->Header("Location"));
    long status = response->status;
    auto moved = [&](const char* why) {
      return fail(status, "moved to " + base::RedactURL(location) + " (not followed: " + why + ")");
    };
    auto target = ParseURL(location);
    if (!target || target->opaque) return moved("an unreadable address");
    std::string origin_scheme = origin_.substr(0, origin_.find(':'));
    std::string origin_host = origin_.substr(origin_scheme.size() + 3);
    bool absolute_path = target->scheme.empty() && target->host.empty() && location.starts_with("/");
    bool same_origin = target->scheme == origin_scheme && Lower(target->host) == Lower(origin_host);
    bool scheme_relative =
        target->scheme.empty() && location.starts_with("//") && Lower(target->host) == Lower(origin_host);
    if (!absolute_path && !same_origin && !scheme_relative) return moved("another scheme or host");
    if (!target->userinfo.empty()) return moved("another scheme or host");
    std::string decoded_path = target->path + "/";
    if (!target->raw_path.starts_with(base_path_) || decoded_path.find("/../") != std::string::npos ||
        decoded_path.find("/./") != std::string::npos) {
      return moved("outside the API");
    }
    // A moved project answers the same request at its new place; keep our query if the
    // location carries none, so a page is not traded for the first one.
    url = origin_ + target->raw_path;
    if (!target->raw_query.empty()) {
      url += "?" + target->raw_query;
    } else if (!encoded.empty()) {
      url += "?" + encoded;
    }
    shown = origin_ + PathUnescape(target->raw_path);
    response = Exchange(url);
    if (!response) return fail(0, response.error().text());
    if (IsRedirect(response->status) && response->Header("Location")) {
      location = base::TrimSpace(*response->Header("Location"));
      status = response->status;
      return moved("a second redirect");
    }
  }
  long status = response->status;
  if (!IsSuccess(status)) return fail(status, ErrorMessage(*response));
  RestReply reply;
  if (auto next = response->Header("X-Next-Page")) {
    reply.next_page = static_cast<int>(std::min<std::uint64_t>(base::ParseDigits(*next).value_or(0), 1 << 30));
  }
  reply.response = std::move(*response);
  return reply;
}

namespace {

// Where a keyset walk starts when offset paging hits the server's limit (405): the query of the
// first keyset page, given what offset paging gathered (which it may keep or drop).
template <typename T>
using KeysetStart = std::function<Query(std::vector<T>& gathered)>;

// Walks pages 1, 2, ... while the reply announces a later page and the page was not empty.
// `require_200` refuses any other successful status; `decode` turns a body into items. With
// `keyset`, a 405 (GitLab's cap on offset paging) continues by keyset: each page's Link
// rel="next" names the next one. Only the link's query is taken; the request goes to our own
// base address, whatever host the server writes into its links.
template <typename T, typename Decode>
std::expected<std::vector<T>, RestError> WalkPages(Client& client, const std::string& path, Query query,
                                                   bool page_on_first, bool require_200, Decode decode,
                                                   std::string* status_note = nullptr,
                                                   KeysetStart<T> keyset = nullptr) {
  std::vector<T> all;
  // One page: appends its items and tells whether there were any.
  auto read = [&](const Query& q) -> std::expected<std::pair<RestReply, bool>, RestError> {
    auto reply = client.Get(path, q);
    if (!reply) return std::unexpected(reply.error());
    if (require_200 && reply->response.status != 200) {
      if (status_note) *status_note = std::to_string(reply->response.status);
      return std::unexpected(RestError{reply->response.status, ""});
    }
    auto items = decode(reply->response.body);
    if (!items) return std::unexpected(RestError{reply->response.status, items.error()});
    bool empty = items->empty();
    for (auto& item : *items) all.push_back(std::move(item));
    return std::make_pair(std::move(*reply), !empty);
  };

  int page = 1;
  while (true) {
    if (page > 1 || page_on_first) query["page"] = std::to_string(page);
    auto got = read(query);
    if (!got && got.error().status == 405 && keyset) break;
    if (!got) return std::unexpected(got.error());
    if (!got->second || got->first.next_page <= page) return all;
    page = got->first.next_page;
  }

  query = keyset(all);
  while (true) {
    auto got = read(query);
    if (!got) return std::unexpected(got.error());
    auto link = got->first.response.Header("Link");
    auto next = link ? NextLink(*link) : std::nullopt;
    if (!got->second || !next) return all;
    auto url = ParseURL(*next);
    if (!url) {
      return std::unexpected(RestError{got->first.response.status, "unreadable next link: " + url.error().text()});
    }
    Query next_query = ParseQuery(url->raw_query);
    if (next_query == query) return all;  // a link back to this page would never end
    query = std::move(next_query);
  }
}

}  // namespace

namespace {

// The three member listings share paging, the 200 check and their failure texts.
Result<std::vector<MemberItem>> ListMemberPages(Client& client, const console::Console& out, const std::string& path,
                                            Query query, const std::string& op, const std::string& id, bool group) {
  std::string bad_status;
  auto members = WalkPages<MemberItem>(
      client, path, std::move(query), false, true,
      DecodeMembers, &bad_status);
  if (members) return std::move(*members);
  if (!bad_status.empty()) {
    return Fail(base::Sprintf("Gitlab:%s %s 调用成功, 但返回非预期的状态码 %d \n", op, id, std::stoi(bad_status)));
  }
  if (group && members.error().status == 404) {
    out.WarningPrintln(base::Sprintf("顶级组 %s 未找到, 确认组是否存在或有权限， 亦或为个人空间", id));
    return std::vector<MemberItem>{};
  }
  return Fail(base::Sprintf("Gitlab:%s %s 调用失败，错误原因：%s", op, id, members.error().text));
}

}  // namespace

Result<std::vector<MemberItem>> Client::ListProjectMembers(const std::string& pid) {
  return ListMemberPages(*this, io_.out, "projects/" + EscapePathID(pid) + "/members", {}, "ListProjectMembers", pid,
                     false);
}

Result<std::vector<MemberItem>> Client::ListProjectAllMembers(const std::string& pid) {
  return ListMemberPages(*this, io_.out, "projects/" + EscapePathID(pid) + "/members/all", {}, "ListProjectMembers", pid,
                     false);
}

Result<std::vector<MemberItem>> Client::ListGroupMembers(const std::string& gid) {
  return ListMemberPages(*this, io_.out, "groups/" + EscapePathID(gid) + "/members", {{"per_page", "200"}},
                     "ListGroupMembers", gid, true);
}

Result<std::vector<MergeRequestItem>> Client::ListMergeRequests(const std::string& pid, const std::string& state) {
  auto items = WalkPages<MergeRequestItem>(
      *this, "projects/" + EscapePathID(pid) + "/merge_requests",
      {{"state", state}, {"per_page", std::to_string(kPerPage)}}, true, false, DecodeMergeRequests);
  if (!items) return Fail(base::Sprintf("Gitlab:ListMergeRequests %s 调用失败，错误原因：%s", pid, items.error().text));
  return std::move(*items);
}

Result<std::vector<Webhook>> Client::ListProjectWebhooks(const std::string& pid) {
  auto items = WalkPages<Webhook>(
      *this, "projects/" + EscapePathID(pid) + "/hooks", {{"per_page", std::to_string(kPerPage)}}, true, false,
      DecodeWebhooks);
  if (!items) return Fail(base::Sprintf("Gitlab:ListProjectWebhooks %s 调用失败，错误原因：%s", pid, items.error().text));
  return std::move(*items);
}

Result<std::vector<ProjectItem>> Client::ListAllProjects(bool memberShip) {
  std::string bad_status;
  std::string membership = base::GoBool(memberShip);
  // Past the offset limit, go on by id in the order offset paging used (newest first), below
  // the last project already read.
  KeysetStart<ProjectItem> keyset = [&](std::vector<ProjectItem>& gathered) {
    Query q = {{"membership", membership}, {"per_page", std::to_string(kPerPage)}, {"pagination", "keyset"},
               {"order_by", "id"}, {"sort", "desc"}};
    if (!gathered.empty()) {
      auto lowest = std::min_element(gathered.begin(), gathered.end(),
                                     [](const ProjectItem& a, const ProjectItem& b) { return a.ID < b.ID; });
      q["id_before"] = std::to_string(lowest->ID);
    }
    return q;
  };
  auto items = WalkPages<ProjectItem>(
      *this, "projects", {{"membership", membership}, {"per_page", std::to_string(kPerPage)}}, true, true,
      DecodeProjects, &bad_status, keyset);
  if (items) return std::move(*items);
  std::string reason = items.error().text;
  if (!bad_status.empty()) reason = "unexpected status code " + bad_status;
  return Fail(base::Sprintf("Gitlab:ListAllProjects 调用失败，错误原因：%s", reason));
}

Result<ProjectItem> Client::GetProjectByPath(const std::string& magicPID) {
  auto fail = [&](const std::string& reason) {
    return Fail(base::Sprintf("Gitlab:GetProjectByPath %s 调用失败，错误原因：%s", magicPID, reason));
  };
  // The statistics carry the sizes that tell a dry run about disk space and a run about Git LFS
  // objects kept outside any .gitattributes; GitLab leaves them out for callers below Reporter.
  auto reply = Get("projects/" + EscapePathID(magicPID), {{"statistics", "true"}});
  if (!reply) return fail(reply.error().text);
  auto item = DecodeProject(reply->response.body);
  if (!item) return fail(item.error());
  return std::move(*item);
}

Result<std::vector<ProtectBranch>> Client::GetProjectProtectBranches(const std::string& magicPID) {
  auto items = WalkPages<ProtectBranch>(
      *this, "projects/" + EscapePathID(magicPID) + "/protected_branches", {{"per_page", std::to_string(kPerPage)}},
      true, false, DecodeProtectBranches);
  if (!items) {
    return Fail(base::Sprintf("Gitlab:GetProjectProtectBranches %s 调用失败，错误原因：%s", magicPID, items.error().text));
  }
  return std::move(*items);
}

std::string Client::GetVersion() {
  // Parallel tasks share the client: one of them asks, the others wait for its answer.
  Client& home = Home();
  std::lock_guard guard(home.version_lock_);
  std::string& version = home.ServerVer;
  if (!version.empty()) return version;
  version = "+unknown";
  auto reply = Get("version", {});
  if (!reply) return version;
  json doc = json::parse(reply->response.body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto it = doc.find("version");
    if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) version = it->get<std::string>();
  }
  return version;
}

Result<std::vector<User>> Client::GetAllUsers() {
  // Users page by an opaque cursor that cannot start in the middle: past the offset limit the
  // list is read again from the start by keyset, in the same order (newest first).
  KeysetStart<User> keyset = [](std::vector<User>& gathered) {
    gathered.clear();
    return Query{{"active", "true"}, {"per_page", std::to_string(kPerPage)}, {"pagination", "keyset"},
                 {"order_by", "id"}, {"sort", "desc"}};
  };
  auto items = WalkPages<User>(
      *this, "users", {{"active", "true"}, {"per_page", std::to_string(kPerPage)}}, true, false,
      DecodeUsers, nullptr, keyset);
  // A failed page is reported: a partial user list must not pass for the whole one.
  if (!items) return Fail(base::Sprintf("Gitlab:GetAllUsers 调用失败，错误原因：%s", items.error().text));
  return std::move(*items);
}

Err Client::ArchiveProject(int64_t id, bool archived) {
  // By numeric id, so no redirect of a moved path is involved; GitLab answers 201 also when the
  // project already is in the state asked for.
  const char* action = archived ? "archive" : "unarchive";
  auto reply = Get("projects/" + std::to_string(id) + "/" + action, {}, "POST");
  if (!reply) {
    Error err(base::Sprintf("Gitlab:%s %d 调用失败，错误原因：%s", archived ? "ArchiveProject" : "UnarchiveProject", id,
                            reply.error().text));
    err.status = reply.error().status;
    return err;
  }
  return std::nullopt;
}

Result<bool> Client::CurrentUserIsAdmin() {
  auto reply = Get("user", {});
  if (!reply) return Fail(base::Sprintf("Gitlab:GetCurrentUser 调用失败，错误原因：%s", reply.error().text));
  json doc = json::parse(reply->response.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("Gitlab:GetCurrentUser 调用失败，错误原因：json: reply is not an object");
  auto it = doc.find("is_admin");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

Result<std::shared_ptr<Client>> NewGitlabClient(const std::string& baseURL, const std::string& token,
                                                base::StopToken stop) {
  auto url = ParseURL(baseURL);
  if (!url) return Fail(base::Sprintf("Failed to create client: %s", url.error().text()));
  std::string origin;
  if (!url->host.empty() || !url->scheme.empty()) origin = url->scheme + "://" + url->host;
  std::string path = url->raw_path;
  if (url->opaque) origin.clear();  // "host:port" without "//": no host, requests will be refused
  if (!path.ends_with("/")) path += "/";
  if (!path.ends_with("api/v4/")) path += "api/v4/";
  if (!origin.empty() && !path.starts_with("/")) path = "/" + path;
  return std::make_shared<Client>(origin, path, token, stop);
}

}  // namespace pelmar::gitlab
