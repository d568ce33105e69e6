#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "gitea/client.h"
#include "http/http.h"
#include "server.h"
#include "stop.h"

namespace {

using json = nlohmann::json;
using pelmar::base::StopToken;
using pelmar::gitea::Client;
using pelmar::gitea::NewClient;
using pelmar::source::BranchRule;
using pelmar::source::MemberQuery;
using pelmar::source::Project;
using pelmar::source::Webhook;
using pelmar::testing::SourceDir;
using pelmar::testing::StandIn;
using std::chrono::milliseconds;

constexpr const char* kToken = "gt-unit-secret-token";
constexpr const char* kBob = "gt-bob-token";
constexpr const char* kMallory = "gt-mallory-token";
const std::string kAdminText = "user should be an owner or a collaborator with admin write of a repository";

void UnsetProxies() {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy", "ALL_PROXY",
                           "all_proxy"}) {
    ::unsetenv(name);
  }
}

std::vector<std::string> Names(const std::vector<Project>& projects) {
  std::vector<std::string> out;
  for (const auto& p : projects) out.push_back(p.PathWithNamespace);
  return out;
}

// The stand-in's basic fixture: organisation acme (teams Owners: gitea-admin; developers, write:
// alice and bob on widgets and gadgets), acme/widgets (private; collaborators carol read, dave
// write, erin admin; two branch protections), acme/gadgets (public, two hooks), acme/tools
// (internal), gitea-admin/dotfiles (private), and acme/old-gadgets renamed to acme/gadgets.
class GiteaClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UnsetProxies();
    server_ = new StandIn({"python3", SourceDir() + "/tests/fakes/fake_gitea.py", "--fixture",
                           SourceDir() + "/tests/fakes/gitea_fixtures/basic.json", "--token", kToken});
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    Control("POST", "/_control/reset", "{}");
    client_ = Make(kToken);
  }

  std::shared_ptr<Client> Make(const std::string& token) {
    auto client = NewClient(Base(), token, pelmar::testing::ProcessToken()).value();
    client->SetSleeper([this](milliseconds wait, const StopToken&) {
      waits_.push_back(wait);
      return true;
    });
    return client;
  }

  static std::string Base() { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  static json Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    pelmar::http::Request request{.stop = pelmar::testing::ProcessToken()};
    request.method = method;
    request.url = Base() + path;
    if (!body.is_null()) request.body = body.dump();
    request.headers = {{"Content-Type", "application/json"}};
    auto reply = pelmar::http::Do(request);
    if (!reply) {
      ADD_FAILURE() << reply.error().text();
      return {};
    }
    return json::parse(reply->body, nullptr, false);
  }

  static void Fault(const json& fault) { Control("POST", "/_control/fault", fault); }
  static void Seed(const json& data) { Control("POST", "/_control/seed", data); }
  static void ClearLog() { Control("POST", "/_control/clear", json::object()); }

  // The logged API requests, as "METHOD path?query".
  static std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& r : Control("GET", "/_control/requests")) {
      std::string query = r.value("query", "");
      out.push_back(r.value("method", "") + " " + r.value("path", "") + (query.empty() ? "" : "?" + query));
    }
    return out;
  }

  static json StateRepo(const std::string& name) {
    json state = Control("GET", "/_control/state");
    for (const auto& r : state["repos"]) {
      if (r.value("owner", "") + "/" + r.value("name", "") == name) return r;
    }
    return nullptr;
  }

  static StandIn* server_;
  std::shared_ptr<Client> client_;
  std::vector<milliseconds> waits_;
};

StandIn* GiteaClientTest::server_ = nullptr;

TEST_F(GiteaClientTest, EndpointFormsReachApiV1AndTheTokenGoesInItsHeader) {
  const std::string api = Base() + "/api/v1";
  // endpoint, API address
  const std::pair<std::string, std::string> good[] = {
      {Base(), api}, {Base() + "/", api}, {Base() + "/api/v1", api}, {Base() + "/api/v1/", api},
      {" " + Base() + "/api/v1/ ", api}, {Base() + "/gitea/", Base() + "/gitea/api/v1"},
  };
  for (const auto& [endpoint, expected] : good) {
    auto client = NewClient(endpoint, kToken, pelmar::testing::ProcessToken());
    ASSERT_TRUE(client) << endpoint << ": " << client.error().text();
    EXPECT_EQ((*client)->BaseURL(), expected) << endpoint;
  }
  // endpoint, why it is refused
  const std::pair<std::string, std::string> bad[] = {
      {"127.0.0.1:3000", "127.0.0.1:3000 不是 http(s) 地址"},
      {"ftp://gitea.example", "ftp://gitea.example 不是 http(s) 地址"},
      {"https://", "https:// 缺少主机名"},
      {"https://admin:hunter2@gitea.example", "https://admin:xxxxx@gitea.example 不可含用户信息，令牌写在 accessToken 中"},
      {"https://gitea.example/?a=b", "https://gitea.example/?a=b 不可含查询或片段"},
      {"https://gitea.example/a b", "https://gitea.example/a b 含有空白或控制字符"},
  };
  for (const auto& [endpoint, why] : bad) {
    auto client = NewClient(endpoint, kToken, pelmar::testing::ProcessToken());
    ASSERT_FALSE(client) << endpoint;
    EXPECT_EQ(client.error().text(), "无法创建 Gitea 客户端：apiEndpoint " + why);
  }

  ASSERT_TRUE(client_->GetProject("acme/widgets"));
  auto log = Control("GET", "/_control/requests");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/v1/repos/acme/widgets");
  EXPECT_EQ(log[0]["headers"].value("Authorization", ""), std::string("token ") + kToken);
}

TEST_F(GiteaClientTest, RepositoryFieldsInTheSourceTerms) {
  struct Case {
    const char* token;
    std::string path, visibility;
    int level;
    int64_t size;
    std::string branch, desc, updated;
  };
  const Case cases[] = {
      {kToken, "acme/widgets", "private", 50, 2048 * 1024, "main", "Widgets service", "2024-05-01T10:00:00Z"},
      {kBob, "acme/widgets", "private", 30, 2048 * 1024, "main", "Widgets service", "2024-05-01T10:00:00Z"},
      {kMallory, "acme/gadgets", "public", 10, 512 * 1024, "main", "Gadgets library", "2024-04-11T08:30:00Z"},
      {kMallory, "acme/tools", "internal", 10, 0, "trunk", "", "2024-03-02T12:00:00Z"},
      {kToken, "gitea-admin/dotfiles", "private", 50, 12 * 1024, "main", "Personal settings", "2024-02-01T09:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.token);
    auto project = Make(c.token)->GetProject(c.path);
    ASSERT_TRUE(project) << project.error().text();
    EXPECT_EQ(project->PathWithNamespace, c.path);
    EXPECT_EQ(project->Visibility, c.visibility);
    EXPECT_EQ(project->AccessLevel, c.level);
    EXPECT_EQ(project->RepositorySize, c.size);
    EXPECT_EQ(project->LFSObjectsSize, std::nullopt);
    EXPECT_EQ(project->DefaultBranch, c.branch);
    EXPECT_EQ(project->Desc, c.desc);
    EXPECT_EQ(project->LastActivityAt, c.updated);
    EXPECT_EQ(project->Archived, false);
    EXPECT_EQ(project->HTTPURLToRepo, Base() + "/" + c.path + ".git");
    EXPECT_EQ(project->SSHURLToRepo, "ssh://git@127.0.0.1:22/" + c.path + ".git");
  }
  auto widgets = client_->GetProject("acme/widgets");
  ASSERT_TRUE(widgets);
  EXPECT_EQ(widgets->ID, 11);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(GiteaClientTest, ProjectListsWhatTheTokenReadsOrIsMemberOf) {
  // token, asMember, repositories
  const std::tuple<const char*, bool, std::vector<std::string>> cases[] = {
      {kToken, false, {"gitea-admin/dotfiles", "acme/gadgets", "acme/tools", "acme/widgets"}},
      {kToken, true, {"acme/widgets", "acme/gadgets", "acme/tools", "gitea-admin/dotfiles"}},
      {kMallory, false, {"acme/gadgets", "acme/tools"}},  // public and internal ones only
      {kMallory, true, {}},
      {kBob, true, {"acme/widgets", "acme/gadgets"}},  // through the developers team
  };
  for (const auto& [token, member, expected] : cases) {
    auto projects = Make(token)->ListProjects(member);
    ASSERT_TRUE(projects) << projects.error().text();
    EXPECT_EQ(Names(*projects), expected) << token << " " << member;
  }
}

// Every page is read whatever the server tells of its end: the total count, the links, or
// neither (then a page shorter than the first is the last, and a server that caps pages below
// our limit is not mistaken for one that ran out).
TEST_F(GiteaClientTest, ListingsWalkEveryPage) {
  json repos = json::array();
  for (int i = 0; i < 120; ++i) repos.push_back({{"owner", "bulk"}, {"name", "r" + std::to_string(1000 + i)}});
  struct Case {
    json settings;
    size_t requests;
  };
  const Case cases[] = {
      {{{"no_total", false}, {"no_link", false}, {"max_limit", 50}}, 3},
      {{{"no_total", false}, {"no_link", true}}, 3},
      {{{"no_total", true}, {"no_link", false}}, 3},
      {{{"no_total", true}, {"no_link", true}}, 3},
      {{{"no_total", true}, {"no_link", true}, {"max_limit", 20}}, 7},
      {{{"no_total", false}, {"no_link", false}, {"max_limit", 20}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    Control("POST", "/_control/reset", json::object());
    Seed({{"orgs", {{{"username", "bulk"}, {"teams", {{{"name", "Owners"}, {"permission", "owner"},
                                                       {"members", {"gitea-admin"}}}}}}}},
          {"repos", repos}});
    Seed(c.settings);
    ClearLog();
    auto projects = client_->ListProjects(true);
    ASSERT_TRUE(projects) << projects.error().text();
    ASSERT_EQ(projects->size(), 124u);
    std::set<std::string> names;
    for (const auto& name : Names(*projects)) names.insert(name);
    EXPECT_EQ(names.size(), 124u);
    auto log = Requests();
    ASSERT_EQ(log.size(), c.requests);
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i], "GET /api/v1/user/repos?limit=50&page=" + std::to_string(i + 1));
    }
  }
}

// A list the server does not page comes back whole on every page, without count or links: read
// once, not forever.
TEST_F(GiteaClientTest, AnUnpagedListIsReadOnce) {
  json hooks = json::array();
  for (int i = 0; i < 3; ++i) {
    hooks.push_back({{"id", i}, {"type", "gitea"}, {"config", {{"url", "https://h.example/" + std::to_string(i)}}},
                     {"events", {"push"}}});
  }
  Fault({{"path_prefix", "/repos/acme/gadgets/hooks"}, {"kind", "custom"}, {"count", -1}, {"body", hooks}});
  auto got = client_->ListWebhooks("acme/gadgets");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(GiteaClientTest, UsersAreTheOwnersMembersAndCollaboratorsEachOnce) {
  auto usernames = [](const std::vector<pelmar::source::User>& users) {
    std::vector<std::string> out;
    for (const auto& u : users) out.push_back(u.Username);
    return out;
  };
  auto all = client_->ListUsers(true);
  ASSERT_TRUE(all) << all.error().text();
  // acme's members, widgets' collaborators, then the owner of the personal dotfiles.
  EXPECT_EQ(usernames(*all), (std::vector<std::string>{"gitea-admin", "alice", "bob", "carol", "dave", "erin"}));
  EXPECT_EQ((*all)[0].ID, 1);
  EXPECT_EQ((*all)[5].ID, 6);

  Seed({{"repos", {{{"owner", "mallory"}, {"name", "notes"}, {"private", true}, {"collaborators", {{"Carol", "read"}}}}}}});
  auto mallory = Make(kMallory)->ListUsers(true);
  ASSERT_TRUE(mallory) << mallory.error().text();
  EXPECT_EQ(usernames(*mallory), (std::vector<std::string>{"mallory", "carol"}));

  Fault({{"path_prefix", "/repos/acme/widgets/collaborators"}, {"kind", "5xx"}, {"status", 500}, {"count", -1}});
  auto failed = client_->ListUsers(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Gitea:ListUsers 调用失败，错误原因：GET " + Base() +
                                       "/api/v1/repos/acme/widgets/collaborators: 500 Internal Server Error");
}

TEST_F(GiteaClientTest, MembersDirectAndThroughTeamsWithTheirLevels) {
  // carol is also in a team with admin rights: listed once, at the higher level.
  Seed({{"orgs", {{{"username", "acme"}, {"teams", {{{"id", 3}, {"name", "leads"}, {"permission", "admin"},
                                                     {"members", {"carol"}}, {"repos", {"widgets"}}}}}}}}});
  using Levels = std::map<std::string, std::string>;
  const Levels own = {{"carol", "40"}, {"dave", "30"}, {"erin", "40"}};
  const Levels everyone = {{"carol", "40"}, {"dave", "30"}, {"erin", "40"},
                           {"gitea-admin", "40"}, {"alice", "30"}, {"bob", "30"}};
  struct Case {
    MemberQuery query;
    Levels members;
    std::optional<size_t> inherited;
  };
  const Case cases[] = {
      {{.inherited = false, .count_inherited = false}, own, std::nullopt},
      {{.inherited = false, .count_inherited = true}, own, 3},
      {{.inherited = true, .count_inherited = false}, everyone, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.query.inherited) + std::to_string(c.query.count_inherited));
    std::string held;
    auto got = client_->ListMembers("acme/widgets", c.query, pelmar::console::Console(&held));
    ASSERT_FALSE(got.error) << got.error->text();
    Levels levels;
    for (const auto& m : got.members) EXPECT_TRUE(levels.emplace(m.Username, m.AccessLevel).second) << m.Username;
    EXPECT_EQ(levels, c.members);
    EXPECT_EQ(got.own, 3u);
    EXPECT_EQ(got.inherited, c.inherited);
    EXPECT_EQ(held, "");
  }
  // Without the leads team carol reads only.
  Control("POST", "/_control/reset", json::object());
  auto plain = client_->ListMembers("acme/widgets", {}, pelmar::console::Console());
  ASSERT_EQ(plain.members.size(), 3u);
  EXPECT_EQ(plain.members[0].Username, "carol");
  EXPECT_EQ(plain.members[0].AccessLevel, "10");
}

TEST_F(GiteaClientTest, AFailedMemberListingCostsWhatItListed) {
  const std::string teams_error =
      "GET " + Base() + "/api/v1/repos/acme/widgets/teams: 500 Internal Server Error";
  const std::string own_error =
      "GET " + Base() + "/api/v1/repos/acme/widgets/collaborators: 403 Forbidden here";
  struct Case {
    std::string prefix;  // the listing that fails
    MemberQuery query;
    size_t members;
    std::string error;    // of the own listing
    std::string line;     // printed
  };
  const std::string line = "\x1b[31m【失败】\x1b[0m 调用 Gitea 获取 [acme/widgets] 项目成员信息失败，";
  const Case cases[] = {
      {"/repos/acme/widgets/teams", {.inherited = true}, 3, "", line + teams_error + "\n"},
      {"/repos/acme/widgets/teams", {.count_inherited = true}, 3, "", ""},
      {"/repos/acme/widgets/collaborators", {.inherited = true}, 0, own_error, line + own_error + "\n"},
      {"/repos/acme/widgets/collaborators", {}, 0, own_error, line + own_error + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + std::to_string(c.query.inherited));
    Control("POST", "/_control/faults/clear", json::object());
    if (c.prefix.ends_with("teams")) {
      Fault({{"path_prefix", c.prefix}, {"kind", "5xx"}, {"count", -1}});
    } else {
      Fault({{"path_prefix", c.prefix}, {"kind", "custom"}, {"status", 403}, {"count", -1},
             {"body", {{"message", "Forbidden here"}}}});
    }
    std::string held;
    auto got = client_->ListMembers("acme/widgets", c.query, pelmar::console::Console(&held));
    EXPECT_EQ(got.members.size(), c.members);
    EXPECT_EQ(got.error ? got.error->text() : "", c.error);
    EXPECT_EQ(got.inherited, std::nullopt);
    EXPECT_EQ(got.own, c.error.empty() ? std::optional<size_t>(3) : std::nullopt);
    EXPECT_EQ(held, c.line);
  }
}

TEST_F(GiteaClientTest, HookEventsMapToTheTargetsFlags) {
  struct Case {
    json events;
    bool push, tag, merge, note;
    std::vector<std::string> unmapped;
  };
  const Case cases[] = {
      {{"push"}, true, true, false, false, {}},
      {{"pull_request", "issue_comment"}, false, false, true, true, {}},
      {{"pull_request_comment", "create", "delete", "create", "wiki"}, false, false, false, true,
       {"create", "delete", "wiki"}},
      {{"release", "push", "issues", "pull_request_review_comment"}, true, true, false, false,
       {"release", "issues", "pull_request_review_comment"}},
      {json::array(), false, false, false, false, {}},
  };
  json hooks = json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    hooks.push_back({{"url", "https://hooks.example/" + std::to_string(i)}, {"events", cases[i].events},
                     {"secret", "hook-secret"}});
  }
  Seed({{"repos", {{{"owner", "acme"}, {"name", "mapped"}, {"hooks", hooks}}}}});
  auto got = client_->ListWebhooks("acme/mapped");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Webhook& h = (*got)[i];
    const Case& c = cases[i];
    SCOPED_TRACE(c.events.dump());
    EXPECT_EQ(h.URL, "https://hooks.example/" + std::to_string(i));
    EXPECT_EQ(std::tuple(h.PushEvents, h.TagPushEvents, h.MergeRequestEvents, h.NoteEvents),
              std::tuple(c.push, c.tag, c.merge, c.note));
    EXPECT_EQ(h.Unmapped, c.unmapped);
    EXPECT_TRUE(h.SecretUnreadable);
    EXPECT_EQ(h.SecretToken, "");
    EXPECT_EQ(h.Description, "");
  }
}

TEST_F(GiteaClientTest, BranchProtectionsBecomeLevelsNeverWider) {
  struct Case {
    json rule;
    std::vector<int> push, merge;
    std::vector<std::string> narrowed;
  };
  const Case cases[] = {
      {{{"rule_name", "main"}, {"enable_push", true}}, {30}, {30}, {}},
      {{{"rule_name", "release/*"}, {"enable_push", false}}, {40}, {30}, {"禁止直接推送"}},
      {{{"rule_name", "dev"}, {"enable_push", true}, {"enable_push_whitelist", true},
        {"push_whitelist_usernames", {"bob"}}},
       {40}, {30}, {"推送限于指定用户或团队"}},
      {{{"rule_name", "qa"}, {"enable_push", true}, {"enable_push_whitelist", true},
        {"push_whitelist_teams", {"developers"}}},
       {40}, {30}, {"推送限于指定用户或团队"}},
      {{{"rule_name", "frozen"}, {"enable_push", true}, {"enable_push_whitelist", true}}, {40}, {30}, {"禁止直接推送"}},
      // Lists that are not enabled restrict nothing.
      {{{"rule_name", "loose"}, {"enable_push", true}, {"push_whitelist_usernames", {"bob"}},
        {"merge_whitelist_usernames", {"erin"}}},
       {30}, {30}, {}},
      {{{"rule_name", "review"}, {"enable_push", true}, {"enable_merge_whitelist", true},
        {"merge_whitelist_usernames", {"erin"}}},
       {30}, {40}, {"合并限于指定用户或团队"}},
      {{{"rule_name", "approved"}, {"enable_push", true}, {"required_approvals", 2}}, {30}, {40}, {"合并需要 2 个审批"}},
      {{{"rule_name", "all"}, {"enable_push", true}, {"enable_push_whitelist", true},
        {"push_whitelist_usernames", {"alice"}}, {"enable_merge_whitelist", true},
        {"merge_whitelist_teams", {"developers"}}, {"required_approvals", 1}},
       {40}, {40}, {"推送限于指定用户或团队", "合并限于指定用户或团队", "合并需要 1 个审批"}},
  };
  json rules = json::array();
  for (const auto& c : cases) rules.push_back(c.rule);
  Seed({{"repos", {{{"owner", "acme"}, {"name", "ruled"}, {"branch_protections", rules}}}}});
  auto got = client_->ListBranchRules("acme/ruled");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const BranchRule& r = (*got)[i];
    SCOPED_TRACE(cases[i].rule.dump());
    EXPECT_EQ(r.Name, cases[i].rule["rule_name"]);
    EXPECT_EQ(r.AllowPush, cases[i].push);
    EXPECT_EQ(r.AllowMerge, cases[i].merge);
    EXPECT_EQ(r.Narrowed, cases[i].narrowed);
  }
}

TEST_F(GiteaClientTest, FreezeArchivesAtTheStandInAndNeedsAdmin) {
  auto project = client_->GetProject("acme/widgets");
  ASSERT_TRUE(project);
  EXPECT_EQ(client_->MayFreeze(*project), true);
  EXPECT_FALSE(client_->MissingRights(*project));
  for (bool frozen : {true, false}) {
    ClearLog();
    ASSERT_FALSE(client_->Freeze(*project, frozen));
    EXPECT_EQ(StateRepo("acme/widgets")["archived"], frozen);
    EXPECT_EQ(Requests(), std::vector<std::string>{"PATCH /api/v1/repos/acme/widgets"});
  }

  auto bob = Make(kBob);
  auto seen = bob->GetProject("acme/widgets");
  ASSERT_TRUE(seen);
  EXPECT_EQ(bob->MayFreeze(*seen), false);
  auto missing = bob->MissingRights(*seen);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text(), "Gitea 令牌对仓库 acme/widgets 缺少 admin 权限，无法读取 Webhook 和保护分支");
  auto refused = bob->Freeze(*seen, true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "Gitea:ArchiveRepo acme/widgets 调用失败，错误原因：PATCH " + Base() +
                                 "/api/v1/repos/acme/widgets: 403 " + kAdminText);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(StateRepo("acme/widgets")["archived"], false);
}

// A renamed repository answers its old address with a redirect: followed once within this API
// (with the token and the listing's paging), named in the failure otherwise, without the token.
TEST_F(GiteaClientTest, MovedRepositoryIsFollowedOnceWithinTheApi) {
  for (int status : {301, 307}) {
    Seed({{"redirect_status", status}});
    ClearLog();
    auto project = client_->GetProject("acme/old-gadgets");
    ASSERT_TRUE(project) << project.error().text();
    EXPECT_EQ(project->PathWithNamespace, "acme/gadgets");
    EXPECT_EQ(project->ID, 12);
    auto hooks = client_->ListWebhooks("acme/old-gadgets");
    ASSERT_TRUE(hooks) << hooks.error().text();
    EXPECT_EQ(hooks->size(), 2u);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /api/v1/repos/acme/old-gadgets",
                                                    "GET /api/v1/repos/acme/gadgets",
                                                    "GET /api/v1/repos/acme/old-gadgets/hooks?limit=50&page=1",
                                                    "GET /api/v1/repos/acme/gadgets/hooks?limit=50&page=1"}));
    for (const auto& r : Control("GET", "/_control/requests")) {
      EXPECT_EQ(r["headers"].value("Authorization", ""), std::string("token ") + kToken);
    }
  }

  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string location;
    std::string expected;  // after "GET <base>/api/v1/repos/acme/x: 301 moved to "
    size_t requests;
  };
  const Case cases[] = {
      {"http://gitea.invalid/api/v1/repos/acme/gadgets",
       "http://gitea.invalid/api/v1/repos/acme/gadgets (not followed: another scheme or host)", 1},
      {"https://127.0.0.1:" + port + "/api/v1/repos/acme/gadgets",
       "https://127.0.0.1:" + port + "/api/v1/repos/acme/gadgets (not followed: another scheme or host)", 1},
      {"http://u:hunter2@127.0.0.1:" + port + "/api/v1/repos/acme/gadgets",
       "http://u:xxxxx@127.0.0.1:" + port + "/api/v1/repos/acme/gadgets (not followed: another scheme or host)", 1},
      {"/user/login", "/user/login (not followed: outside the API)", 1},
      {"/api/v1/%2e%2e/admin", "/api/v1/%2e%2e/admin (not followed: outside the API)", 1},
      {"/api/v1/repos/acme/x", "/api/v1/repos/acme/x (not followed: a second redirect)", 2},
  };
  for (const auto& c : cases) {
    Control("POST", "/_control/faults/clear", json::object());
    ClearLog();
    Fault({{"path_prefix", "/repos/acme/x"}, {"count", -1}, {"kind", "custom"}, {"status", 301},
           {"body", "Moved"}, {"headers", {{"Location", c.location}}}});
    auto moved = client_->GetProject("acme/x");
    ASSERT_FALSE(moved) << c.location;
    EXPECT_EQ(moved.error().text(), "Gitea:GetProject acme/x 调用失败，错误原因：GET " + Base() +
                                        "/api/v1/repos/acme/x: 301 moved to " + c.expected);
    EXPECT_EQ(Requests().size(), c.requests) << c.location;
  }
}

// A proxy's 429 waits what it announces; a 5xx waits a while; both are tried again, and the
// sleeper (no test really sleeps) is told each wait.
TEST_F(GiteaClientTest, RateLimitAndServerErrorsWaitThenRetry) {
  struct Case {
    json fault;
    std::vector<std::pair<milliseconds, milliseconds>> waits;  // bounds of each wait, [low, high]
  };
  const auto exactly = [](int ms) { return std::pair(milliseconds(ms), milliseconds(ms)); };
  const Case cases[] = {
      {{{"kind", "429"}, {"retry_after", 7}}, {exactly(7000)}},
      {{{"kind", "custom"}, {"status", 429}, {"body", "slow down"}, {"count", 3}},
       {exactly(1000), exactly(2000), exactly(4000)}},
      {{{"kind", "custom"}, {"status", 503}, {"body", "busy"}, {"headers", {{"Retry-After", "4"}}}}, {exactly(4000)}},
      {{{"kind", "5xx"}, {"count", 2}},
       {{milliseconds(500), milliseconds(1000)}, {milliseconds(1000), milliseconds(2000)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    Control("POST", "/_control/faults/clear", json::object());
    ClearLog();
    waits_.clear();
    json fault = c.fault;
    fault["path_prefix"] = "/repos/acme/widgets";
    Fault(fault);
    auto project = client_->GetProject("acme/widgets");
    ASSERT_TRUE(project) << project.error().text();
    EXPECT_EQ(Requests().size(), c.waits.size() + 1);
    ASSERT_EQ(waits_.size(), c.waits.size());
    for (size_t i = 0; i < waits_.size(); ++i) {
      EXPECT_GE(waits_[i], c.waits[i].first) << i;
      EXPECT_LE(waits_[i], c.waits[i].second) << i;
    }
  }
  // One that never lets up ends after six attempts with the proxy's text.
  Control("POST", "/_control/faults/clear", json::object());
  ClearLog();
  Fault({{"path_prefix", "/repos/acme/widgets"}, {"kind", "429"}, {"retry_after", 2}, {"count", -1}});
  auto project = client_->GetProject("acme/widgets");
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().text(), "Gitea:GetProject acme/widgets 调用失败，错误原因：GET " + Base() +
                                        "/api/v1/repos/acme/widgets: 429 Too Many Requests");
  EXPECT_EQ(project.error().status, 429);
  EXPECT_EQ(Requests().size(), 6u);
}

// The wait after a 429 obeys the task's stop token: a stop during it ends the call with the
// answer it has, and nothing more is sent. (Were the wait deaf to the stop, this test would sit
// out the announced minutes.)
TEST_F(GiteaClientTest, ARateLimitWaitEndsAtAStopRequest) {
  Fault({{"path_prefix", "/repos/acme/widgets"}, {"kind", "429"}, {"retry_after", 300}, {"count", -1}});
  pelmar::base::StopSource source;
  auto client = NewClient(Base(), kToken, pelmar::testing::ProcessToken()).value();
  std::vector<milliseconds> asked;
  client->SetSleeper([&](milliseconds wait, const StopToken& stop) {
    asked.push_back(wait);
    source.Request(SIGINT);
    return stop.SleepFor(wait);
  });
  auto view = client->ForTask({.stop = source.Token()});
  auto project = view->GetProject("acme/widgets");
  ASSERT_FALSE(project);
  EXPECT_EQ(asked, std::vector<milliseconds>{milliseconds(300000)});
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(project.error().status, 429);
  // The stopped view sends nothing more; the client itself is not stopped.
  auto stopped = view->GetProject("acme/widgets");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().cause, pelmar::Cause::kStopped);
  EXPECT_EQ(Requests().size(), 1u);
}

// A refusal is final at once, and its text carries Gitea's reason (the missing permission).
TEST_F(GiteaClientTest, RefusalsAreNotRetriedAndNameTheReason) {
  struct Case {
    std::string token;
    std::string what;  // which call
    std::string expected;
  };
  const std::string api = Base() + "/api/v1";
  const Case cases[] = {
      {kBob, "hooks", "Gitea:ListWebhooks acme/gadgets 调用失败，错误原因：GET " + api +
                          "/repos/acme/gadgets/hooks: 403 " + kAdminText},
      {kBob, "rules", "Gitea:ListBranchRules acme/widgets 调用失败，错误原因：GET " + api +
                          "/repos/acme/widgets/branch_protections: 403 " + kAdminText},
      {"gt-wrong-secret", "project", "Gitea:GetProject acme/widgets 调用失败，错误原因：GET " + api +
                                         "/repos/acme/widgets: 401 invalid username, password or token"},
      {kMallory, "project", "Gitea:GetProject acme/widgets 调用失败，错误原因：GET " + api +
                                "/repos/acme/widgets: 404 The target couldn't be found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " " + c.what);
    ClearLog();
    waits_.clear();
    auto client = Make(c.token);
    pelmar::Error error;
    if (c.what == "hooks") {
      error = client->ListWebhooks("acme/gadgets").error();
    } else if (c.what == "rules") {
      error = client->ListBranchRules("acme/widgets").error();
    } else {
      error = client->GetProject("acme/widgets").error();
    }
    EXPECT_EQ(error.text(), c.expected);
    EXPECT_EQ(error.text().find(c.token), std::string::npos);
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_TRUE(waits_.empty());
  }
}

// An answer that is no JSON, or JSON of the wrong shape, is an error naming the request.
TEST_F(GiteaClientTest, AnswersOfTheWrongShapeAreErrors) {
  const std::string api = Base() + "/api/v1";
  struct Case {
    std::string prefix;
    json fault;
    std::string call;
    std::string expected_start;
  };
  const std::string deep(100000, '[');
  const Case cases[] = {
      {"/repos/acme/widgets", {{"kind", "notjson"}}, "project",
       "Gitea:GetProject acme/widgets 调用失败，错误原因：GET " + api + "/repos/acme/widgets: json: "},
      {"/repos/acme/widgets", {{"kind", "shape"}}, "project",
       "Gitea:GetProject acme/widgets 调用失败，错误原因：GET " + api + "/repos/acme/widgets: json: answer is not an object"},
      {"/repos/acme/widgets", {{"kind", "custom"}, {"body", {{"id", 11}, {"full_name", 5}}}}, "project",
       "Gitea:GetProject acme/widgets 调用失败，错误原因：GET " + api +
           "/repos/acme/widgets: json: member \"full_name\" is not a text"},
      {"/repos/acme/widgets", {{"kind", "custom"}, {"body", deep}, {"content_type", "application/json"}}, "project",
       "Gitea:GetProject acme/widgets 调用失败，错误原因：GET " + api + "/repos/acme/widgets: json: answer nested too deep"},
      {"/repos/search", {{"kind", "shape"}}, "search",
       "Gitea:ListProjects 调用失败，错误原因：GET " + api + "/repos/search: json: search answer is not an object"},
      {"/repos/acme/gadgets/hooks", {{"kind", "shape"}}, "hooks",
       "Gitea:ListWebhooks acme/gadgets 调用失败，错误原因：GET " + api + "/repos/acme/gadgets/hooks: json: answer is not a list"},
      {"/repos/acme/widgets/branch_protections", {{"kind", "custom"}, {"body", {{{"rule_name", "main"}, {"enable_push", "yes"}}}}},
       "rules", "Gitea:ListBranchRules acme/widgets 调用失败，错误原因：GET " + api +
                    "/repos/acme/widgets/branch_protections: json: member \"enable_push\" is not a boolean"},
      {"/repos/acme/widgets/collaborators/dave", {{"kind", "custom"}, {"body", {{"permission", "superuser"}}}},
       "members", "GET " + api + "/repos/acme/widgets/collaborators/dave/permission: json: unknown permission \"superuser\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.fault.dump().substr(0, 80));
    Control("POST", "/_control/faults/clear", json::object());
    json fault = c.fault;
    fault["path_prefix"] = c.prefix;
    fault["count"] = -1;
    Fault(fault);
    std::string text;
    if (c.call == "project") {
      text = client_->GetProject("acme/widgets").error().text();
    } else if (c.call == "search") {
      text = client_->ListProjects(false).error().text();
    } else if (c.call == "hooks") {
      text = client_->ListWebhooks("acme/gadgets").error().text();
    } else if (c.call == "rules") {
      text = client_->ListBranchRules("acme/widgets").error().text();
    } else {
      std::string held;
      auto members = client_->ListMembers("acme/widgets", {}, pelmar::console::Console(&held));
      ASSERT_TRUE(members.error);
      text = members.error->text();
    }
    EXPECT_TRUE(text.starts_with(c.expected_start)) << text;
  }
}

// What the stand-in does not send but Gitea may: a rule named by branch only, teams set up unit
// by unit, a search that says it failed.
TEST(GiteaDecodeTest, OtherAnswerForms) {
  auto rules = pelmar::gitea::DecodeBranchProtections(R"([{"branch_name": "main", "enable_push": true}])");
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ((*rules)[0].Name, "main");
  EXPECT_FALSE(pelmar::gitea::DecodeBranchProtections(R"([{"enable_push": true}])"));

  auto teams = pelmar::gitea::DecodeTeams(
      R"([{"id": 1, "name": "a", "permission": "none", "units_map": {"repo.code": "write", "repo.issues": "admin"}},
          {"id": 2, "name": "b", "permission": "none", "units_map": {"repo.issues": "read"}},
          {"id": 3, "name": "c", "permission": "owner"}, {"id": 4, "name": "d", "permission": "read"}])");
  ASSERT_TRUE(teams) << teams.error();
  std::vector<int> levels;
  for (const auto& t : *teams) levels.push_back(t.Level);
  EXPECT_EQ(levels, (std::vector<int>{30, 0, 40, 10}));

  EXPECT_EQ(pelmar::gitea::DecodeRepoSearch(R"({"ok": false, "data": []})").error(), "json: search answer says it failed");
  auto none = pelmar::gitea::DecodeRepoSearch(R"({"ok": true, "data": null})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(pelmar::gitea::DecodeRepo(R"({"id": 1, "full_name": "a/b/c"})").error(),
            "json: repository without an \"owner/name\" full_name");
  EXPECT_EQ(pelmar::gitea::ReplyErrorMessage(R"({"message": "line\none", "url": "x"})"), "line one");
  EXPECT_EQ(pelmar::gitea::ReplyErrorMessage("<html>proxy</html>"), "");
}

}  // namespace
