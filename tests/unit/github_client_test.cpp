#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "github/client.h"
#include "http/http.h"
#include "server.h"
#include "stop.h"

namespace {

using json = nlohmann::json;
using pelmar::base::StopToken;
using pelmar::github::Client;
using pelmar::github::NewClient;
using pelmar::testing::SourceDir;
using pelmar::testing::StandIn;
using pelmar::testing::TempDir;
using std::chrono::milliseconds;
namespace source = pelmar::source;

constexpr const char* kToken = "ghp-unit-secret-token";
constexpr const char* kBobToken = "ghp-bob-token";      // bob: push on widgets, read elsewhere
constexpr const char* kDaveToken = "ghp-dave-token";    // dave: triage on widgets
constexpr const char* kPagerToken = "ghp-pager-token";  // pager: owns 230 repositories

void UnsetProxies() {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy", "ALL_PROXY",
                           "all_proxy"}) {
    ::unsetenv(name);
  }
}

template <typename T>
std::optional<pelmar::Error> Failure(const pelmar::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

json Fixture() {
  json fixture = json::parse(R"({
    "token_user": "octo-admin",
    "tokens": {"ghp-bob-token": "bob", "ghp-dave-token": "dave", "ghp-pager-token": "pager"},
    "users": [{"login": "octo-admin", "id": 1}, {"login": "alice", "id": 2}, {"login": "bob", "id": 3},
              {"login": "carol", "id": 4}, {"login": "dave", "id": 5}, {"login": "erin", "id": 6},
              {"login": "frank", "id": 7}, {"login": "mallory", "id": 8}, {"login": "pager", "id": 9}],
    "orgs": [{"login": "acme", "id": 900, "default_repository_permission": "read",
              "members": {"octo-admin": "admin", "alice": "member", "bob": "member", "erin": "member"},
              "teams": [{"slug": "core", "id": 31, "members": ["alice", "bob"],
                         "repos": {"widgets": "push", "gadgets": "maintain"}}]}],
    "repos": [
      {"owner": "acme", "name": "widgets", "id": 1001, "visibility": "private", "default_branch": "main",
       "description": "Widgets service", "size": 2048, "pushed_at": "2024-05-01T10:00:00Z",
       "collaborators": {"carol": "pull", "dave": "triage", "bob": "push", "erin": "maintain", "frank": "admin"},
       "protection": {
         "checks": {"required_status_checks": ["ci"], "enforce_admins": true},
         "frozen": {"lock_branch": true},
         "main": {"reviews": {"required_approving_review_count": 2},
                  "restrictions": {"users": ["alice"], "teams": ["core"], "apps": []}},
         "nobody": {"restrictions": {"users": [], "teams": [], "apps": []}},
         "owners": {"reviews": {"required_approving_review_count": 0, "require_code_owner_reviews": true}},
         "plain": {},
         "release/1.x": {"reviews": {"required_approving_review_count": 0}}}},
      {"owner": "acme", "name": "gadgets", "id": 1002, "visibility": "public", "default_branch": "main",
       "description": "Gadgets library", "size": 512, "pushed_at": "2024-04-11T08:30:00Z",
       "hooks": [
         {"url": "https://ci.acme.test/hooks/github", "events": ["push", "pull_request"], "secret": "s3cr3t"},
         {"url": "https://all.acme.test/", "events": ["*"]},
         {"url": "https://chat.acme.test/notify",
          "events": ["issue_comment", "watch", "commit_comment", "watch", "deployment_status",
                     "pull_request_review_comment"]}]},
      {"owner": "acme", "name": "tools", "id": 1003, "visibility": "internal", "default_branch": "trunk",
       "description": null, "size": 0, "pushed_at": "2024-03-02T12:00:00Z", "archived": true,
       "collaborators": {"octo-admin": "admin"}},
      {"owner": "octo-admin", "name": "dotfiles", "id": 1004, "visibility": "private", "size": 12}
    ],
    "renamed": {"acme/old-gadgets": "acme/gadgets"}
  })");
  for (int i = 0; i < 230; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d", i);
    fixture["repos"].push_back({{"owner", "pager"}, {"name", name}, {"id", 5000 + i}});
  }
  return fixture;
}

class GithubClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UnsetProxies();
    dir_ = new TempDir();
    std::string fixture = dir_->path() + "/fixture.json";
    std::ofstream(fixture) << Fixture().dump();
    server_ = new StandIn({"python3", SourceDir() + "/tests/fakes/fake_github.py", "--fixture", fixture, "--token", kToken,
                           "--ssh-url-template", "ssh://git@127.0.0.1/{path}.git"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    Control("POST", "/_control/faults/clear", "{}");
    Control("POST", "/_control/ratelimit", R"({"limit": 5000, "window": 3600, "status": 403})");
    Control("POST", "/_control/clear", "{}");
    client_ = Make(kToken);
  }

  // A client whose waits are recorded and end at once: the stand-in's windows and holds are
  // ended meanwhile, as if the time had passed.
  std::shared_ptr<Client> Make(const std::string& token, const std::string& suffix = "") {
    auto client = NewClient(Base() + suffix, token, pelmar::testing::ProcessToken()).value();
    client->SetSleeper([this](milliseconds wait, const StopToken&) {
      waits_.push_back(wait);
      Control("POST", "/_control/ratelimit/expire", "{}");
      return true;
    });
    return client;
  }

  static std::string Base() { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  static json Control(const std::string& method, const std::string& path, const std::string& body) {
    pelmar::http::Request request{.stop = pelmar::testing::ProcessToken()};
    request.method = method;
    request.url = Base() + path;
    request.body = body;
    request.headers = {{"Content-Type", "application/json"}};
    auto reply = pelmar::http::Do(request);
    if (!reply) {
      ADD_FAILURE() << reply.error().text();
      return {};
    }
    return json::parse(reply->body, nullptr, false);
  }

  static void Fault(const json& fault) { Control("POST", "/_control/fault", fault.dump()); }

  // The logged API requests, as "METHOD path?query".
  static std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& r : Control("GET", "/_control/requests", "")) {
      std::string query = r.value("query", "");
      out.push_back(r.value("method", "") + " " + r.value("path", "") + (query.empty() ? "" : "?" + query));
    }
    return out;
  }

  static int EarlyRequests() { return Control("GET", "/_control/ratelimit", "").value("early_requests", -1); }

  static json RepoState(const std::string& full_name) {
    const json state = Control("GET", "/_control/state", "");
    for (const auto& r : state["repos"]) {
      if (r["owner"].get<std::string>() + "/" + r["name"].get<std::string>() == full_name) return r;
    }
    return {};
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  static TempDir* dir_;
  static StandIn* server_;
  std::shared_ptr<Client> client_;
  std::vector<milliseconds> waits_;
};

TempDir* GithubClientTest::dir_ = nullptr;
StandIn* GithubClientTest::server_ = nullptr;

TEST_F(GithubClientTest, EndpointFormsAndTheHeadersSent) {
  struct Case {
    std::string suffix;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{"", ""}, {"/", ""}, {"/api/v3", "/api/v3"}, {"/api/v3/", "/api/v3"}}) {
    Control("POST", "/_control/clear", "{}");
    auto client = Make(kToken, c.suffix);
    EXPECT_EQ(client->BaseURL(), Base() + c.prefix) << c.suffix;
    auto project = client->GetProject("acme/widgets");
    ASSERT_TRUE(project) << project.error().text();
    auto log = Control("GET", "/_control/requests", "");
    ASSERT_EQ(log.size(), 1u) << c.suffix;
    EXPECT_EQ(log[0]["path"], c.prefix + "/repos/acme/widgets");
    json headers;
    for (auto it = log[0]["headers"].begin(); it != log[0]["headers"].end(); ++it) {
      std::string name = it.key();
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      headers[name] = *it;
    }
    EXPECT_EQ(headers["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(headers["accept"], "application/vnd.github+json");
    EXPECT_EQ(headers["x-github-api-version"], "2022-11-28");
  }

  for (std::string bad : {"ftp://example.com", "127.0.0.1:8080", "https://", "https://user:pw-secret@example.com",
                          "https://example.com/api/v3?x=1"}) {
    auto client = NewClient(bad, kToken, pelmar::testing::ProcessToken());
    ASSERT_FALSE(client) << bad;
    EXPECT_NE(client.error().text().find("GitHub apiEndpoint"), std::string::npos);
    EXPECT_EQ(client.error().text().find("pw-secret"), std::string::npos) << client.error().text();
  }
}

TEST_F(GithubClientTest, ProjectRecordsInGitlabTerms) {
  struct Case {
    const char* token;
    const char* path;
    int64_t id;
    const char* visibility;
    const char* desc;
    const char* branch;
    int64_t bytes;
    int access;
    const char* pushed;
    bool archived;
  };
  const Case cases[] = {
      {kToken, "acme/widgets", 1001, "private", "Widgets service", "main", 2048 * 1024, 50, "2024-05-01T10:00:00Z", false},
      {kBobToken, "acme/widgets", 1001, "private", "Widgets service", "main", 2048 * 1024, 30, "2024-05-01T10:00:00Z",
       false},
      {kDaveToken, "acme/widgets", 1001, "private", "Widgets service", "main", 2048 * 1024, 20, "2024-05-01T10:00:00Z",
       false},
      {kBobToken, "acme/gadgets", 1002, "public", "Gadgets library", "main", 512 * 1024, 40, "2024-04-11T08:30:00Z",
       false},
      {kDaveToken, "acme/gadgets", 1002, "public", "Gadgets library", "main", 512 * 1024, 10, "2024-04-11T08:30:00Z",
       false},
      {kToken, "acme/tools", 1003, "internal", "", "trunk", 0, 50, "2024-03-02T12:00:00Z", true},
  };
  for (const Case& c : cases) {
    auto project = Make(c.token)->GetProject(c.path);
    ASSERT_TRUE(project) << c.path << ": " << project.error().text();
    EXPECT_EQ(project->ID, c.id) << c.path;
    EXPECT_EQ(project->PathWithNamespace, c.path);
    EXPECT_EQ(project->Visibility, c.visibility) << c.path;
    EXPECT_EQ(project->Desc, c.desc) << c.path;
    EXPECT_EQ(project->DefaultBranch, c.branch) << c.path;
    EXPECT_EQ(project->RepositorySize, c.bytes) << c.path;
    EXPECT_EQ(project->AccessLevel, c.access) << c.path << " " << c.token;
    EXPECT_EQ(project->LastActivityAt, c.pushed) << c.path;
    EXPECT_EQ(project->Archived, c.archived) << c.path;
    EXPECT_EQ(project->HTTPURLToRepo, Base() + "/" + c.path + ".git");
    EXPECT_EQ(project->SSHURLToRepo, std::string("ssh://git@127.0.0.1/") + c.path + ".git");
    EXPECT_FALSE(project->LFSObjectsSize);
  }
  EXPECT_TRUE(waits_.empty());
}

TEST_F(GithubClientTest, ListingsFollowLinkOverEveryPage) {
  auto pager = Make(kPagerToken);
  auto projects = pager->ListProjects(false);
  ASSERT_TRUE(projects) << projects.error().text();
  ASSERT_EQ(projects->size(), 230u);
  std::set<std::string> names;
  for (const auto& p : *projects) names.insert(p.PathWithNamespace);
  EXPECT_EQ(names.size(), 230u);
  EXPECT_EQ(projects->front().PathWithNamespace, "pager/r000");
  EXPECT_EQ(projects->back().PathWithNamespace, "pager/r229");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /user/repos?per_page=100",
                                                  "GET /user/repos?per_page=100&page=2",
                                                  "GET /user/repos?per_page=100&page=3"}));

  // Every readable repository, or only those the user owns or collaborates on.
  struct Case {
    bool as_member;
    std::vector<std::string> paths;
    std::string query;
  };
  const Case cases[] = {
      {false, {"acme/gadgets", "acme/tools", "acme/widgets", "octo-admin/dotfiles"}, "per_page=100"},
      {true, {"acme/tools", "octo-admin/dotfiles"}, "per_page=100&affiliation=owner%2Ccollaborator"},
  };
  for (const Case& c : cases) {
    Control("POST", "/_control/clear", "{}");
    auto listed = client_->ListProjects(c.as_member);
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> paths;
    for (const auto& p : *listed) paths.push_back(p.PathWithNamespace);
    EXPECT_EQ(paths, c.paths) << c.as_member;
    EXPECT_EQ(Requests(), std::vector<std::string>{"GET /user/repos?" + c.query});
  }
}

TEST_F(GithubClientTest, UsersAreTheCollaboratorsAndOrganisationMembersOnce) {
  auto users = client_->ListUsers(false);
  ASSERT_TRUE(users) << users.error().text();
  std::multiset<std::string> logins;
  for (const auto& u : *users) {
    logins.insert(u.Username);
    EXPECT_NE(u.ID, 0) << u.Username;
  }
  EXPECT_EQ(logins, (std::multiset<std::string>{"alice", "bob", "carol", "dave", "erin", "frank", "octo-admin"}));

  // bob may push to widgets only: the other repositories' collaborators are not asked for.
  Control("POST", "/_control/clear", "{}");
  auto seen_by_bob = Make(kBobToken)->ListUsers(true);
  ASSERT_TRUE(seen_by_bob) << seen_by_bob.error().text();
  for (const auto& request : Requests()) {
    if (request.find("/collaborators") != std::string::npos) {
      EXPECT_EQ(request, "GET /repos/acme/widgets/collaborators?affiliation=all&per_page=100");
    }
  }
}

TEST_F(GithubClientTest, MembersDirectAndInheritedWithLevels) {
  const std::vector<std::pair<std::string, std::string>> direct = {
      {"carol", "10"}, {"dave", "10"}, {"bob", "30"}, {"erin", "40"}, {"frank", "40"}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    auto all = direct;
    all.insert(all.end(), more.begin(), more.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  struct Case {
    source::MemberQuery query;
    std::vector<std::pair<std::string, std::string>> members;
    std::optional<size_t> inherited;
  };
  const Case cases[] = {
      {{.inherited = false, .count_inherited = false}, with({}), std::nullopt},
      {{.inherited = false, .count_inherited = true}, with({}), 2},
      {{.inherited = true, .count_inherited = false}, with({{"alice", "30"}, {"octo-admin", "40"}}), 2},
  };
  for (const Case& c : cases) {
    std::string held;
    auto members = client_->ListMembers("acme/widgets", c.query, pelmar::console::Console(&held));
    EXPECT_FALSE(members.error) << members.error->text();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : members.members) got.emplace_back(m.Username, m.AccessLevel);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.members) << c.query.inherited << c.query.count_inherited;
    EXPECT_EQ(members.own, 5u);
    EXPECT_EQ(members.inherited, c.inherited) << c.query.inherited << c.query.count_inherited;
    EXPECT_EQ(held, "");
  }

  // dave (triage) may not list them: the refusal is final, named, and said on the console.
  Control("POST", "/_control/clear", "{}");
  std::string held;
  auto refused = Make(kDaveToken)->ListMembers("acme/widgets", {.inherited = true}, pelmar::console::Console(&held));
  ASSERT_TRUE(refused.error);
  const std::string text = "GET " + Base() +
                           "/repos/acme/widgets/collaborators?affiliation=direct&per_page=100: 403 Must have push "
                           "access to view repository collaborators.";
  EXPECT_EQ(refused.error->text(), text);
  EXPECT_EQ(refused.error->status, 403);
  EXPECT_TRUE(refused.members.empty());
  EXPECT_NE(held.find("调用 GitHub 获取 [acme/widgets] 项目成员信息失败，" + text), std::string::npos) << held;
  EXPECT_EQ(Requests().size(), 1u);

  // A failed wider listing costs the inherited ones only, and is said only when they were asked for.
  for (bool inherited : {false, true}) {
    Control("POST", "/_control/clear", "{}");
    Fault({{"kind", "custom"}, {"status", 403}, {"body", {{"message", "Resource not accessible by integration"}}},
           {"path_prefix", "/repos/acme/widgets/collaborators"}, {"query_contains", "affiliation=all"}, {"count", 1}});
    std::string lines;
    auto members = client_->ListMembers("acme/widgets", {.inherited = inherited, .count_inherited = true},
                                        pelmar::console::Console(&lines));
    EXPECT_FALSE(members.error);
    EXPECT_EQ(members.members.size(), 5u);
    EXPECT_EQ(members.own, 5u);
    EXPECT_FALSE(members.inherited);
    EXPECT_EQ(lines.find("Resource not accessible by integration") != std::string::npos, inherited) << lines;
  }
}

TEST_F(GithubClientTest, WebhookEventsMapToTheTargetsFlags) {
  auto hooks = client_->ListWebhooks("acme/gadgets");
  ASSERT_TRUE(hooks) << hooks.error().text();
  struct Case {
    std::string url;
    bool push, tag_push, merge_request, note;
    std::vector<std::string> unmapped;
  };
  const std::vector<Case> cases = {
      {"https://ci.acme.test/hooks/github", true, true, true, false, {}},
      {"https://all.acme.test/", true, true, true, true, {}},
      {"https://chat.acme.test/notify", false, false, false, true, {"watch", "deployment_status"}},
  };
  ASSERT_EQ(hooks->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& hook = (*hooks)[i];
    const auto& c = cases[i];
    EXPECT_EQ(hook.URL, c.url);
    EXPECT_EQ(hook.PushEvents, c.push) << c.url;
    EXPECT_EQ(hook.TagPushEvents, c.tag_push) << c.url;
    EXPECT_EQ(hook.MergeRequestEvents, c.merge_request) << c.url;
    EXPECT_EQ(hook.NoteEvents, c.note) << c.url;
    EXPECT_EQ(hook.Unmapped, c.unmapped) << c.url;
    EXPECT_TRUE(hook.SecretUnreadable);
    EXPECT_EQ(hook.SecretToken, "");
    EXPECT_EQ(hook.Description, "");
  }
}

TEST_F(GithubClientTest, BranchProtectionBecomesLevelsNeverMorePermissive) {
  auto rules = client_->ListBranchRules("acme/widgets");
  ASSERT_TRUE(rules) << rules.error().text();
  struct Case {
    std::string name;
    std::vector<int> merge;
    std::vector<int> push;
    std::vector<std::string> narrowed;
  };
  const std::vector<Case> cases = {
      {"checks", {30}, {30}, {}},
      {"frozen", {40}, {40}, {"分支已锁定"}},
      {"main", {40}, {40}, {"禁止直接推送", "推送限于指定用户或团队", "合并需要 2 个审批", "合并限于指定用户或团队"}},
      {"nobody", {40}, {40}, {"禁止直接推送", "合并限于指定用户或团队"}},
      {"owners", {40}, {40}, {"禁止直接推送", "合并需要 1 个审批"}},
      {"plain", {30}, {30}, {}},
      {"release/1.x", {30}, {40}, {"禁止直接推送"}},
  };
  ASSERT_EQ(rules->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& rule = (*rules)[i];
    EXPECT_EQ(rule.Name, cases[i].name);
    EXPECT_EQ(rule.AllowMerge, cases[i].merge) << rule.Name;
    EXPECT_EQ(rule.AllowPush, cases[i].push) << rule.Name;
    EXPECT_EQ(rule.Narrowed, cases[i].narrowed) << rule.Name;
  }
  // A branch name with a slash is asked for as it is.
  auto log = Requests();
  EXPECT_NE(std::find(log.begin(), log.end(), "GET /repos/acme/widgets/branches/release/1.x/protection"), log.end());
  EXPECT_EQ(log[0], "GET /repos/acme/widgets/branches?protected=true&per_page=100");
}

TEST_F(GithubClientTest, FreezeArchivesAndAdminRightsAreChecked) {
  auto project = client_->GetProject("acme/gadgets");
  ASSERT_TRUE(project) << project.error().text();
  EXPECT_TRUE(client_->MayFreeze(*project).value());
  EXPECT_FALSE(client_->MissingRights(*project));
  for (bool frozen : {true, false}) {
    Control("POST", "/_control/clear", "{}");
    EXPECT_FALSE(client_->Freeze(*project, frozen));
    EXPECT_EQ(RepoState("acme/gadgets")["archived"], frozen);
    auto log = Control("GET", "/_control/requests", "");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "PATCH");
    EXPECT_EQ(log[0]["path"], "/repos/acme/gadgets");
  }

  auto bob = Make(kBobToken);
  auto seen = bob->GetProject("acme/gadgets");
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_FALSE(bob->MayFreeze(*seen).value());
  auto missing = bob->MissingRights(*seen);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text(), "GitHub 令牌对仓库 acme/gadgets 缺少 admin 权限，无法读取 Webhook 和保护分支");
  auto refused = bob->Freeze(*seen, true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->text(), "PATCH " + Base() + "/repos/acme/gadgets: 403 Must have admin rights to Repository.");
  EXPECT_EQ(RepoState("acme/gadgets")["archived"], false);
}

TEST_F(GithubClientTest, MovedRepositoryIsFollowedWithinTheApiOnly) {
  for (std::string suffix : {"", "/api/v3"}) {
    Control("POST", "/_control/clear", "{}");
    auto project = Make(kToken, suffix)->GetProject("acme/old-gadgets");
    ASSERT_TRUE(project) << project.error().text();
    EXPECT_EQ(project->PathWithNamespace, "acme/gadgets");
    EXPECT_EQ(project->ID, 1002);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"GET " + suffix + "/repos/acme/old-gadgets",
                                                    "GET " + suffix + "/repositories/1002"}));
  }

  // A Location or a next page elsewhere (another host, outside the API prefix, a path climbing
  // out of it) is not asked for: the token stays with this API.
  struct Case {
    std::string kind;
    json fault;
  };
  const std::string repo = R"([{"id": 1, "full_name": "acme/one"}])";
  auto next = [&](const std::string& url) {
    return json{{"body", json::parse(repo)}, {"headers", {{"Link", "<" + url + ">; rel=\"next\""}}}};
  };
  auto moved = [](long status, const std::string& url) {
    return json{{"status", status}, {"headers", {{"Location", url}}}};
  };
  const Case cases[] = {
      {"location", moved(301, "http://elsewhere.example/api/v3/repositories/1002")},
      {"location", moved(301, "/other/repositories/1002")},
      {"location", moved(307, Base() + "/api/v3/repos/../../other")},
      {"location", moved(301, "https://127.0.0.1:" + std::to_string(server_->port()) + "/api/v3/repositories/1002")},
      {"link", next("http://elsewhere.example/api/v3/user/repos?page=2")},
      {"link", next(Base() + "/elsewhere/user/repos?page=2")},
      {"link", next(Base() + "/api/v3/%2e%2e/user/repos?page=2")},
  };
  for (const Case& c : cases) {
    Control("POST", "/_control/clear", "{}");
    json fault = c.fault;
    fault["kind"] = "custom";
    fault["count"] = 1;
    fault["path_prefix"] = c.kind == "link" ? "/user/repos" : "/repos/acme/gadgets";
    Fault(fault);
    auto client = Make(kToken, "/api/v3");
    if (c.kind == "link") {
      auto listed = client->ListProjects(false);
      ASSERT_TRUE(listed) << listed.error().text();
      EXPECT_EQ(listed->size(), 1u);
    } else {
      auto project = client->GetProject("acme/gadgets");
      ASSERT_FALSE(project);
      EXPECT_NE(project.error().text().find("未跟随"), std::string::npos) << project.error().text();
    }
    EXPECT_EQ(Requests().size(), 1u) << fault.dump();
  }
}

TEST_F(GithubClientTest, RefusalsAreFinalAndNamed) {
  struct Case {
    const char* token;
    const char* path;
    long status;
    std::string message;
  };
  const Case cases[] = {
      {kBobToken, "/hooks", 403, "Must have admin rights to Repository."},
      {"ghp-unknown", "", 401, "Bad credentials"},
      {kDaveToken, "/collaborators", 403, "Must have push access to view repository collaborators."},
  };
  for (const Case& c : cases) {
    Control("POST", "/_control/clear", "{}");
    auto client = Make(c.token);
    std::string path = c.path;
    std::string held;
    std::optional<pelmar::Error> got = path == "/hooks"          ? Failure(client->ListWebhooks("acme/widgets"))
                                       : path.empty()            ? Failure(client->GetProject("acme/widgets"))
                                                                 : client->ListMembers("acme/widgets", {},
                                                                                       pelmar::console::Console(&held))
                                                                       .error;
    ASSERT_TRUE(got) << c.message;
    EXPECT_EQ(got->status, c.status);
    EXPECT_TRUE(got->text().ends_with(": " + std::to_string(c.status) + " " + c.message)) << got->text();
    EXPECT_EQ(got->text().find(c.token), std::string::npos);
    EXPECT_EQ(Requests().size(), 1u) << c.message;
  }
  EXPECT_TRUE(waits_.empty());

  auto missing = client_->GetProject("acme/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "GET " + Base() + "/repos/acme/none: 404 Not Found");
}

TEST_F(GithubClientTest, ServerErrorsAreRetriedAndBadAnswersAreClearErrors) {
  Fault({{"kind", "5xx"}, {"status", 502}, {"path_prefix", "/repos/acme/tools"}, {"count", 2}});
  auto project = client_->GetProject("acme/tools");
  ASSERT_TRUE(project) << project.error().text();
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_EQ(waits_.size(), 2u);

  struct Case {
    std::string kind;
    std::string path;
  };
  const Case cases[] = {{"notjson", "/repos/acme/tools"}, {"shape", "/repos/acme/tools"}, {"notjson", "/user/repos"},
                        {"shape", "/user/repos"},        {"shape", "/repos/acme/gadgets/hooks"},
                        {"custom", "/repos/acme/tools"}};
  for (const Case& c : cases) {
    Control("POST", "/_control/faults/clear", "{}");
    json fault = {{"kind", c.kind}, {"path_prefix", c.path}, {"count", 1}};
    if (c.kind == "custom") fault["body"] = {{"id", "1003"}, {"full_name", "acme/tools"}};  // an id as text
    Fault(fault);
    std::optional<pelmar::Error> got = c.path == "/user/repos"     ? Failure(client_->ListProjects(false))
                                       : c.path.ends_with("/hooks") ? Failure(client_->ListWebhooks("acme/gadgets"))
                                                                    : Failure(client_->GetProject("acme/tools"));
    ASSERT_TRUE(got) << c.kind << " " << c.path;
    EXPECT_NE(got->text().find("的回复无法读取：json: "), std::string::npos) << got->text();
    EXPECT_TRUE(got->text().starts_with("GET " + Base() + c.path)) << got->text();
  }
}

// The local clock time of an epoch second, as the console shows the end of a wait.
std::string Clock(std::time_t epoch) {
  std::tm local{};
  localtime_r(&epoch, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

TEST_F(GithubClientTest, RateLimitedAnswersAreWaitedOutAndSentAgain) {
  const std::time_t reset = std::time(nullptr) + 600;
  const std::string spent = "GitHub API 请求额度已用完，等待到 " + Clock(reset + 1) + " 再继续";
  const std::string retry = "GitHub API 要求稍后重试，等待到 ";
  struct Case {
    json fault;
    std::string line;
    milliseconds at_least;
  };
  const json limited = {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(reset)}};
  const Case cases[] = {
      {{{"kind", "secondary"}, {"retry_after", 60}}, retry, milliseconds(59000)},
      // (a 429 announcing no wait: it also holds the host's gate for other threads otherwise)
      {{{"kind", "secondary"}, {"status", 429}, {"retry_after", 0}}, retry, milliseconds(0)},
      {{{"kind", "custom"}, {"status", 403}, {"headers", limited}, {"body", {{"message", "API rate limit exceeded"}}}},
       spent, milliseconds(590000)},
      {{{"kind", "custom"}, {"status", 429}, {"headers", limited}, {"body", {{"message", "API rate limit exceeded"}}}},
       spent, milliseconds(590000)},
  };
  for (const Case& c : cases) {
    Control("POST", "/_control/clear", "{}");
    waits_.clear();
    json fault = c.fault;
    fault["path_prefix"] = "/repos/acme/tools";
    fault["count"] = 1;
    Fault(fault);
    std::string held;
    auto view = client_->ForTask({.out = pelmar::console::Console(&held), .stop = pelmar::testing::ProcessToken()});
    auto project = view->GetProject("acme/tools");
    ASSERT_TRUE(project) << fault.dump() << ": " << project.error().text();
    EXPECT_EQ(Requests().size(), 2u) << fault.dump();
    ASSERT_EQ(waits_.size(), 1u) << fault.dump();
    EXPECT_GE(waits_[0], c.at_least) << fault.dump();
    EXPECT_EQ(Count(held, c.line), 1u) << held;
    EXPECT_EQ(EarlyRequests(), 0) << fault.dump();
  }

  // The budget spent on a successful answer: the next request waits for the reset first.
  Control("POST", "/_control/ratelimit", R"({"limit": 2, "window": 3600})");
  Control("POST", "/_control/clear", "{}");
  waits_.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_->GetProject("acme/tools"));
  EXPECT_EQ(Requests().size(), 3u);
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_GT(waits_[0], milliseconds(3500 * 1000));
  EXPECT_EQ(EarlyRequests(), 0);
}

TEST_F(GithubClientTest, TwoTasksShareTheWaitForTheReset) {
  // Three requests spend the budget; the two tasks' requests after the reset leave one.
  Control("POST", "/_control/ratelimit", R"({"limit": 3, "window": 3600})");
  Control("POST", "/_control/clear", "{}");
  // Both tasks must be waiting before the time moves on; a generous bound keeps a broken client
  // from hanging the test.
  std::mutex lock;
  std::condition_variable changed;
  int arrived = 0;
  bool expired = false;
  client_->SetSleeper([&](milliseconds, const StopToken&) {
    std::unique_lock guard(lock);
    if (++arrived == 2) {
      Control("POST", "/_control/ratelimit/expire", "{}");
      expired = true;
      changed.notify_all();
    }
    changed.wait_for(guard, std::chrono::seconds(60), [&] { return expired; });
    return true;
  });
  ASSERT_TRUE(client_->GetProject("acme/tools"));
  ASSERT_TRUE(client_->GetProject("acme/tools"));
  ASSERT_TRUE(client_->GetProject("acme/widgets"));  // remaining 0 now

  std::string held[2];
  bool ok[2] = {false, false};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.emplace_back([&, i] {
      auto view = client_->ForTask({.out = pelmar::console::Console(&held[i]), .stop = pelmar::testing::ProcessToken()});
      ok[i] = view->GetProject(i == 0 ? "acme/gadgets" : "octo-admin/dotfiles").has_value();
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(arrived, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok[i]);
    EXPECT_EQ(Count(held[i], "GitHub API 请求额度已用完，等待到 "), 1u) << held[i];
  }
  EXPECT_EQ(Requests().size(), 5u);
  EXPECT_EQ(EarlyRequests(), 0);
}

TEST_F(GithubClientTest, AStopRequestEndsTheWait) {
  const json limited = {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(std::time(nullptr) + 3600)}};
  Fault({{"kind", "custom"}, {"status", 403}, {"headers", limited}, {"path_prefix", "/repos/acme/tools"}, {"count", 1},
         {"body", {{"message", "API rate limit exceeded"}}}});
  pelmar::base::StopSource source;
  client_->SetSleeper([&](milliseconds wait, const StopToken& stop) {
    source.Request(SIGINT);
    return stop.SleepFor(wait);  // ends at once: the token says stop
  });
  std::string held;
  auto view = client_->ForTask({.out = pelmar::console::Console(&held), .stop = source.Token()});
  auto project = view->GetProject("acme/tools");
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().cause, pelmar::Cause::kStopped);
  EXPECT_EQ(Requests().size(), 1u);

  // The pause is still there for everybody else, until it is waited out.
  EXPECT_EQ(Count(held, "GitHub API 请求额度已用完"), 1u) << held;
  client_->SetSleeper([](milliseconds, const StopToken&) { return true; });
  EXPECT_TRUE(client_->ForTask({.out = pelmar::console::Console(&held), .stop = pelmar::testing::ProcessToken()})
                  ->GetProject("acme/tools"));
  EXPECT_EQ(Requests().size(), 2u);
}

}  // namespace
