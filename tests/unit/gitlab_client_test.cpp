#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gitlab/client.h"
#include "http/http.h"
#include "server.h"
#include "stop.h"

namespace {

using json = nlohmann::json;
using pelmar::gitlab::Client;
using pelmar::gitlab::NewGitlabClient;
using pelmar::base::StopToken;
using pelmar::testing::SourceDir;
using pelmar::testing::StandIn;
using pelmar::testing::TempDir;
using std::chrono::milliseconds;

constexpr const char* kToken = "glpat-unit-secret-token";

void UnsetProxies() {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy", "ALL_PROXY",
                           "all_proxy"}) {
    ::unsetenv(name);
  }
}

json Fixture() {
  return json::parse(R"({
    "version": "16.11.2-ee",
    "users": [{"id": 1, "username": "root", "admin": true}, {"id": 7, "username": "bob"},
              {"id": 9, "username": "dave", "state": "blocked"}],
    "groups": [{"path": "acme"}, {"path": "acme/backend", "members": [{"username": "bob", "access_level": 40}]}],
    "projects": [
      {"path": "acme/backend/payments.api", "id": 42, "description": null, "visibility": "internal",
       "default_branch": "main",
       "members": [{"username": "bob", "access_level": 40}],
       "protected_branches": [{"name": "main", "push": [40, 30], "merge": []},
                              {"name": "release/*", "push": [0], "merge": [40, 30]}],
       "hooks": [{"id": 11, "url": "https://ci.example.com/notify", "push_events": true, "tag_push_events": false,
                  "merge_requests_events": true, "note_events": true, "token": "hook-secret"}],
       "merge_requests": [{"iid": 1, "title": "Add refunds", "description": null, "state": "merged",
                           "source_branch": "feat/refunds", "target_branch": "main", "author": "bob"}]}
    ],
    "redirects": {"acme/old.name": "acme/backend/payments.api",
                  "acme/away": "https://elsewhere.example/api/v4/projects/9"},
    "generate": {"projects": 6000, "group": "bulk", "users": 260,
                 "members_of": {"grp/crowd": 150}, "group_members_of": {"grp": 120},
                 "hooks_of": {"grp/hooked": 250}, "protected_branches_of": {"grp/ruled": 600}}
  })");
}

class GitlabClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UnsetProxies();
    dir_ = new TempDir();
    std::string fixture = dir_->path() + "/fixture.json";
    std::ofstream(fixture) << Fixture().dump();
    server_ = new StandIn({"python3", SourceDir() + "/tests/fakes/fake_gitlab.py", "--fixture", fixture, "--token", kToken});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    Control("POST", "/_control/faults/clear", "{}");
    Control("POST", "/_control/clear", "{}");
    client_ = NewGitlabClient(Base(), kToken, pelmar::testing::ProcessToken()).value();
    client_->SetSleeper([this](milliseconds wait, const StopToken&) {
      waits_.push_back(wait);
      return true;
    });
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

  // The logged API requests (control traffic excluded), as "path?query".
  static std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& r : Control("GET", "/_control/requests", "")) {
      std::string path = r.value("path", "");
      if (path.starts_with("/_control")) continue;
      std::string query = r.value("query", "");
      out.push_back(query.empty() ? path : path + "?" + query);
    }
    return out;
  }

  static TempDir* dir_;
  static StandIn* server_;
  std::shared_ptr<Client> client_;
  std::vector<milliseconds> waits_;
};

TempDir* GitlabClientTest::dir_ = nullptr;
StandIn* GitlabClientTest::server_ = nullptr;

TEST_F(GitlabClientTest, EveryBaseAddressFormReachesApiV4AndSendsTheToken) {
  for (std::string suffix : {"", "/", "/api/v4", "/api/v4/"}) {
    Control("POST", "/_control/clear", "{}");
    auto client = NewGitlabClient(Base() + suffix, kToken, pelmar::testing::ProcessToken()).value();
    EXPECT_EQ(client->BaseURL(), Base() + "/api/v4/") << suffix;
    EXPECT_EQ(client->GetVersion(), "16.11.2-ee") << suffix;
    auto log = Control("GET", "/_control/requests", "");
    ASSERT_EQ(log.size(), 1u) << suffix;
    EXPECT_EQ(log[0]["path"], "/api/v4/version");
    bool token_sent = false;
    for (auto it = log[0]["headers"].begin(); it != log[0]["headers"].end(); ++it) {
      std::string name = it.key();
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "private-token" && *it == kToken) token_sent = true;
    }
    EXPECT_TRUE(token_sent) << log[0].dump();
  }
}

TEST_F(GitlabClientTest, DottedNestedPathIsOneEscapedSegmentAndFieldsAreCopied) {
  auto project = client_->GetProjectByPath("acme/backend/payments.api");
  ASSERT_TRUE(project) << project.error().text();
  EXPECT_EQ(Requests(), std::vector<std::string>{"/api/v4/projects/acme%2Fbackend%2Fpayments%2Eapi?statistics=true"});
  EXPECT_EQ(project->ID, 42);
  EXPECT_EQ(project->Visibility, "internal");
  EXPECT_EQ(project->Desc, "");  // null description
  EXPECT_EQ(project->DefaultBranch, "main");
  EXPECT_EQ(project->PathWithNamespace, "");
  EXPECT_EQ(project->HTTPURLToRepo, Base() + "/acme/backend/payments.api.git");
  EXPECT_FALSE(project->SSHURLToRepo.empty());

  auto missing = client_->GetProjectByPath("acme/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Gitlab:GetProjectByPath acme/none 调用失败，错误原因：GET " + Base() +
                                        "/api/v4/projects/acme/none: 404 Project Not Found");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(GitlabClientTest, ListingsWalkEveryPage) {
  auto members = client_->ListProjectMembers("grp/crowd");
  ASSERT_TRUE(members) << members.error().text();
  EXPECT_EQ(members->size(), 150u);
  EXPECT_EQ((*members)[0].Username, "gen-user-00001");
  EXPECT_EQ((*members)[0].AccessLevel, "10");
  EXPECT_EQ((*members)[0].UserID, "");
  EXPECT_EQ(members->back().Username, "gen-user-00150");

  auto all = client_->ListProjectAllMembers("acme/backend/payments.api");
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 1u);  // bob, direct 40 and inherited 40: one row
  EXPECT_EQ((*all)[0].Username, "bob");
  // The group's 120 members are among the project's 150: eight pages of 20, every one read, each
  // user listed once.
  auto crowd = client_->ListProjectAllMembers("grp/crowd");
  ASSERT_TRUE(crowd) << crowd.error().text();
  std::set<std::string> names;
  for (const auto& m : *crowd) names.insert(m.Username);
  EXPECT_EQ(crowd->size(), 150u);
  EXPECT_EQ(names.size(), crowd->size());

  auto group = client_->ListGroupMembers("grp");
  ASSERT_TRUE(group) << group.error().text();
  EXPECT_EQ(group->size(), 120u);

  Control("POST", "/_control/clear", "{}");
  auto hooks = client_->ListProjectWebhooks("grp/hooked");
  ASSERT_TRUE(hooks) << hooks.error().text();
  EXPECT_EQ(hooks->size(), 250u);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"/api/v4/projects/grp%2Fhooked/hooks?page=1&per_page=100",
                                                  "/api/v4/projects/grp%2Fhooked/hooks?page=2&per_page=100",
                                                  "/api/v4/projects/grp%2Fhooked/hooks?page=3&per_page=100"}));

  auto rules = client_->GetProjectProtectBranches("grp/ruled");
  ASSERT_TRUE(rules) << rules.error().text();
  EXPECT_EQ(rules->size(), 600u);

  auto users = client_->GetAllUsers();
  ASSERT_TRUE(users) << users.error().text();
  EXPECT_EQ(users->size(), 262u);  // 260 generated, root and bob; dave is blocked
  for (const auto& user : *users) EXPECT_NE(user.Username, "dave");

  Control("POST", "/_control/clear", "{}");
  auto projects = client_->ListAllProjects(false);
  ASSERT_TRUE(projects) << projects.error().text();
  EXPECT_EQ(projects->size(), 6004u);
  auto log = Requests();
  ASSERT_EQ(log.size(), 61u);
  EXPECT_EQ(log[0], "/api/v4/projects?membership=false&page=1&per_page=100");
  EXPECT_EQ(log[60], "/api/v4/projects?membership=false&page=61&per_page=100");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(GitlabClientTest, RecordsCarryTheFieldsTheJobsNeed) {
  auto projects = client_->ListAllProjects(true);
  ASSERT_TRUE(projects) << projects.error().text();
  ASSERT_FALSE(Requests().empty());
  EXPECT_EQ(Requests()[0], "/api/v4/projects?membership=true&page=1&per_page=100");
  for (const auto& p : *projects) {
    if (p.ID != 42) continue;
    EXPECT_EQ(p.PathWithNamespace, "acme/backend/payments.api");
    EXPECT_EQ(p.Visibility, "internal");
    EXPECT_EQ(p.Desc, "");
    EXPECT_EQ(p.DefaultBranch, "");
  }

  auto rules = client_->GetProjectProtectBranches("acme/backend/payments.api");
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].Name, "main");
  EXPECT_EQ((*rules)[0].AllowPush, (std::vector<int>{40, 30}));
  EXPECT_TRUE((*rules)[0].AllowMerge.empty());
  EXPECT_EQ((*rules)[1].AllowPush, (std::vector<int>{0}));
  EXPECT_EQ((*rules)[1].AllowMerge, (std::vector<int>{40, 30}));

  auto hooks = client_->ListProjectWebhooks("42");
  ASSERT_TRUE(hooks) << hooks.error().text();
  ASSERT_EQ(hooks->size(), 1u);
  const auto& hook = (*hooks)[0];
  EXPECT_EQ(hook.URL, "https://ci.example.com/notify");
  EXPECT_EQ(hook.SecretToken, "");
  EXPECT_TRUE(hook.PushEvents);
  EXPECT_FALSE(hook.TagPushEvents);
  EXPECT_TRUE(hook.NoteEvents);
  EXPECT_TRUE(hook.MergeRequestEvents);
  EXPECT_EQ(hook.Description, "Migrate webhook from gitlab withpid: 42wid:11");

  auto mrs = client_->ListMergeRequests("acme/backend/payments.api", "merged");
  ASSERT_TRUE(mrs) << mrs.error().text();
  ASSERT_EQ(mrs->size(), 1u);
  EXPECT_EQ((*mrs)[0].Title, "Add refunds");
  EXPECT_EQ((*mrs)[0].FromBranch, "feat/refunds");
  EXPECT_EQ((*mrs)[0].ToBranch, "main");
  EXPECT_EQ((*mrs)[0].Description, "");
  EXPECT_EQ((*mrs)[0].State, "merged");
  auto bad_state = client_->ListMergeRequests("acme/backend/payments.api", "weird");
  ASSERT_FALSE(bad_state);
  EXPECT_EQ(bad_state.error().text(), "Gitlab:ListMergeRequests acme/backend/payments.api 调用失败，错误原因：GET " +
                                          Base() +
                                          "/api/v4/projects/acme/backend/payments.api/merge_requests: 400 state does "
                                          "not have a valid value");
}

TEST_F(GitlabClientTest, VersionFailureIsRememberedAsUnknown) {
  Control("POST", "/_control/version", R"({"fail": true, "status": 500})");
  EXPECT_EQ(client_->GetVersion(), "+unknown");
  size_t asked = Requests().size();
  EXPECT_EQ(asked, 6u);  // the first try and five retries
  EXPECT_EQ(client_->GetVersion(), "+unknown");
  EXPECT_EQ(client_->ServerVer, "+unknown");
  EXPECT_EQ(Requests().size(), asked);
  Control("POST", "/_control/version", R"({"version": "16.11.2-ee", "fail": false})");
  EXPECT_EQ(client_->GetVersion(), "+unknown");  // still cached for this client's life
}

TEST_F(GitlabClientTest, RateLimitWaitsAsAnnounced) {
  struct Case {
    json fault;
    milliseconds low, high;  // bounds of the first wait
  };
  const Case cases[] = {
      {{{"kind", "429app"}, {"retry_after", 7}}, milliseconds(7000), milliseconds(7300)},
      {{{"kind", "429"}, {"retry_after", 3}}, milliseconds(3000), milliseconds(3300)},
      {{{"kind", "429"}, {"ratelimit_headers", false}}, milliseconds(100), milliseconds(400)},
      {{{"kind", "429"}, {"retry_after", 1}, {"ratelimit_reset", std::time(nullptr) + 20}},
       milliseconds(18000), milliseconds(20300)},
  };
  for (const auto& c : cases) {
    Control("POST", "/_control/faults/clear", "{}");
    Control("POST", "/_control/clear", "{}");
    waits_.clear();
    json fault = c.fault;
    fault["path_prefix"] = "/api/v4/projects";
    fault["count"] = 1;
    Fault(fault);
    auto project = client_->GetProjectByPath("acme/backend/payments.api");
    ASSERT_TRUE(project) << c.fault.dump() << ": " << project.error().text();
    EXPECT_EQ(Requests().size(), 2u) << c.fault.dump();
    ASSERT_EQ(waits_.size(), 1u) << c.fault.dump();
    EXPECT_GE(waits_[0], c.low) << c.fault.dump();
    EXPECT_LT(waits_[0], c.high) << c.fault.dump();
  }
}

TEST_F(GitlabClientTest, RepeatedRateLimitWithoutAnnouncementDoublesTheWait) {
  Fault({{"path_prefix", "/api/v4/users"}, {"count", 3}, {"kind", "429"}, {"ratelimit_headers", false}});
  auto users = client_->GetAllUsers();
  ASSERT_TRUE(users) << users.error().text();
  ASSERT_EQ(waits_.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(waits_[i], milliseconds(100 << i));
    EXPECT_LT(waits_[i], milliseconds((100 << i) + 300));
  }
}

TEST_F(GitlabClientTest, ServerErrorsAreRetriedFiveTimesThenReported) {
  struct Case {
    json fault;
    std::string reason;
  };
  const Case cases[] = {
      {{{"kind", "5xx"}, {"status", 503}}, "503 Service Unavailable"},
      {{{"kind", "empty"}}, "500"},
      {{{"kind", "html502"}}, "502"},  // a proxy's HTML page: the status alone
  };
  for (const auto& c : cases) {
    Control("POST", "/_control/faults/clear", "{}");
    Control("POST", "/_control/clear", "{}");
    waits_.clear();
    json fault = c.fault;
    fault["path_prefix"] = "/api/v4/projects";
    fault["count"] = -1;
    Fault(fault);
    auto project = client_->GetProjectByPath("acme/backend/payments.api");
    ASSERT_FALSE(project);
    std::string prefix = "Gitlab:GetProjectByPath acme/backend/payments.api 调用失败，错误原因：GET " + Base() +
                         "/api/v4/projects/acme/backend/payments.api: " + c.reason;
    EXPECT_EQ(project.error().text(), prefix);
    EXPECT_EQ(Requests().size(), 6u);
    ASSERT_EQ(waits_.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_GE(waits_[i], milliseconds(700) * static_cast<int>(i + 1));
      EXPECT_LT(waits_[i], milliseconds(900) * static_cast<int>(i + 1));
    }
  }
  // A server error that clears up in time is not an error at all.
  Control("POST", "/_control/faults/clear", "{}");
  Fault({{"path_prefix", "/api/v4/projects"}, {"count", 2}, {"kind", "5xx"}});
  EXPECT_TRUE(client_->GetProjectByPath("acme/backend/payments.api"));
}

TEST_F(GitlabClientTest, GroupNotFoundWarnsAndForbiddenIsAnError) {
  ::testing::internal::CaptureStdout();
  auto missing = client_->ListGroupMembers("no/such-group");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(out, "\x1b[33m【警告】\x1b[0m 顶级组 no/such-group 未找到, 确认组是否存在或有权限， 亦或为个人空间\n");

  Fault({{"path_prefix", "/api/v4/groups"}, {"count", 1}, {"kind", "5xx"}, {"status", 403}});
  auto forbidden = client_->ListGroupMembers("grp");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().text(),
            "Gitlab:ListGroupMembers grp 调用失败，错误原因：GET " + Base() + "/api/v4/groups/grp/members: 403 Forbidden");

  auto project_missing = client_->ListProjectMembers("acme/gone");
  ASSERT_FALSE(project_missing);
  EXPECT_EQ(project_missing.error().text(), "Gitlab:ListProjectMembers acme/gone 调用失败，错误原因：GET " + Base() +
                                                "/api/v4/projects/acme/gone/members: 404 Project Not Found");
}

// A task's view warns on the task's console; views share the client's cached version.
TEST_F(GitlabClientTest, AViewWarnsOnItsTasksConsoleAndSharesTheVersion) {
  std::string held;
  auto view = client_->ForTask({.out = pelmar::console::Console(&held), .stop = pelmar::testing::ProcessToken()});
  ::testing::internal::CaptureStdout();
  auto missing = view->ListGroupMembers("no/such-group");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(held, "\x1b[33m【警告】\x1b[0m 顶级组 no/such-group 未找到, 确认组是否存在或有权限， 亦或为个人空间\n");

  Control("POST", "/_control/clear", "{}");
  EXPECT_EQ(view->GetVersion(), "16.11.2-ee");
  EXPECT_EQ(client_->ServerVer, "16.11.2-ee");
  EXPECT_EQ(view->ForTask({.stop = pelmar::testing::ProcessToken()})->GetVersion(), "16.11.2-ee");
  EXPECT_EQ(client_->ForTask({.stop = pelmar::testing::ProcessToken()})->GetVersion(), "16.11.2-ee");
  EXPECT_EQ(Requests().size(), 1u);
}

// The wait after a 429 (here the client's own, not a test's) ends at the view's stop request: the
// call ends with the answer it has, and no further request goes out.
TEST_F(GitlabClientTest, ARateLimitWaitEndsAtAStopRequest) {
  auto client = NewGitlabClient(Base(), kToken, pelmar::testing::ProcessToken()).value();
  Fault({{"path_prefix", "/api/v4/projects"}, {"count", -1}, {"kind", "429"}, {"retry_after", 50}});
  pelmar::base::StopSource source;
  auto view = client->ForTask({.stop = source.Token()});
  std::thread stopper([&source] {
    std::this_thread::sleep_for(milliseconds(300));
    source.Request(SIGINT);
  });
  const auto start = std::chrono::steady_clock::now();
  auto project = view->GetProjectByPath("acme/backend/payments.api");
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().text(), "Gitlab:GetProjectByPath acme/backend/payments.api 调用失败，错误原因：GET " + Base() +
                                        "/api/v4/projects/acme/backend/payments.api: 429 Retry later");
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_LT(took, std::chrono::seconds(25)) << "the 50 seconds' wait ran on after the stop";
  // A stopped view sends nothing at all; the client itself is not stopped.
  auto refused = view->GetProjectByPath("acme/backend/payments.api");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Gitlab:GetProjectByPath acme/backend/payments.api 调用失败，错误原因：GET " + Base() +
                                        "/api/v4/projects/acme/backend/payments.api: the transfer was stopped by an "
                                        "interrupt");
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(GitlabClientTest, FailedPagesAreErrorsNotShortLists) {
  Fault({{"path_prefix", "/api/v4/users"}, {"query_contains", "page=3"}, {"count", -1}, {"kind", "5xx"}});
  auto users = client_->GetAllUsers();
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().text(),
            "Gitlab:GetAllUsers 调用失败，错误原因：GET " + Base() + "/api/v4/users: 500 Internal Server Error");

  Control("POST", "/_control/faults/clear", "{}");
  Fault({{"path_prefix", "/api/v4/projects"}, {"query_contains", "page=2&"}, {"count", -1}, {"kind", "5xx"}});
  auto projects = client_->ListAllProjects(false);
  ASSERT_FALSE(projects);
  EXPECT_EQ(projects.error().text(),
            "Gitlab:ListAllProjects 调用失败，错误原因：GET " + Base() + "/api/v4/projects: 500 Internal Server Error");
}

TEST_F(GitlabClientTest, WrongTokenFailsWithoutShowingIt) {
  auto client = NewGitlabClient(Base(), "wrong-secret-value", pelmar::testing::ProcessToken()).value();
  client->SetSleeper([](milliseconds, const StopToken&) { return true; });
  auto hooks = client->ListProjectWebhooks("acme/backend/payments.api");
  ASSERT_FALSE(hooks);
  EXPECT_EQ(hooks.error().text(), "Gitlab:ListProjectWebhooks acme/backend/payments.api 调用失败，错误原因：GET " + Base() +
                                      "/api/v4/projects/acme/backend/payments.api/hooks: 401 Unauthorized");
  EXPECT_EQ(client->GetVersion(), "+unknown");
}

// Error replies become one readable line: GitLab's JSON message, the first line of a plain text
// (at most 200 characters), the status alone for an HTML page; the status is said once.
TEST_F(GitlabClientTest, ErrorRepliesReadAsOneShortLine) {
  struct Case {
    int status;
    std::string content_type;
    json body;  // a JSON value, or a text
    std::string expected;  // what follows "GET <url>: "
  };
  const std::string long_text(300, 'x');
  std::string accented;
  for (int i = 0; i < 250; ++i) accented += "\u00e9";  // two bytes each: the cut keeps whole characters
  std::string accented_cut;
  for (int i = 0; i < 200; ++i) accented_cut += "\u00e9";
  const Case cases[] = {
      {502, "text/html; charset=utf-8", "<!DOCTYPE html>\n<html><body><h1>502</h1></body></html>\n", "502"},
      {404, "text/plain", "  <html><body>proxy page</body></html>", "404"},
      {401, "application/json", {{"message", "401 Unauthorized"}}, "401 Unauthorized"},
      {404, "application/json", {{"error", "404 Not Found"}}, "404 Not Found"},
      {403, "application/json", {{"message", "Forbidden"}}, "403 Forbidden"},
      {400, "application/json", json::parse(R"({"message": {"bio": ["is too long", "bad\n\u001b[2Jchars"]}})"),
       "400 {bio: [is too long, bad [2Jchars]}"},
      {400, "text/plain", "first line\nsecond line\n", "400 first line"},
      {409, "text/plain", "\r\n\r\n  locked by another import\r\nretry later\r\n", "409 locked by another import"},
      {418, "text/plain", long_text, "418 " + long_text.substr(0, 200)},
      {400, "text/plain", accented, "400 " + accented_cut},
      {400, "text/plain", "bad\x1b[31m value\tthere", "400 bad[31m value there"},
      {429, "text/plain", "Retry later\n", "429 Retry later"},
      {500, "text/plain", "", "500"},
  };
  for (const auto& c : cases) {
    Control("POST", "/_control/faults/clear", "{}");
    json fault = {{"path_prefix", "/api/v4/projects"}, {"count", -1}, {"kind", "custom"},
                  {"status", c.status}, {"content_type", c.content_type}, {"body", c.body}};
    Fault(fault);
    auto project = client_->GetProjectByPath("acme/backend/payments.api");
    ASSERT_FALSE(project) << c.expected;
    EXPECT_EQ(project.error().text(), "Gitlab:GetProjectByPath acme/backend/payments.api 调用失败，错误原因：GET " + Base() +
                                          "/api/v4/projects/acme/backend/payments.api: " + c.expected);
  }
}

// A renamed or moved project answers its old path with 301: followed once on the same host and
// API path (with the token), named in the failure otherwise (without sending the token there).
TEST_F(GitlabClientTest, MovedProjectIsFollowedOnceOnTheSameHostOnly) {
  auto project = client_->GetProjectByPath("acme/old.name");
  ASSERT_TRUE(project) << project.error().text();
  EXPECT_EQ(project->ID, 42);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"/api/v4/projects/acme%2Fold%2Ename?statistics=true", "/api/v4/projects/42?statistics=true"}));
  for (const auto& r : Control("GET", "/_control/requests", "")) {
    EXPECT_EQ(r["headers"].value("PRIVATE-TOKEN", ""), kToken) << r.dump();
  }

  // A listing keeps its paging across the redirect.
  Control("POST", "/_control/clear", "{}");
  auto rules = client_->GetProjectProtectBranches("acme/old.name");
  ASSERT_TRUE(rules) << rules.error().text();
  EXPECT_EQ(rules->size(), 2u);
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "/api/v4/projects/acme%2Fold%2Ename/protected_branches?page=1&per_page=100",
                            "/api/v4/projects/42/protected_branches?page=1&per_page=100"}));

  struct Case {
    std::string path;          // project asked for
    json location;             // a Location the stand-in answers with (null: the fixture's redirect)
    std::string expected;      // the failure after "GET <base>/api/v4/projects/<path>: "
    size_t requests;
  };
  const std::string here = Base();
  const std::string other_scheme = "https" + here.substr(4);
  const Case cases[] = {
      {"acme/away", nullptr,
       "301 moved to https://elsewhere.example/api/v4/projects/9 (not followed: another scheme or host)", 1},
      {"acme/x", other_scheme + "/api/v4/projects/42",
       "301 moved to " + other_scheme + "/api/v4/projects/42 (not followed: another scheme or host)", 1},
      {"acme/x", "http://user:hunter2@127.0.0.1:" + std::to_string(server_->port()) + "/api/v4/projects/42",
       "301 moved to http://user:xxxxx@127.0.0.1:" + std::to_string(server_->port()) +
           "/api/v4/projects/42 (not followed: another scheme or host)",
       1},
      {"acme/x", "/users/sign_in", "301 moved to /users/sign_in (not followed: outside the API)", 1},
      {"acme/x", "/api/v4/%2E%2E/admin", "301 moved to /api/v4/%2E%2E/admin (not followed: outside the API)", 1},
      {"acme/x", "/api/v4/projects/acme%2Fx", "301 moved to /api/v4/projects/acme%2Fx (not followed: a second redirect)",
       2},
  };
  for (const auto& c : cases) {
    Control("POST", "/_control/faults/clear", "{}");
    Control("POST", "/_control/clear", "{}");
    if (!c.location.is_null()) {
      Fault({{"path_prefix", "/api/v4/projects"}, {"count", -1}, {"kind", "custom"}, {"status", 301},
             {"content_type", "text/plain"}, {"body", "This resource has been moved permanently"},
             {"headers", {{"Location", c.location}}}});
    }
    auto moved = client_->GetProjectByPath(c.path);
    ASSERT_FALSE(moved) << c.expected;
    EXPECT_EQ(moved.error().text(), "Gitlab:GetProjectByPath " + c.path + " 调用失败，错误原因：GET " + Base() +
                                        "/api/v4/projects/" + c.path + ": " + c.expected);
    EXPECT_EQ(moved.error().text().find("hunter2"), std::string::npos);
    EXPECT_EQ(Requests().size(), c.requests) << c.expected;
  }
}

// GitLab refuses offset paging past its limit (405); the listing goes on by keyset from there, in
// the same order, asking only its own host whatever host the server writes into its links.
class GitlabKeysetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UnsetProxies();
    dir_ = new TempDir();
    std::string fixture = dir_->path() + "/fixture.json";
    // A small offset limit stands in for GitLab's 50,000; links name a host that never resolves.
    std::ofstream(fixture) << json::parse(R"({
      "version": "17.2.0", "offset_limit": 300, "external_url": "http://gitlab.invalid:{port}",
      "generate": {"projects": 350, "group": "bulk", "users": 320}
    })").dump();
    server_ = new StandIn({"python3", SourceDir() + "/tests/fakes/fake_gitlab.py", "--fixture", fixture, "--token",
                           kToken, "--no-totals"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    Send("POST", "/_control/clear", "{}");
    Send("POST", "/_control/faults/clear", "{}");
    client_ = NewGitlabClient(base_, kToken, pelmar::testing::ProcessToken()).value();
    client_->SetSleeper([](milliseconds, const StopToken&) { return true; });
  }
  json Send(const std::string& method, const std::string& path, const std::string& body) {
    pelmar::http::Request request{.stop = pelmar::testing::ProcessToken()};
    request.method = method;
    request.url = base_ + path;
    request.body = body;
    auto reply = pelmar::http::Do(request);
    if (!reply) return {};
    return json::parse(reply->body, nullptr, false);
  }
  std::vector<std::string> Queries(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : Send("GET", "/_control/requests", "")) {
      if (r.value("path", "") == path) out.push_back(r.value("query", "") + " " + std::to_string(r.value("status", 0)));
    }
    return out;
  }

  static TempDir* dir_;
  static StandIn* server_;
  std::string base_;
  std::shared_ptr<Client> client_;
};

TempDir* GitlabKeysetTest::dir_ = nullptr;
StandIn* GitlabKeysetTest::server_ = nullptr;

TEST_F(GitlabKeysetTest, ProjectsContinueBelowTheLastIdRead) {
  auto projects = client_->ListAllProjects(false);
  ASSERT_TRUE(projects) << projects.error().text();
  ASSERT_EQ(projects->size(), 350u);
  for (size_t i = 0; i < projects->size(); ++i) EXPECT_EQ((*projects)[i].ID, static_cast<int64_t>(350 - i));
  EXPECT_EQ((*projects)[0].PathWithNamespace, "bulk/project-00350");
  EXPECT_EQ(Queries("/api/v4/projects"),
            (std::vector<std::string>{
                "membership=false&page=1&per_page=100 200", "membership=false&page=2&per_page=100 200",
                "membership=false&page=3&per_page=100 200", "membership=false&page=4&per_page=100 405",
                "id_before=51&membership=false&order_by=id&pagination=keyset&per_page=100&sort=desc 200"}));
}

TEST_F(GitlabKeysetTest, UsersFromVersion17AreReadAgainByCursor) {
  auto users = client_->GetAllUsers();
  ASSERT_TRUE(users) << users.error().text();
  ASSERT_EQ(users->size(), 321u);  // 320 generated and root, each once
  for (size_t i = 1; i < users->size(); ++i) EXPECT_GT((*users)[i - 1].ID, (*users)[i].ID);
  auto queries = Queries("/api/v4/users");
  ASSERT_EQ(queries.size(), 8u);
  EXPECT_EQ(queries[3], "active=true&page=4&per_page=100 405");
  EXPECT_EQ(queries[4], "active=true&order_by=id&pagination=keyset&per_page=100&sort=desc 200");
  EXPECT_TRUE(queries[5].starts_with("active=true&cursor=")) << queries[5];
  EXPECT_TRUE(queries[7].ends_with("&order_by=id&pagination=keyset&per_page=100&sort=desc 200")) << queries[7];
}

TEST_F(GitlabKeysetTest, FailuresOfTheKeysetWalkAreReported) {
  struct Case {
    json fault;
    std::string reason;
  };
  const Case cases[] = {
      {{{"kind", "custom"}, {"status", 405}, {"params", {{"pagination", "keyset"}}},
        {"body", {{"error", "Keyset pagination is not yet available for this type of request"}}}},
       "GET " + base_ + "/api/v4/projects: 405 Keyset pagination is not yet available for this type of request"},
      {{{"kind", "html502"}, {"params", {{"pagination", "keyset"}}}}, "GET " + base_ + "/api/v4/projects: 502"},
  };
  for (const auto& c : cases) {
    Send("POST", "/_control/faults/clear", "{}");
    json fault = c.fault;
    fault["path_prefix"] = "/api/v4/projects";
    fault["count"] = -1;
    Send("POST", "/_control/fault", fault.dump());
    auto projects = client_->ListAllProjects(true);
    ASSERT_FALSE(projects);
    EXPECT_EQ(projects.error().text(), "Gitlab:ListAllProjects 调用失败，错误原因：" + c.reason);
  }
}

TEST(GitlabClient, TransportErrorsAreNotRetried) {
  UnsetProxies();
  // A port that was just free: nothing listens there.
  int port;
  {
    StandIn probe({"python3", "-c",
                   "import socket,json;s=socket.socket();s.bind(('127.0.0.1',0));"
                   "print(json.dumps({'port':s.getsockname()[1]}),flush=True);s.close();"
                   "import time;time.sleep(60)"});
    ASSERT_TRUE(probe.ok());
    port = probe.port();
  }
  auto client = NewGitlabClient("http://127.0.0.1:" + std::to_string(port), kToken, pelmar::testing::ProcessToken()).value();
  int sleeps = 0;
  client->SetSleeper([&](milliseconds, const StopToken&) {
    ++sleeps;
    return true;
  });
  auto project = client->GetProjectByPath("a/b");
  ASSERT_FALSE(project);
  std::string prefix = "Gitlab:GetProjectByPath a/b 调用失败，错误原因：GET http://127.0.0.1:" + std::to_string(port) +
                       "/api/v4/projects/a/b: ";
  EXPECT_EQ(project.error().text().substr(0, prefix.size()), prefix);
  EXPECT_EQ(project.error().text().find(kToken), std::string::npos);
  EXPECT_EQ(sleeps, 0);
}

TEST(GitlabClient, AddressWithoutSchemeIsRefusedPerRequest) {
  auto client = NewGitlabClient("gitlab.example.com", kToken, pelmar::testing::ProcessToken()).value();
  auto projects = client->ListAllProjects(false);
  ASSERT_FALSE(projects);
  EXPECT_EQ(projects.error().text(),
            "Gitlab:ListAllProjects 调用失败，错误原因：GET gitlab.example.com/api/v4/projects: unsupported protocol scheme \"\"");
}

// The library no longer ends the process: the error comes back, and app ends the command with it.
TEST(GitlabClient, UnparsableAddressGivesNoClient) {
  auto client = NewGitlabClient("http://git lab.example.com", kToken, pelmar::testing::ProcessToken());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(),
            "Failed to create client: parse \"http://git lab.example.com\": invalid character \" \" in host name");
}

// Replies GitLab would not send: wrong member types, nulls, unknown members.
TEST(GitlabClient, OddRepliesAreErrorsNotCrashes) {
  UnsetProxies();
  const char* script = R"PY(
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
BODIES = {
  "/api/v4/projects/good": '{"id": 5, "description": null, "default_branch": null, "avatar_url": null, "visibility": "public", "extra": {"x": [1]}}',
  "/api/v4/projects/badid": '{"id": "5"}',
  "/api/v4/projects/notjson": 'hello',
  "/api/v4/projects/list/members": '[{"username": 7, "access_level": 30}]',
  "/api/v4/projects/nulls/members": '[{"username": null, "access_level": null}]',
  "/api/v4/projects/obj/hooks": '{"id": 1}',
  "/api/v4/projects/rule/protected_branches": '[{"name": "m", "push_access_levels": [{"access_level": null}], "merge_access_levels": null}]',
  "/api/v4/version": '{"revision": "abc"}',
}
STATUS = {"/api/v4/projects": 201, "/api/v4/projects/created/members": 202, "/api/v4/groups/g/members": 204}
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        body = BODIES.get(self.path.split("?")[0], '[]').encode()
        self.send_response(STATUS.get(self.path.split("?")[0], 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Next-Page", "")
        self.end_headers()
        self.wfile.write(body)
s = HTTPServer(("127.0.0.1", 0), H)
print(json.dumps({"port": s.server_address[1]}), flush=True)
s.serve_forever()
)PY";
  StandIn server({"python3", "-c", script});
  ASSERT_TRUE(server.ok()) << server.error();
  auto client = NewGitlabClient("http://127.0.0.1:" + std::to_string(server.port()), kToken, pelmar::testing::ProcessToken()).value();

  auto good = client->GetProjectByPath("good");
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->ID, 5);
  EXPECT_EQ(good->Desc, "");
  EXPECT_EQ(good->DefaultBranch, "");

  EXPECT_FALSE(client->GetProjectByPath("badid"));
  EXPECT_FALSE(client->GetProjectByPath("notjson"));
  auto bad_member = client->ListProjectMembers("list");
  ASSERT_FALSE(bad_member);
  EXPECT_EQ(bad_member.error().text().rfind("Gitlab:ListProjectMembers list 调用失败，错误原因：json: ", 0), 0u)
      << bad_member.error().text();
  auto nulls = client->ListProjectMembers("nulls");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ((*nulls)[0].Username, "");
  EXPECT_EQ((*nulls)[0].AccessLevel, "0");
  EXPECT_FALSE(client->ListProjectWebhooks("obj"));
  auto rules = client->GetProjectProtectBranches("rule");
  ASSERT_TRUE(rules) << rules.error().text();
  EXPECT_EQ((*rules)[0].AllowPush, (std::vector<int>{0}));
  EXPECT_TRUE((*rules)[0].AllowMerge.empty());
  EXPECT_EQ(client->GetVersion(), "+unknown");  // a reply without a version text

  // Successful answers other than 200 are refused where the listing demands exactly 200.
  auto projects = client->ListAllProjects(false);
  ASSERT_FALSE(projects);
  EXPECT_EQ(projects.error().text(), "Gitlab:ListAllProjects 调用失败，错误原因：unexpected status code 201");
  auto members = client->ListProjectMembers("created");
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().text(), "Gitlab:ListProjectMembers created 调用成功, 但返回非预期的状态码 202 \n");
  auto group = client->ListGroupMembers("g");
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().text(), "Gitlab:ListGroupMembers g 调用成功, 但返回非预期的状态码 204 \n");
  EXPECT_TRUE(client->ListProjectWebhooks("created"));  // no status check there
}

}  // namespace

namespace {

// GitLab shows statistics to Reporters and above only; a size that is missing, null or not a
// non-negative integer stays unknown rather than counting as zero.
TEST(GitlabDecodeProject, StatisticsSizesAreKnownOnlyWhenGiven) {
  struct Case {
    const char* body;
    std::optional<int64_t> repository;
    std::optional<int64_t> lfs;
  };
  const Case cases[] = {
      {R"({"id": 1})", std::nullopt, std::nullopt},
      {R"({"id": 1, "statistics": null})", std::nullopt, std::nullopt},
      {R"({"id": 1, "statistics": {"repository_size": 2048, "lfs_objects_size": 0}})", 2048, 0},
      {R"({"id": 1, "statistics": {"repository_size": 5, "lfs_objects_size": 9000000000}})", 5, 9000000000},
      {R"({"id": 1, "statistics": {"repository_size": null, "lfs_objects_size": "12"}})", std::nullopt, std::nullopt},
      {R"({"id": 1, "statistics": {"repository_size": -1, "lfs_objects_size": 1.5}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto project = pelmar::gitlab::DecodeProject(c.body);
    ASSERT_TRUE(project) << c.body;
    EXPECT_EQ(project->RepositorySize, c.repository) << c.body;
    EXPECT_EQ(project->LFSObjectsSize, c.lfs) << c.body;
  }
}

// Archived: GitLab's null means "not set", i.e. false; a missing key (or a value of another type)
// leaves it unknown. The last activity is kept as GitLab wrote it.
TEST(GitlabDecodeProject, ArchivedAndLastActivity) {
  struct Case {
    const char* body;
    std::optional<bool> archived;
    std::string activity;
  };
  const Case cases[] = {
      {R"({"id": 1})", std::nullopt, ""},
      {R"({"id": 1, "archived": true, "last_activity_at": "2024-11-02T17:41:12.012Z"})", true,
       "2024-11-02T17:41:12.012Z"},
      {R"({"id": 1, "archived": false, "last_activity_at": null})", false, ""},
      {R"({"id": 1, "archived": null})", false, ""},
      {R"({"id": 1, "archived": "yes", "last_activity_at": 17})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto project = pelmar::gitlab::DecodeProject(c.body);
    ASSERT_TRUE(project) << c.body;
    EXPECT_EQ(project->Archived, c.archived) << c.body;
    EXPECT_EQ(project->LastActivityAt, c.activity) << c.body;
  }
}

}  // namespace
