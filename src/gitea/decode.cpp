// Gitea's answers into the source records: pure functions, so that a fuzz target can feed them
// whatever a server might send.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json_depth.h"
#include "base/text.h"
#include "gitea/client.h"

namespace pelmar::gitea {

namespace {

using json = nlohmann::json;

// A member of the wrong type or a record without what makes it one; caught where the answer is
// decoded.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Wrong(const char* key, const char* what) {
  throw DecodeError(std::string("member \"") + key + "\" is not " + what);
}

// Readers: null and absent members are empty; a wrong type throws.
std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (!it->is_string()) Wrong(key, "a text");
  return it->get<std::string>();
}

int64_t Integer(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) Wrong(key, "an integer");
  // A count too large for int64_t reads as the largest one (it arrives as an unsigned number).
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return it->get<int64_t>();
}

bool Boolean(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) Wrong(key, "a boolean");
  return it->get<bool>();
}

// A list of texts; absent and null are empty.
std::vector<std::string> Texts(const json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) Wrong(key, "a list");
  for (const auto& item : *it) {
    if (!item.is_string()) Wrong(key, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

const json* Object(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_object()) Wrong(key, "an object");
  return &*it;
}

json Parse(const std::string& body) {
  // Walking a parsed value recurses per level: an answer nested absurdly deep is refused first.
  if (base::JsonDeeperThan(body)) throw DecodeError("answer nested too deep");
  return json::parse(body);
}

// Runs a decoder and turns every failure into the error text.
template <typename F>
auto Guarded(const std::string& body, F decode) -> Decoded<decltype(decode(std::declval<const json&>()))> {
  try {
    json doc = Parse(body);
    return decode(doc);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("json: ") + e.what());
  } catch (const DecodeError& e) {
    return std::unexpected(std::string("json: ") + e.what());
  }
}

template <typename T, typename Convert>
std::vector<T> ListOf(const json& doc, Convert convert) {
  if (!doc.is_array()) throw DecodeError("answer is not a list");
  std::vector<T> items;
  items.reserve(doc.size());
  for (const auto& element : doc) {
    if (!element.is_object()) throw DecodeError("list element is not an object");
    items.push_back(convert(element));
  }
  return items;
}

source::Project ToProject(const json& r) {
  source::Project p;
  p.ID = Integer(r, "id");
  p.PathWithNamespace = Text(r, "full_name");
  // Gitea has no nested namespaces: a repository is "owner/name", and without it no repository.
  if (std::count(p.PathWithNamespace.begin(), p.PathWithNamespace.end(), '/') != 1) {
    throw DecodeError("repository without an \"owner/name\" full_name");
  }
  bool is_private = Boolean(r, "private");
  bool internal = Boolean(r, "internal");
  p.Visibility = is_private ? "private" : internal ? "internal" : "public";
  p.SSHURLToRepo = Text(r, "ssh_url");
  p.HTTPURLToRepo = Text(r, "clone_url");
  p.Desc = Text(r, "description");
  p.DefaultBranch = Text(r, "default_branch");
  p.LastActivityAt = Text(r, "updated_at");
  if (auto it = r.find("size"); it != r.end() && !it->is_null()) {
    int64_t kib = Integer(r, "size");
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max() / 1024;
    if (kib >= 0) p.RepositorySize = std::min(kib, kMost) * 1024;
  }
  if (auto it = r.find("archived"); it != r.end()) p.Archived = Boolean(r, "archived");
  if (const json* perms = Object(r, "permissions")) {
    if (Boolean(*perms, "admin")) {
      p.AccessLevel = 50;
    } else if (Boolean(*perms, "push")) {
      p.AccessLevel = 30;
    } else if (Boolean(*perms, "pull")) {
      p.AccessLevel = 10;
    }
  }
  return p;
}

source::User ToUser(const json& u) {
  source::User user{Integer(u, "id"), Text(u, "login")};
  if (user.Username.empty()) user.Username = Text(u, "username");
  if (user.Username.empty()) throw DecodeError("user without a login");
  return user;
}

Team ToTeam(const json& t) {
  Team team{Integer(t, "id"), Text(t, "name"), 0};
  std::string word = Text(t, "permission");
  // Teams set up unit by unit say "none" here and give the code unit's permission in units_map.
  if (word.empty() || word == "none") {
    if (const json* units = Object(t, "units_map")) word = Text(*units, "repo.code");
  }
  if (word.empty()) return team;
  auto level = MemberLevel(word);
  if (!level) throw DecodeError("unknown team permission \"" + word + "\"");
  team.Level = level->empty() ? 0 : std::stoi(*level);
  return team;
}

// Gitea's hook events and the target's flags they set; every other event has no counterpart.
struct EventFlags {
  std::string_view event;
  bool source::Webhook::*first;
  bool source::Webhook::*second;
};
constexpr EventFlags kEvents[] = {
    {"push", &source::Webhook::PushEvents, &source::Webhook::TagPushEvents},
    {"pull_request", &source::Webhook::MergeRequestEvents, nullptr},
    {"issue_comment", &source::Webhook::NoteEvents, nullptr},
    {"pull_request_comment", &source::Webhook::NoteEvents, nullptr},
};

source::Webhook ToHook(const json& h) {
  source::Webhook hook;
  if (const json* config = Object(h, "config")) hook.URL = Text(*config, "url");
  for (const auto& event : Texts(h, "events")) {
    auto known = std::find_if(std::begin(kEvents), std::end(kEvents), [&](const EventFlags& e) { return e.event == event; });
    if (known != std::end(kEvents)) {
      hook.*(known->first) = true;
      if (known->second) hook.*(known->second) = true;
    } else if (std::find(hook.Unmapped.begin(), hook.Unmapped.end(), event) == hook.Unmapped.end()) {
      hook.Unmapped.push_back(event);
    }
  }
  // The API never shows a hook's secret (nor its authorization header).
  hook.SecretUnreadable = true;
  return hook;
}

// Writers may (30) unless the rule narrows it; what the levels cannot say is held at maintainers
// (40) and named.
source::BranchRule ToBranchRule(const json& b) {
  source::BranchRule rule;
  rule.Name = Text(b, "rule_name");
  if (rule.Name.empty()) rule.Name = Text(b, "branch_name");
  if (rule.Name.empty()) throw DecodeError("branch protection without a rule_name or branch_name");
  rule.AllowPush = {30};
  rule.AllowMerge = {30};
  bool push_listed = !Texts(b, "push_whitelist_usernames").empty() || !Texts(b, "push_whitelist_teams").empty();
  if (!Boolean(b, "enable_push")) {
    rule.AllowPush = {40};
    rule.Narrowed.push_back("禁止直接推送");
  } else if (Boolean(b, "enable_push_whitelist")) {
    // An allow list that names nobody lets nobody push.
    rule.AllowPush = {40};
    rule.Narrowed.push_back(push_listed ? "推送限于指定用户或团队" : "禁止直接推送");
  }
  if (Boolean(b, "enable_merge_whitelist")) {
    rule.AllowMerge = {40};
    rule.Narrowed.push_back("合并限于指定用户或团队");
  }
  if (int64_t approvals = Integer(b, "required_approvals"); approvals > 0) {
    rule.AllowMerge = {40};
    rule.Narrowed.push_back(base::Sprintf("合并需要 %d 个审批", approvals));
  }
  return rule;
}

}  // namespace

std::optional<std::string> MemberLevel(const std::string& permission) {
  if (permission == "read") return "10";
  if (permission == "write") return "30";
  if (permission == "admin" || permission == "owner") return "40";
  if (permission == "none") return "";
  return std::nullopt;
}

Decoded<std::vector<source::Project>> DecodeRepos(const std::string& body) {
  return Guarded(body, [](const json& doc) { return ListOf<source::Project>(doc, ToProject); });
}

Decoded<std::vector<source::Project>> DecodeRepoSearch(const std::string& body) {
  return Guarded(body, [](const json& doc) {
    if (!doc.is_object()) throw DecodeError("search answer is not an object");
    if (auto ok = doc.find("ok"); ok != doc.end() && ok->is_boolean() && !ok->get<bool>()) {
      throw DecodeError("search answer says it failed");
    }
    auto data = doc.find("data");
    if (data == doc.end()) throw DecodeError("search answer without \"data\"");
    if (data->is_null()) return std::vector<source::Project>{};
    return ListOf<source::Project>(*data, ToProject);
  });
}

Decoded<source::Project> DecodeRepo(const std::string& body) {
  return Guarded(body, [](const json& doc) {
    if (!doc.is_object()) throw DecodeError("answer is not an object");
    return ToProject(doc);
  });
}

Decoded<std::vector<source::User>> DecodeUsers(const std::string& body) {
  return Guarded(body, [](const json& doc) { return ListOf<source::User>(doc, ToUser); });
}

Decoded<source::User> DecodeUser(const std::string& body) {
  return Guarded(body, [](const json& doc) {
    if (!doc.is_object()) throw DecodeError("answer is not an object");
    return ToUser(doc);
  });
}

Decoded<std::string> DecodePermission(const std::string& body) {
  return Guarded(body, [](const json& doc) {
    if (!doc.is_object()) throw DecodeError("answer is not an object");
    std::string word = Text(doc, "permission");
    auto level = MemberLevel(word);
    if (!level) throw DecodeError("unknown permission \"" + word + "\"");
    return *level;
  });
}

Decoded<std::vector<Team>> DecodeTeams(const std::string& body) {
  return Guarded(body, [](const json& doc) { return ListOf<Team>(doc, ToTeam); });
}

Decoded<std::vector<source::Webhook>> DecodeHooks(const std::string& body) {
  return Guarded(body, [](const json& doc) { return ListOf<source::Webhook>(doc, ToHook); });
}

Decoded<std::vector<source::BranchRule>> DecodeBranchProtections(const std::string& body) {
  return Guarded(body, [](const json& doc) { return ListOf<source::BranchRule>(doc, ToBranchRule); });
}

}  // namespace pelmar::gitea
