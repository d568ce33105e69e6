#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "http/http.h"
#include "pelmar/pelmar.h"
#include "server.h"
#include "stop.h"

namespace {

using nlohmann::json;
using pelmar::testing::SourceDir;
using pelmar::testing::StandIn;
using pelmar::testing::TempDir;
using ::testing::HasSubstr;
using namespace pelmar::target;
using pelmar::Err;
using pelmar::console::Console;

// Both the service and the client get this pair, so that their signatures agree. The secret is a
// distinctive text because several tests search the output for it.
constexpr const char* kAK = "test-access-key";
constexpr const char* kSK = "test-secret-key-never-shown";
const std::string kRed = "\x1b[31m【失败】\x1b[0m ";

// One fake service for the whole suite; faults and the request log are reset per test.
class PelmarClient : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The certificates have to exist before the service starts, since
  // it is given their paths on its command line.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string cmd = "python3 " + SourceDir() + "/tests/fakes/testca.py " + dir_->path() + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The two URL templates only shape the clone addresses in the answers; no test connects to
    // ports 1 and 2. The --org value gives an organisation's id, namespace id and path, which the
    // tests expect back as 200 and "acme".
    fake_ = new StandIn({"python3", SourceDir() + "/tests/fakes/fake_pelmar.py", "--cert", dir_->path() + "/server.pem",
                         "--key", dir_->path() + "/server-key.pem", "--access-key", kAK, "--secret-key", kSK,
                         "--repo-root", dir_->path() + "/repos", "--http-url-template",
                         "https://127.0.0.1:1/git/{path}.git", "--ssh-url-template",
                         "ssh://git@127.0.0.1:2/{path}.git", "--org", "org-1:200:acme"});
    ASSERT_TRUE(fake_->ok()) << fake_->error();
  }
  static void TearDownTestSuite() {
    // The service goes first, because its repositories and certificates lie in the directory that
    // is removed next.
    delete fake_;
    delete dir_;
  }
  void SetUp() override {
    // Proxy, trace and certificate settings of the machine that runs the tests would change the
    // results, so each test starts without them.
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
                             "DEBUG", "SSL_CERT_DIR"}) {
      unsetenv(name);
    }
    setenv("SSL_CERT_FILE", (dir_->path() + "/ca.pem").c_str(), 1);
    // This has to name the same service as the endpoint given to the client. Tests that start
    // another service change both, and put this one back afterwards.
    setenv("PELMAR_REGIONAL_API_HOST", Endpoint().c_str(), 1);
    Control("POST", "/_control/reset-faults");
    Control("POST", "/_control/clear-requests");
  }

  static std::string Endpoint() { return "127.0.0.1:" + std::to_string(fake_->port()); }

  // Talks to the control paths with the program's own HTTP code. A null body sends none. If no
  // answer comes, the test is marked as failed and null is returned; an answer that is not JSON
  // gives a discarded value instead of an exception.
  static json Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    pelmar::http::Request request{.method = method, .url = "https://" + Endpoint() + path, .stop = pelmar::testing::ProcessToken()};
    if (!body.is_null()) {
      request.body = body.dump();
      request.headers = {{"Content-Type", "application/json"}};
    }
    auto answer = pelmar::http::Do(request);
    if (!answer) {
      ADD_FAILURE() << answer.error().message;
      return nullptr;
    }
    return json::parse(answer->body, nullptr, false);
  }
  // A fault applies to one action. Without a count it serves a single request, so a retry already
  // meets the normal service; a count of -1 lasts until reset-faults.
  static void Fault(json fault) { Control("POST", "/_control/fault", fault); }
  static json Requests() { return Control("GET", "/_control/requests"); }

  // Retries without the real back-off, so that tests of retried calls stay quick.
  static TargetLimits Quick() {
    // Only the delays change. The number of attempts keeps its default, and the tests read it from
    // here to arm a fault for every attempt.
    TargetLimits limits;
    limits.retry.base_delay = std::chrono::milliseconds(1);
    limits.retry.max_delay = std::chrono::milliseconds(4);
    return limits;
  }

  // Returns null after recording the failure, which is why callers begin with ASSERT_TRUE(api).
  std::shared_ptr<API> NewClient(const TargetLimits& limits = Quick()) {
    auto client = NewPelmarWithLimits(kAK, kSK, Endpoint(), limits, pelmar::testing::ProcessToken());
    EXPECT_TRUE(client) << client.error().message;
    return client ? *client : nullptr;
  }

  // Creates a repository through the client and returns its id text.
  std::string MakeRepo(API& api, const std::string& path) {
    // The id comes from a look-up, not from the answer to the creation. That look-up asks for the
    // organisation too, so a client that remembers already knows it afterwards. The result is
    // empty when the look-up fails.
    EXPECT_TRUE(api.CreateProject(path, "d", "org-1", "", 0, 200));
    auto item = api.GetProject(path, "org-1");
    EXPECT_TRUE(item) << item.error().message;
    return item ? std::to_string(item->ID) : "";
  }

  static TempDir* dir_;
  static StandIn* fake_;
};
TempDir* PelmarClient::dir_ = nullptr;
StandIn* PelmarClient::fake_ = nullptr;

// The complete output of one failed call: red mark, text, line end. Comparing with it also proves
// that nothing else was printed.
std::string Line(const std::string& text) { return kRed + text + "\n"; }

// Variable answer headers (date, server, request id) in a ServerError text become fixed marks.
std::string Normalise(std::string text) {
  // Each pattern ends at the first closing bracket, so only the value of that one header is
  // replaced. Content-Length is left as it is, because the body fixed by the test determines it.
  text = std::regex_replace(text, std::regex(R"(Date:\[[^\]]*\])"), "Date:[D]");
  text = std::regex_replace(text, std::regex(R"(Server:\[[^\]]*\])"), "Server:[S]");
  return std::regex_replace(text, std::regex(R"(X-Qrn-Request-Id:\[[^\]]*\])"), "X-Qrn-Request-Id:[R]");
}

// Searches from the end, so that earlier requests of the same action, such as those made by a
// helper, do not hide the latest. Gives null when there is none.
json LastOf(const json& log, const std::string& action) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if ((*it)["action"] == action) return *it;
  }
  return nullptr;
}

// The exact layout expected of an SDK error. A status of 0 stands in errors that are not an HTTP
// error answer, such as an unreadable body or a lost connection.
std::string SDKErrorText(long status, const std::string& code, const std::string& message, const std::string& data) {
  return "SDKError:\n   StatusCode: " + std::to_string(status) + "\n   Code: " + code + "\n   Message: " + message +
         "\n   Data: " + data + "\n";
}

// An empty endpoint is refused while the client is being made, so there is an error to return but
// no failure line to print.
TEST_F(PelmarClient, NewPelmarWithoutEndpointFailsSilently) {
  testing::internal::CaptureStdout();
  auto client = NewPelmar(kAK, kSK, "", pelmar::testing::ProcessToken());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message,
            SDKErrorText(0, "ParameterMissing", "'config.endpoint' can not be empty", ""));
}

TEST_F(PelmarClient, OperationsSucceedAndSendTheExpectedRequests) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  testing::internal::CaptureStdout();

  auto org = api->GetOrganization("org-1");
  ASSERT_TRUE(org) << org.error().message;
  EXPECT_EQ(org->NamespaceID, 200);
  EXPECT_EQ(org->Path, "acme");

  // A trailing slash: the path goes out unchanged, the name is the last segment; of the answer's
  // repository only the new id is taken, so the task knows at once which repository is its own.
  auto created = api->CreateProject("group/sub/repo/", "a <b> & c", "org-1", "", 10, 200);
  // Only the id is filled in. The other members stay empty even though the service answers with a
  // repository.
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->ID, 1001);
  EXPECT_EQ(created->PathWithNamespace, "");
  auto create = LastOf(Requests(), "CreateRepository");
  // The organisation travels as a query parameter and the description in the body.
  // createParentPath is sent because the path has parent groups, "group/sub", that do not exist
  // yet.
  EXPECT_EQ(create["params"], json({{"createParentPath", "true"}, {"organizationId", "org-1"}}));
  EXPECT_EQ(create["body"],
            R"({"description":"a \u003cb\u003e \u0026 c","localImportUrl":"","name":"repo","namespaceId":200,)"
            R"("path":"group/sub/repo/","visibilityLevel":10})");

  auto item = api->GetProject("group/sub/repo", "org-1");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_GT(item->ID, 0);
  // The path given was "group/sub/repo"; the organisation's path "acme" is put in front for the
  // look-up, which therefore sends "acme/group/sub/repo" as the identity.
  EXPECT_EQ(item->PathWithNamespace, "acme/group/sub/repo");
  EXPECT_EQ(item->Desc, "a <b> & c");
  EXPECT_EQ(item->Visibility, 10);
  EXPECT_EQ(item->OrgID, "org-1");
  EXPECT_EQ(item->HTTPURLToRepo, "https://127.0.0.1:1/git/acme/group/sub/repo.git");
  EXPECT_EQ(item->SSHURLToRepo, "ssh://git@127.0.0.1:2/acme/group/sub/repo.git");
  EXPECT_EQ(LastOf(Requests(), "GetRepository")["params"],
            json({{"identity", "acme/group/sub/repo"}, {"organizationId", "org-1"}}));
  std::string id = std::to_string(item->ID);

  // Several members go out as one comma-separated string in a single request.
  EXPECT_EQ(api->CreateProjectMember(id, "org-1", "u1,u2", 30), std::nullopt);
  EXPECT_EQ(LastOf(Requests(), "AddRepositoryMember")["body"], R"({"accessLevel":30,"vostraPks":"u1,u2"})");

  Webhook hook{.URL = "https://hooks.example/x?a=1&b=2", .SecretToken = "hook-secret", .PushEvents = true,
               .TagPushEvents = false, .NoteEvents = true, .MergeRequestEvents = false, .Description = "d",
               .OrganizationID = "org-1"};
  EXPECT_EQ(api->CreateProjectHooks(id, hook), std::nullopt);
  auto hook_request = LastOf(Requests(), "AddWebhook");
  EXPECT_EQ(hook_request["body"],
            R"({"description":"d","mergeRequestsEvents":false,"noteEvents":true,"pushEvents":true,)"
            R"("tagPushEvents":false,"url":"https://hooks.example/x?a=1\u0026b=2"})");
  // The expected body has no field for the secret token. Searching the whole logged entry shows
  // that it is in no header or parameter either.
  EXPECT_THAT(hook_request.dump(), Not(HasSubstr("hook-secret")));

  EXPECT_EQ(api->AddProjectProtectBranch(id, "org-1", {.Branch = "main", .AllowMerge = {}, .AllowPush = {30, 40}}),
            std::nullopt);
  auto protect = LastOf(Requests(), "AddProjectProtectBranch");
  // An empty list is sent as null, not as []; AllowPush shows the form of a filled one.
  EXPECT_EQ(protect["body"], R"({"branch":"main","allow_merge":null,"allow_push":[30,40]})");
  EXPECT_EQ(protect["params"], json({{"OrganizationId", "org-1"}, {"RegionId", "cn-hangzhou"}}));

  EXPECT_EQ(api->CreateProjectMergeRequest(id, "org-1", {.Title = "t", .SourceBranch = "a", .TargetBranch = "main"}),
            std::nullopt);
  // Members left unset are still sent, with their zero values. The keys here begin with capitals
  // and keep the order shown, unlike the sorted keys of the calls above.
  EXPECT_EQ(LastOf(Requests(), "CreateProjectMergeRequest")["body"],
            R"({"Title":"t","Description":"","SourceBranch":"a","TargetBranch":"main","TargetProjectID":0,"LazyInit":false})");

  EXPECT_EQ(api->RemoveProject(id, "org-1"), std::nullopt);
  EXPECT_EQ(LastOf(Requests(), "RemoveProject")["body"], "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PelmarClient, CreateProjectWithoutANameSendsNothing) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  // None of these has a last segment that could serve as a name. "///" shows that taking away a
  // single trailing slash is not enough.
  for (std::string path : {"", "/", "///"}) {
    testing::internal::CaptureStdout();
    auto created = api->CreateProject(path, "", "org-1", "", 0, 200);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(created);
    std::string text = "CreateProject " + path + " parse project name error";
    EXPECT_EQ(created.error().message, text);
    EXPECT_EQ(out, Line("调用 Pelmar CreateProject 创建 " + path + " 仓库失败，错误信息：" + text));
  }
  // The log was emptied in SetUp, so a size of 0 proves that the name is checked before any
  // request goes out.
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(PelmarClient, SuccessFalseFailsEveryOperationButHooks) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  std::string id = MakeRepo(*api, "flags/repo");
  ASSERT_FALSE(id.empty());
  // The service answers normally but with success set to false, so the failure can be seen only in
  // the body.
  auto fault = [](const char* action) {
    Fault({{"action", action}, {"success_false", true}, {"code", "Refused"}, {"message", "not allowed"}});
  };
  // `call` turns the different result types into one form: the error text, or nothing on success.
  // `line` is the fixed beginning of the failure line, to which the returned text is added.
  struct Case {
    const char* action;
    std::function<std::optional<std::string>()> call;
    std::string line;  // empty: the operation succeeds
  };
  std::vector<Case> cases = {
      {"GetPelmarOrganization",
       [&]() -> std::optional<std::string> {
         auto r = api->GetOrganization("org-1");
         return r ? std::nullopt : std::optional(r.error().message);
       },
       "调用 Pelmar GetOrganization 获取 org-1 企业信息失败，错误信息："},
      {"CreateRepository",
       [&]() -> std::optional<std::string> {
         auto r = api->CreateProject("flags/other", "", "org-1", "", 0, 200);
         return r ? std::nullopt : std::optional(r.error().message);
       },
       "调用 Pelmar CreateProject 创建 flags/other 仓库失败，错误信息："},
      {"GetRepository",
       [&]() -> std::optional<std::string> {
         auto r = api->GetProject("flags/repo", "org-1");
         return r ? std::nullopt : std::optional(r.error().message);
       },
       "调用 Pelmar GetProject 获取 flags/repo 仓库信息失败，错误信息："},
      {"AddRepositoryMember",
       [&]() -> std::optional<std::string> {
         auto r = api->CreateProjectMember(id, "org-1", "u1", 30);
         return r ? std::optional(r->message) : std::nullopt;
       },
       "调用 Pelmar CreateProjectMember 导入仓库成员 " + id + " 失败，错误信息："},
      {"AddWebhook",
       [&]() -> std::optional<std::string> {
         auto r = api->CreateProjectHooks(id, {.URL = "https://h.example/", .OrganizationID = "org-1"});
         return r ? std::optional(r->message) : std::nullopt;
       },
       ""},
  };
  for (const auto& c : cases) {
    fault(c.action);
    testing::internal::CaptureStdout();
    auto err = c.call();
    std::string out = testing::internal::GetCapturedStdout();
    // A refused webhook counts as done: no error and no line.
    if (c.line.empty()) {
      EXPECT_EQ(err, std::nullopt) << c.action;
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_TRUE(err) << c.action;
    EXPECT_EQ(out, Line(c.line + *err)) << c.action;
  }
  // The texts: the create error is not normalised; the member error carries errorMessage.
  fault("CreateRepository");
  testing::internal::CaptureStdout();
  auto created = api->CreateProject("flags/third", "", "org-1", "", 0, 200);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created);
  // Only the beginning is checked, because the rest holds details of this one answer. The text is
  // not wrapped in the SDKError layout, unlike the two below.
  EXPECT_THAT(created.error().message, ::testing::StartsWith("CreateProject flags/third parse resp body error "));
  fault("AddRepositoryMember");
  testing::internal::CaptureStdout();
  auto member = api->CreateProjectMember(id, "org-1", "u1", 30);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(member);
  EXPECT_EQ(member->message, SDKErrorText(0, "", "not allowed", ""));
  fault("GetPelmarOrganization");
  testing::internal::CaptureStdout();
  auto org = api->GetOrganization("org-1");
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(org);
  // The request id differs on each run, so it is cut out of the actual message: "requestId: " is
  // 11 characters long and the id after it 36. The rest of the text is still compared exactly.
  EXPECT_EQ(org.error().message,
            SDKErrorText(0, "", "GetOrganization org-1 parse resp body error errorCode: Refused, errorMessage: not allowed, requestId: " +
                                    org.error().message.substr(org.error().message.find("requestId: ") + 11,
                                                               36),
                         ""));
}

// GetProject asks for the organisation before the repository. If the first answer lacks its
// member, the error passes through both operations with the same text, and two lines are printed,
// the organisation's first.
TEST_F(PelmarClient, MissingAnswerMembersBecomeErrorsNotCrashes) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  ASSERT_FALSE(MakeRepo(*api, "drop/repo").empty());
  struct Case {
    const char* action;
    const char* member;
    bool org_fails;
  };
  for (const Case& c : {Case{"GetRepository", "repository", false}, Case{"GetPelmarOrganization", "result", true}}) {
    Fault({{"action", c.action}, {"drop_member", c.member}});
    testing::internal::CaptureStdout();
    auto item = api->GetProject("drop/repo", "org-1");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(item) << c.action;
    std::string text = SDKErrorText(0, "", std::string("the answer has no \"") + c.member + "\"", "");
    EXPECT_EQ(item.error().message, text);
    std::string expected = Line("调用 Pelmar GetProject 获取 drop/repo 仓库信息失败，错误信息：" + text);
    if (c.org_fails) expected = Line("调用 Pelmar GetOrganization 获取 org-1 企业信息失败，错误信息：" + text) + expected;
    EXPECT_EQ(out, expected);
  }
}

// What a caller decides on travels typed: a creation's answer without a usable id is still a
// creation (the id is only a help), and a repository that is not there is a 404 by its status.
TEST_F(PelmarClient, CreatedIdIsOptionalAndALookupRefusalCarriesItsStatus) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  for (const char* member : {"result", "result.id"}) {
    Fault({{"action", "CreateRepository"}, {"drop_member", member}});
    testing::internal::CaptureStdout();
    // "result" has six characters, so member[6] is its closing null and the path becomes
    // "noid/result". In "result.id" the same position holds a dot, which gives "noid/id". The two
    // creations therefore do not collide.
    auto created = api->CreateProject(std::string("noid/") + (member[6] ? "id" : "result"), "", "org-1", "", 0, 200);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(created) << member;
    EXPECT_EQ(created->ID, 0) << member;
  }
  // A quiet view is used, so the expected refusal prints no line. The caller can test the status
  // and need not search the message.
  auto found = api->ForTask({.stop = pelmar::testing::ProcessToken(), .quiet = true})->GetProject("nothing/here", "org-1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().status, 404);
}

TEST_F(PelmarClient, OpenApiErrorAnswersBecomeSDKErrors) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  struct Case {
    int status;
    std::string content_type;
    std::string raw;
    std::string text;  // the SDKError text; empty: check the prefix only (decoding errors)
  };
  // The error's Data is the answer body with its keys sorted, special characters escaped and
  // statusCode added. In the 503 case errorCode and errorMessage are not taken as code and
  // message, so "<nil>" appears in their place while Data still shows them. A body that is no JSON
  // object gives an error with status 0, whatever the HTTP status was.
  std::vector<Case> cases = {
      {404, "application/json", R"({"code":"NotFound","message":"no <org>","requestId":"rid-1","x":1.5})",
       SDKErrorText(404, "NotFound", "code: 404, no <org> request id: rid-1",
                    R"({"code":"NotFound","message":"no \u003corg\u003e","requestId":"rid-1","statusCode":404,"x":1.5})")},
      {503, "application/json", R"({"errorCode":"Busy","errorMessage":"later"})",
       SDKErrorText(503, "<nil>", "code: 503, <nil> request id: <nil>",
                    R"({"errorCode":"Busy","errorMessage":"later","statusCode":503})")},
      {500, "application/json", R"({"Code":7,"Message":"seven","RequestId":"R"})",
       SDKErrorText(500, "7", "code: 500, seven request id: R", R"({"Code":7,"Message":"seven","RequestId":"R","statusCode":500})")},
      {400, "text/xml;charset=utf-8",
       R"(<?xml version="1.0"?><Error><Code>Bad</Code><Message>wrong &amp; bad</Message><RequestId>x1</RequestId></Error>)",
       SDKErrorText(400, "Bad", "code: 400, wrong & bad request id: x1",
                    R"({"Code":"Bad","Message":"wrong \u0026 bad","RequestId":"x1","statusCode":400})")},
      {599, "application/json", R"({"code":"Edge"})",
       SDKErrorText(599, "Edge", "code: 599, <nil> request id: <nil>", R"({"code":"Edge","statusCode":599})")},
      {502, "text/html", "<html>bad gateway</html>", ""},
      {500, "application/json", "", SDKErrorText(0, "", "the answer body is not a JSON object", "")},
      {500, "application/json", "[1,2]", SDKErrorText(0, "", "the answer body is not a JSON object", "")},
      {200, "application/json", "[]", SDKErrorText(0, "", "the answer body is not a JSON object", "")},
      {200, "application/json", "", SDKErrorText(0, "", "the answer body is not a JSON object", "")},
      {200, "application/json", R"({"success":"maybe"})", ""},
  };
  for (const auto& c : cases) {
    // A 5xx answer is tried again; the fault answers every attempt.
    int attempts = c.status >= 500 ? Quick().retry.max_attempts : 1;
    // The count equals the number of attempts. With a smaller one a later attempt would succeed,
    // and with a larger one the fault would reach into the next case.
    Fault({{"action", "GetPelmarOrganization"}, {"status", c.status}, {"raw", c.raw}, {"content_type", c.content_type},
           {"count", attempts}});
    testing::internal::CaptureStdout();
    auto org = api->GetOrganization("org-1");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(org) << c.raw;
    // The rest of such a text comes from the decoder, so only the empty status and code are fixed.
    if (c.text.empty()) {
      EXPECT_THAT(org.error().message, ::testing::StartsWith("SDKError:\n   StatusCode: 0\n   Code: \n   Message: "));
    } else {
      EXPECT_EQ(org.error().message, c.text) << c.raw;
    }
    EXPECT_EQ(out, Line("调用 Pelmar GetOrganization 获取 org-1 企业信息失败，错误信息：" + org.error().message));
  }
  // 600 is not an error status: the body is read as an answer.
  Fault({{"action", "GetPelmarOrganization"}, {"status", 600}, {"content_type", "application/json"},
         {"raw", R"({"success":"TRUE","result":{"namespaceId":"77","path":"p"}})"}});
  auto org = api->GetOrganization("org-1");
  ASSERT_TRUE(org) << org.error().message;
  // The answer held "TRUE" and "77" as strings. Both are converted, so a service that quotes its
  // values is still understood.
  EXPECT_EQ(org->NamespaceID, 77);
  EXPECT_EQ(org->Path, "p");
}

// These three operations share one error form, "Pelmar:<operation>:<id> " and a reason, and print
// nothing themselves. The cases separate a refused request, an answer that cannot be decoded and a
// decoded answer that says no.
TEST_F(PelmarClient, CommonOperationsAnswerFlagsAndErrors) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  struct Case {
    std::string action;
    int status;
    std::string content_type;
    std::string raw;
    std::string expected;  // empty: success; texts after "Pelmar:<op>:7 "
  };
  // RemoveProject looks for a flag inside "result", so {"success":true} counts as false, while the
  // other two read "success" at the top level. Key names match in any case:
  // {"RESULT":{"Result":true}} is a success. "yes" is not accepted as a boolean.
  std::vector<Case> cases = {
      {"RemoveProject", 200, "application/json", R"({"success":true})", "调用成功，但结果为：{false}"},
      {"RemoveProject", 200, "application/json", R"({"result":{"result":false}})", "调用成功，但结果为：{false}"},
      {"RemoveProject", 200, "application/json", R"({"RESULT":{"Result":true}})", ""},
      {"RemoveProject", 200, "application/json", R"({"result":{"result":"yes"}})",
       "解析response失败，原因：cannot decode the answer: string is not a boolean"},
      {"UpdateProject", 200, "application/json", R"({"Success":true})", ""},
      {"UpdateProject", 200, "application/json", R"({"success":false})", "调用成功，但结果为：false"},
      {"UpdateProject", 200, "application/json", "null", "调用成功，但结果为：false"},
      {"AddProjectProtectBranch", 201, "text/plain", R"({"sUCCESS":true})", ""},
      {"AddProjectProtectBranch", 200, "application/json", "{}", "调用成功，但结果为：false"},
      {"UpdateProject", 404, "application/json", R"({"Code":"NotFound","Message":"gone","RequestId":"r1","HostId":"h"})",
       "发起请求失败，原因：SDK.ServerError\nErrorCode: NotFound\nRecommend: \nRequestId: r1\nMessage: gone\n"
       "RespHeaders: map[Content-Length:[66] Content-Type:[application/json] Date:[D] Server:[S] "
       "X-Qrn-Request-Id:[R]]"},
      {"RemoveProject", 500, "text/html", "<h1>oops</h1>",
       "发起请求失败，原因：SDK.ServerError\nErrorCode: \nRecommend: \nRequestId: \nMessage: <h1>oops</h1>\n"
       "RespHeaders: map[Content-Length:[13] Content-Type:[text/html] Date:[D] Server:[S] X-Qrn-Request-Id:[R]]"},
      {"AddProjectProtectBranch", 403, "application/json", R"({"code":"lower","message":"m"})",
       "发起请求失败，原因：SDK.ServerError\nErrorCode: \nRecommend: \nRequestId: \nMessage: {\"code\":\"lower\",\"message\":\"m\"}\n"
       "RespHeaders: map[Content-Length:[30] Content-Type:[application/json] Date:[D] Server:[S] X-Qrn-Request-Id:[R]]"},
      {"RemoveProject", 400, "text/xml;charset=utf-8", "<Error><Code>X</Code></Error>",
       "发起请求失败，原因：SDK.ServerError\nErrorCode: \nRecommend: \nRequestId: \nMessage: <Error><Code>X</Code></Error>\n"
       "RespHeaders: map[Content-Length:[29] Content-Type:[text/xml;charset=utf-8] Date:[D] Server:[S] "
       "X-Qrn-Request-Id:[R]]"},
      {"RemoveProject", 200, "application/json", "", "解析response失败，原因："},
  };
  for (const auto& c : cases) {
    // A removal answered 5xx is tried again; the fault answers every attempt.
    int attempts = c.action == "RemoveProject" && c.status >= 500 ? Quick().retry.max_attempts : 1;
    // For RemoveProject answered 500 the fault has to last for all attempts. The other two actions
    // are sent once, so a longer count would leave a fault behind for the next case.
    Fault({{"action", c.action}, {"status", c.status}, {"raw", c.raw}, {"content_type", c.content_type},
           {"count", attempts}});
    testing::internal::CaptureStdout();
    Err err;
    if (c.action == "RemoveProject") err = api->RemoveProject("7", "org-1");
    if (c.action == "UpdateProject") err = api->UpdateProject("7", "org-1", "main");
    if (c.action == "AddProjectProtectBranch") err = api->AddProjectProtectBranch("7", "org-1", {.Branch = "main"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.raw;  // these operations print nothing
    if (c.expected.empty()) {
      EXPECT_EQ(err, std::nullopt) << c.raw << ": " << err->message;
      continue;
    }
    ASSERT_TRUE(err) << c.raw;
    std::string prefix = "Pelmar:" + c.action + ":7 ";
    // An expected text that ends with this word stops before the decoder's own message, so it is
    // compared as a prefix.
    if (c.expected.ends_with("原因：")) {
      EXPECT_THAT(err->message, ::testing::StartsWith(prefix + c.expected)) << c.raw;
    } else {
      EXPECT_EQ(Normalise(err->message), prefix + c.expected) << c.raw;
    }
  }
}

// Unlike the three operations above, this one prints a failure line, and its error has no
// "Pelmar:" prefix. The line holds the same text as the returned error, changing headers included,
// which is why it is compared before Normalise.
TEST_F(PelmarClient, MergeRequestFailurePrintsItsLine) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  Fault({{"action", "CreateProjectMergeRequest"}, {"status", 500}, {"raw", "down"}, {"content_type", "text/plain"}});
  testing::internal::CaptureStdout();
  auto err = api->CreateProjectMergeRequest("9", "org-1", {.Title = "t"});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(Normalise(err->message),
            "SDK.ServerError\nErrorCode: \nRecommend: \nRequestId: \nMessage: down\nRespHeaders: map[Content-Length:[4] "
            "Content-Type:[text/plain] Date:[D] Server:[S] X-Qrn-Request-Id:[R]]");
  EXPECT_EQ(out, Line("调用 Pelmar CreateProjectMergeRequest 获取 9 仓库 MR 失败，错误信息：" + err->message));
}

TEST_F(PelmarClient, WrongSecretIsRecognisedAndNeverShown) {
  // The client is made without complaint: the key pair is tested only when the service checks a
  // signature.
  auto client = NewPelmar(kAK, "wrong-secret-value", Endpoint(), pelmar::testing::ProcessToken());
  ASSERT_TRUE(client);
  auto api = *client;
  // Both traces are switched on, since they print the most and would be the likeliest place for a
  // secret to appear.
  setenv("DEBUG", "sdk,openapi", 1);
  testing::internal::CaptureStdout();
  auto removed = api->RemoveProject("5", "org-1");
  auto org = api->GetOrganization("org-1");
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("DEBUG");
  ASSERT_TRUE(removed);
  // The strings to sign agree, so the key secret is what differs.
  EXPECT_THAT(removed->message, HasSubstr("ErrorCode: SignatureDoesNotMatch\nRecommend: InvalidAccessKeySecret: Please "
                                          "check you AccessKeySecret\n"));
  ASSERT_FALSE(org);
  EXPECT_THAT(org.error().message, HasSubstr("   StatusCode: 403\n   Code: SignatureDoesNotMatch\n"));
  // The captured traces and both errors are searched for the wrong secret as well as for the right
  // one that the service holds.
  for (const std::string& text : {out, removed->message, org.error().message}) {
    EXPECT_THAT(text, Not(HasSubstr("wrong-secret-value")));
    EXPECT_THAT(text, Not(HasSubstr(kSK)));
  }
  EXPECT_THAT(out, Not(HasSubstr("Client StringToSign")));
}

TEST_F(PelmarClient, UntrustedCertificateAndDroppedConnectionsAreErrors) {
  // A second service whose certificate comes from a CA nobody trusts (same names).
  std::string cmd = "python3 " + SourceDir() + "/tests/fakes/testca.py --untrusted " + dir_->path() + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // It gets the same keys and organisation as the first service, so the certificate is the only
  // reason for a refusal.
  StandIn foreign({"python3", SourceDir() + "/tests/fakes/fake_pelmar.py", "--cert", dir_->path() + "/other-server.pem",
                   "--key", dir_->path() + "/other-server-key.pem", "--access-key", kAK, "--secret-key", kSK,
                   "--repo-root", dir_->path() + "/foreign", "--http-url-template", "https://h/{path}",
                   "--ssh-url-template", "ssh://h/{path}", "--org", "org-1:200:acme"});
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  std::string foreign_endpoint = "127.0.0.1:" + std::to_string(foreign.port());
  auto client = NewPelmar(kAK, kSK, foreign_endpoint, pelmar::testing::ProcessToken());
  ASSERT_TRUE(client);
  // Without this the second call could go to the first service, whose certificate is trusted.
  setenv("PELMAR_REGIONAL_API_HOST", foreign_endpoint.c_str(), 1);
  testing::internal::CaptureStdout();
  auto org = (*client)->GetOrganization("org-1");
  auto removed = (*client)->RemoveProject("5", "org-1");
  std::string out = testing::internal::GetCapturedStdout();
  setenv("PELMAR_REGIONAL_API_HOST", Endpoint().c_str(), 1);
  ASSERT_FALSE(org);
  EXPECT_THAT(org.error().message, HasSubstr("certificate"));
  ASSERT_TRUE(removed);
  EXPECT_THAT(removed->message, ::testing::StartsWith("Pelmar:RemoveProject:5 发起请求失败，原因："));
  EXPECT_THAT(removed->message, HasSubstr("certificate"));
  EXPECT_EQ(out, Line("调用 Pelmar GetOrganization 获取 org-1 企业信息失败，错误信息：" + org.error().message));
  // The first service still answers after these failures, with its own CA trusted as before.
  EXPECT_EQ(Control("GET", "/_control/state").is_object(), true);

  // Dropped connections, on a service of their own so that the first exchange is on a fresh
  // connection. Both calls are retried, so every attempt is dropped.
  StandIn dropping({"python3", SourceDir() + "/tests/fakes/fake_pelmar.py", "--cert", dir_->path() + "/server.pem",
                    "--key", dir_->path() + "/server-key.pem", "--access-key", kAK, "--secret-key", kSK,
                    "--repo-root", dir_->path() + "/dropping", "--http-url-template", "https://h/{path}",
                    "--ssh-url-template", "ssh://h/{path}", "--org", "org-1:200:acme"});
  ASSERT_TRUE(dropping.ok()) << dropping.error();
  std::string dropping_endpoint = "127.0.0.1:" + std::to_string(dropping.port());
  for (const char* action : {"GetPelmarOrganization", "RemoveProject"}) {
    // Armed on a fresh connection of its own, so that this request leaves none behind for the
    // calls under test.
    pelmar::http::Do({.method = "POST",
                      .url = "https://" + dropping_endpoint + "/_control/fault",
                      .headers = {{"Content-Type", "application/json"}},
                      .body = json({{"action", action}, {"drop_connection", true}, {"count", Quick().retry.max_attempts}})
                                  .dump(),
                      .fresh_connection = true, .stop = pelmar::testing::ProcessToken()});
  }
  auto api = NewPelmarWithLimits(kAK, kSK, dropping_endpoint, Quick(), pelmar::testing::ProcessToken());
  ASSERT_TRUE(api);
  setenv("PELMAR_REGIONAL_API_HOST", dropping_endpoint.c_str(), 1);
  testing::internal::CaptureStdout();
  org = (*api)->GetOrganization("org-1");
  removed = (*api)->RemoveProject("5", "org-1");
  out = testing::internal::GetCapturedStdout();
  setenv("PELMAR_REGIONAL_API_HOST", Endpoint().c_str(), 1);
  ASSERT_FALSE(org);
  EXPECT_EQ(org.error().message, SDKErrorText(0, "", "Empty reply from server", ""));
  EXPECT_EQ(out, Line("调用 Pelmar GetOrganization 获取 org-1 企业信息失败，错误信息：" + org.error().message));
  ASSERT_TRUE(removed);
  // The same cause appears in both error forms: inside the SDKError layout for the organisation,
  // and after the operation's prefix for the removal.
  EXPECT_EQ(removed->message, "Pelmar:RemoveProject:5 发起请求失败，原因：Empty reply from server");
}

TEST_F(PelmarClient, TracesOnlyUnderTheirFlagWords) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  struct Case {
    const char* debug;
    bool openapi;
    bool common;
  };
  // DEBUG is a list of words separated by commas. "openapi" traces the organisation call, "sdk"
  // the project update, and an unknown word such as "x" or "http" changes nothing.
  for (const Case& c : {Case{"", false, false}, Case{"http", false, false}, Case{"openapi", true, false},
                        Case{"x,sdk", false, true}, Case{"sdk,openapi", true, true}}) {
    setenv("DEBUG", c.debug, 1);
    testing::internal::CaptureStdout();
    auto org = api->GetOrganization("org-1");
    auto err = api->UpdateProject("5", "org-1", "main");
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("DEBUG");
    ASSERT_TRUE(org);
    ASSERT_TRUE(err);  // no such repository
    // Each check compares presence with the flag, so it fails both when a trace is absent and when
    // it appears under the wrong word.
    EXPECT_EQ(out.find("> GET https://" + Endpoint() + "/api/organization/org-1\n") != std::string::npos, c.openapi)
        << c.debug << "\n" << out;
    EXPECT_EQ(out.find("< HTTP/1.1 200 OK\n") != std::string::npos, c.openapi) << c.debug;
    EXPECT_EQ(out.find("stringToSign: PUT\napplication/json\n") != std::string::npos, c.common) << c.debug;
    EXPECT_EQ(out.find("> PUT /api/v3/projects/5?OrganizationId=org-1&RegionId=cn-hangzhou HTTP/1.1\n") !=
                  std::string::npos,
              c.common)
        << c.debug;
    EXPECT_EQ(out.find("> Host: " + Endpoint() + "\n") != std::string::npos, c.common) << c.debug;
    EXPECT_EQ(out.find(">\n Retry Times: 0.\n") != std::string::npos, c.common) << c.debug;
    EXPECT_EQ(out.find("< HTTP/1.1 404 Not Found\n") != std::string::npos, c.common) << c.debug;
    if (c.openapi) {
      EXPECT_THAT(out, HasSubstr("> Authorization: QRN3-HMAC-SHA256 Credential=test-access-key,"));
    }
    if (c.common) {
      // This layer masks its signature with three stars, while the key id stays readable.
      EXPECT_THAT(out, HasSubstr("> Authorization: [qrn test-access-key:***]\n"));
    }
    EXPECT_THAT(out, Not(HasSubstr(kSK)));
    EXPECT_THAT(out, Not(HasSubstr("Signature=0"))) << "signature shown";
  }
}

TEST_F(PelmarClient, ProxiesFollowTheOneRule) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  // The service listens on loopback, which both layers reach directly whatever the variables
  // say; a live proxy sees none of their requests.
  StandIn proxy({"python3", SourceDir() + "/tests/fakes/http_probe.py", "--proxy"});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
  testing::internal::CaptureStdout();
  auto org = api->GetOrganization("org-1");
  auto update = api->UpdateProject("5", "org-1", "main");
  testing::internal::GetCapturedStdout();
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(org) << org.error().message;
  ASSERT_TRUE(update);
  EXPECT_THAT(update->message, HasSubstr("NotFound"));
  // The count is read straight from the proxy after the variable was unset.
  EXPECT_EQ(std::stol(pelmar::http::Do({.url = proxy_url + "/_count", .stop = pelmar::testing::ProcessToken()})->body), 0);

  // A dead proxy in any variable, with any no-proxy list, changes nothing for loopback.
  struct Case {
    const char* https_proxy_var;
    const char* no_proxy;
  };
  std::string host_port = Endpoint();
  std::vector<Case> cases = {
      {"HTTPS_PROXY", ""},          {"https_proxy", ""},           {"HTTP_PROXY", ""},
      {"HTTPS_PROXY", "127.0.0.1"}, {"HTTPS_PROXY", host_port.c_str()}, {"HTTPS_PROXY", "nothing,*0.0"},
      {"HTTPS_PROXY", "other.example"}, {"HTTPS_PROXY", "0\\.0\\.1:[0-9]+$"}, {"HTTPS_PROXY", "("},
  };
  // Nothing should listen on port 1, so a call that used this proxy would fail. The address
  // carries a password to show that it reaches neither the output nor the error.
  for (const auto& c : cases) {
    setenv(c.https_proxy_var, "http://user:pw@127.0.0.1:1", 1);
    // An empty entry means that the variable is not set at all, which is a different case from one
    // set to an empty text.
    if (*c.no_proxy) setenv("no_proxy", c.no_proxy, 1);
    testing::internal::CaptureStdout();
    auto got = api->GetOrganization("org-1");
    auto err = api->UpdateProject("5", "org-1", "main");
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "no_proxy"}) unsetenv(n);
    EXPECT_TRUE(got) << c.https_proxy_var << " " << c.no_proxy;
    ASSERT_TRUE(err);
    // "NotFound" can only come from the service, which proves that the request arrived without the
    // proxy.
    EXPECT_THAT(err->message, HasSubstr("NotFound")) << c.https_proxy_var << " " << c.no_proxy;
    EXPECT_THAT(out + err->message, Not(HasSubstr("pw@"))) << "proxy password shown";
  }
}

// Keeps the order of arrival, so element 0 is the first attempt and the last element the final
// one.
std::vector<json> OfAction(const json& log, const std::string& action) {
  std::vector<json> out;
  for (const auto& entry : log) {
    if (entry["action"] == action) out.push_back(entry);
  }
  return out;
}

// The entry's names are made lower case before the comparison, so `name` has to be given in lower
// case. The first match counts; an absent header gives an empty text.
std::string HeaderOf(const json& entry, const std::string& name) {
  for (const auto& h : entry["headers"]) {
    std::string key = h[0];
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key == name) return h[1];
  }
  return "";
}

TEST_F(PelmarClient, ReadOnlyCallsAndRemovalsAreRetriedWithFreshSignatures) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  std::string id = MakeRepo(*api, "retry/read");
  struct Case {
    std::string action;
    json fault;  // applied to the first two attempts
  };
  // Error statuses, a Retry-After of zero and dropped connections are mixed here because all of
  // them must lead to another attempt.
  std::vector<Case> cases = {
      {"GetPelmarOrganization", {{"status", 503}}},
      {"GetPelmarOrganization", {{"status", 429}, {"retry_after", "0"}}},
      {"GetPelmarOrganization", {{"drop_connection", true}}},
      {"GetRepository", {{"status", 500}, {"body", "html"}}},
      {"RemoveProject", {{"status", 502}}},
      {"RemoveProject", {{"drop_connection", true}}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.action + " " + c.fault.dump());
    Control("POST", "/_control/clear-requests");
    c.fault["action"] = c.action;
    // Two failures and one success make the three requests expected below, within the default
    // limit of four attempts.
    c.fault["count"] = 2;
    Fault(c.fault);
    testing::internal::CaptureStdout();
    bool ok = false;
    if (c.action == "GetPelmarOrganization") ok = bool(api->GetOrganization("org-1"));
    if (c.action == "GetRepository") ok = bool(api->GetProject("retry/read", "org-1"));
    if (c.action == "RemoveProject") {
      ok = !api->RemoveProject(id, "org-1");
      // The removal succeeded, so the next case needs a new repository and its id. These requests
      // belong to other actions and do not change the count below.
      id = MakeRepo(*api, "retry/read");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(ok);
    auto sent = OfAction(Requests(), c.action);
    ASSERT_EQ(sent.size(), 3u);
    // The service accepted the third attempt: its signature, date and nonce were checked afresh.
    EXPECT_EQ(sent[2]["status"], 200);
    if (c.action != "RemoveProject") {
      std::set<std::string> nonces;
      for (const auto& entry : sent) nonces.insert(HeaderOf(entry, "x-qrn-signature-nonce"));
      // A set drops duplicates, so three entries mean that no attempt reused the nonce of another.
      EXPECT_EQ(nonces.size(), 3u);
    }
  }
}

TEST_F(PelmarClient, RetriesEndAfterFourAttemptsOrAnOverlongRetryAfter) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  struct Case {
    json fault;
    size_t attempts;
  };
  // The lasting 503 uses up all four attempts. An hour's Retry-After, or a date far in the future,
  // ends the call at once instead of waiting. The 404 and 400 answers are not worth repeating.
  std::vector<Case> cases = {
      {{{"status", 503}, {"count", -1}}, 4},
      {{{"status", 429}, {"retry_after", "3600"}}, 1},
      {{{"status", 503}, {"retry_after", "Wed, 21 Oct 2099 07:28:00 GMT"}}, 1},
      {{{"status", 404}}, 1},
      {{{"status", 400}}, 1},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.fault.dump());
    // The first case arms a fault without end, which would otherwise answer the later ones too.
    Control("POST", "/_control/reset-faults");
    Control("POST", "/_control/clear-requests");
    c.fault["action"] = "GetPelmarOrganization";
    Fault(c.fault);
    testing::internal::CaptureStdout();
    auto org = api->GetOrganization("org-1");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(org);
    // One failure line for the whole call, as for a single attempt.
    EXPECT_EQ(out, Line("调用 Pelmar GetOrganization 获取 org-1 企业信息失败，错误信息：" + org.error().message));
    EXPECT_EQ(OfAction(Requests(), "GetPelmarOrganization").size(), c.attempts);
  }
}

TEST_F(PelmarClient, CreatingAndChangingCallsAreSentOnce) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  std::string id = MakeRepo(*api, "once/app");
  // Both failures can leave it open whether the service acted, so another attempt might create or
  // change something twice. Each of the six actions meets each fault once, in twelve rounds.
  for (const json& fault : {json{{"status", 503}}, json{{"drop_connection", true}}}) {
    for (const char* action : {"CreateRepository", "AddRepositoryMember", "AddWebhook", "UpdateProject",
                               "AddProjectProtectBranch", "CreateProjectMergeRequest"}) {
      SCOPED_TRACE(std::string(action) + " " + fault.dump());
      Control("POST", "/_control/clear-requests");
      json f = fault;
      f["action"] = action;
      Fault(f);
      testing::internal::CaptureStdout();
      bool failed = false;
      std::string a = action;
      if (a == "CreateRepository") failed = !api->CreateProject("once/new", "", "org-1", "", 0, 200);
      if (a == "AddRepositoryMember") failed = bool(api->CreateProjectMember(id, "org-1", "u1", 30));
      if (a == "AddWebhook") failed = bool(api->CreateProjectHooks(id, {.URL = "https://h.example/x", .OrganizationID = "org-1"}));
      if (a == "UpdateProject") failed = bool(api->UpdateProject(id, "org-1", "main"));
      if (a == "AddProjectProtectBranch") failed = bool(api->AddProjectProtectBranch(id, "org-1", {.Branch = "main"}));
      if (a == "CreateProjectMergeRequest") failed = bool(api->CreateProjectMergeRequest(id, "org-1", {.Title = "t"}));
      testing::internal::GetCapturedStdout();
      EXPECT_TRUE(failed);
      // One request, not zero, also shows that the call failed at the service and not before it
      // was sent.
      EXPECT_EQ(OfAction(Requests(), action).size(), 1u);
    }
  }
}

TEST_F(PelmarClient, CreationTellsWhetherItsAnswerWasLost) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  struct Case {
    std::string path;
    json fault;
    bool lost;
    bool exists;  // afterwards, at the service
  };
  // "drop_after" closes the connection after the service has created the repository,
  // "drop_connection" before. To the client both look alike, so answer_lost is true for both and
  // only a look-up can tell them apart. A refusal that did arrive is not a lost answer.
  std::vector<Case> cases = {
      {"lost/acted", {{"drop_after", true}}, true, true},
      {"lost/dropped", {{"drop_connection", true}}, true, false},
      {"lost/refused", {{"status", 503}}, false, false},
      {"lost/false", {{"success_false", true}}, false, false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.path);
    c.fault["action"] = "CreateRepository";
    Fault(c.fault);
    testing::internal::CaptureStdout();
    auto created = api->CreateProjectChecked(c.path, "", "org-1", "", 0, 200);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(created.project);
    EXPECT_EQ(created.answer_lost, c.lost);
    EXPECT_EQ(out, Line("调用 Pelmar CreateProject 创建 " + c.path + " 仓库失败，错误信息：" +
                        created.project.error().message));
    // The quiet look-up prints nothing, found or not.
    testing::internal::CaptureStdout();
    // This is how a caller can settle an open case: "lost/acted" is found, "lost/dropped" is not.
    auto found = api->FindProject(c.path, "org-1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(bool(found), c.exists);
  }
}

TEST_F(PelmarClient, APostOnAKeptAliveConnectionClosedWithoutAnswerIsSentOnce) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  Control("POST", "/_control/clear-requests");
  // With reused_only the fault spares a first request on a new connection. A connection closed
  // while kept alive is the case in which HTTP code may resend on its own, and for a creation that
  // could mean two.
  Fault({{"action", "CreateRepository"}, {"drop_connection", true}, {"reused_only", true}});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(api->GetOrganization("org-1"));  // leaves a kept-alive connection
  auto created = api->CreateProjectChecked("reuse/app", "", "org-1", "", 0, 200);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created.project);
  EXPECT_TRUE(created.answer_lost);
  auto sent = OfAction(Requests(), "CreateRepository");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], "dropped");
  EXPECT_GT(sent[0]["connection_request"].get<int>(), 1);  // it did travel on a reused connection
}

TEST_F(PelmarClient, ASilentServiceEndsEachCallAtTheStallLimit) {
  TargetLimits limits = Quick();
  // One second keeps the test short; with two attempts a retried call ends after about two
  // seconds.
  limits.stall_timeout = std::chrono::seconds(1);
  limits.retry.max_attempts = 2;
  auto api = NewClient(limits);
  ASSERT_TRUE(api);
  for (const char* action : {"GetPelmarOrganization", "CreateRepository", "RemoveProject"}) {
    SCOPED_TRACE(action);
    Control("POST", "/_control/clear-requests");
    Fault({{"action", action}, {"hang", true}, {"count", -1}});
    testing::internal::CaptureStdout();
    std::string text;
    std::string a = action;
    if (a == "GetPelmarOrganization") text = api->GetOrganization("org-1").error().message;
    if (a == "CreateRepository") {
      // After a stall nobody knows whether the creation took place, so the answer counts as lost.
      auto created = api->CreateProjectChecked("silent/app", "", "org-1", "", 0, 200);
      EXPECT_TRUE(created.answer_lost);
      text = created.project.error().message;
    }
    if (a == "RemoveProject") text = api->RemoveProject("1", "org-1")->message;
    testing::internal::GetCapturedStdout();
    // The hanging fault has no end and would also hold up the next action.
    Control("POST", "/_control/reset-faults");
    EXPECT_THAT(text, HasSubstr("no data moved for 1 seconds"));
    // Read-only calls and removals try again; a creation is sent once.
    EXPECT_EQ(OfAction(Requests(), action).size(), a == "CreateRepository" ? 1u : 2u);
  }
}

TEST_F(PelmarClient, ARemovalWhoseAnswerWasLostIsDoneWhenTheRetryFindsNothing) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  std::string id = MakeRepo(*api, "removal/lost");
  Control("POST", "/_control/clear-requests");
  // The service removes the repository and then drops the connection. The retry gets a 404, which
  // here means that the first attempt did its work.
  Fault({{"action", "RemoveProject"}, {"drop_after", true}});
  EXPECT_EQ(api->RemoveProject(id, "org-1"), std::nullopt);
  auto sent = OfAction(Requests(), "RemoveProject");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["status"], "dropped");
  EXPECT_EQ(sent[1]["status"], 404);
  // A repository that was never there is still an error: nothing was retried.
  auto err = api->RemoveProject("999999", "org-1");
  // The 404 is the first answer in this case, so it is reported as an error and not taken for an
  // earlier success.
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("RepositoryNotFound"));
}

// A task's view prints its failure lines and traces to the task's console, or (quiet) no failure
// lines at all; each view has its own, whatever the view it was made from. The client itself
// prints to standard output.
TEST_F(PelmarClient, AViewPrintsToItsTasksConsole) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  // A 404 is not retried, and the fault lasts, so each of the five clients below fails with
  // exactly one request.
  Fault({{"action", "GetPelmarOrganization"}, {"status", 404}, {"count", -1}});
  std::string held;
  struct Case {
    const char* name;
    std::shared_ptr<API> client;
    bool line_on_stdout;
    bool line_held;
  };
  // The last two cases show that a view does not inherit: one made from a quiet view prints, and a
  // quiet one made from a printing view does not.
  const Case cases[] = {
      {"the client", api, true, false},
      {"a view", api->ForTask({.out = Console(&held), .stop = pelmar::testing::ProcessToken()}), false, true},
      {"a quiet view", api->ForTask({.out = Console(&held), .stop = pelmar::testing::ProcessToken(), .quiet = true}), false, false},
      {"a view of a quiet view", api->ForTask({.stop = pelmar::testing::ProcessToken(), .quiet = true})->ForTask({.out = Console(&held), .stop = pelmar::testing::ProcessToken()}), false, true},
      {"a quiet view of a view", api->ForTask({.out = Console(&held), .stop = pelmar::testing::ProcessToken()})->ForTask({.stop = pelmar::testing::ProcessToken(), .quiet = true}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All the views with a console write into this one string, so it has to be emptied before each
    // case.
    held.clear();
    testing::internal::CaptureStdout();
    auto org = c.client->GetOrganization("org-1");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(org);
    const std::string line = Line("调用 Pelmar GetOrganization 获取 org-1 企业信息失败，错误信息：" + org.error().message);
    EXPECT_EQ(out, c.line_on_stdout ? line : "");
    EXPECT_EQ(held, c.line_held ? line : "");
  }

  // The traces of both request layers follow the view too.
  Control("POST", "/_control/reset-faults");
  held.clear();
  auto view = api->ForTask({.out = Console(&held), .stop = pelmar::testing::ProcessToken()});
  setenv("DEBUG", "openapi,sdk", 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(view->GetOrganization("org-1"));
  // The update is refused, but this operation prints no failure line, so what lands in `held` is
  // its trace.
  EXPECT_TRUE(view->UpdateProject("5", "org-1", "main"));  // no such repository
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("DEBUG");
  EXPECT_EQ(out, "");
  EXPECT_THAT(held, HasSubstr("> GET https://" + Endpoint() + "/api/organization/org-1\n"));
  EXPECT_THAT(held, HasSubstr("> PUT /api/v3/projects/5?OrganizationId=org-1&RegionId=cn-hangzhou HTTP/1.1\n"));
  EXPECT_THAT(held, HasSubstr("< HTTP/1.1 404 Not Found\n"));
}

// With TargetLimits::remember, a task's view hands a repository it looked up to its later
// look-ups, and so do the views made from it (the task's rollback, its silent checks); another
// task's view and the client itself ask for themselves. A change made through the task forgets.
TEST_F(PelmarClient, AViewRemembersItsLookUpsUntilAChange) {
  TargetLimits limits = Quick();
  limits.remember = true;
  auto api = NewClient(limits);
  ASSERT_TRUE(api);
  std::string id = MakeRepo(*api, "memo/app");
  // Two views made from the same client: each keeps a memory of its own, as the steps below show.
  auto task = api->ForTask({.stop = pelmar::testing::ProcessToken()});
  auto other = api->ForTask({.stop = pelmar::testing::ProcessToken()});
  auto found = [](const std::shared_ptr<API>& client) { return bool(client->GetProject("memo/app", "org-1")); };
  // `asked` is a running total over all steps so far. The steps depend on each other, so moving or
  // adding one changes the numbers after it.
  struct Step {
    const char* name;
    std::function<bool()> act;  // true when it went as it should
    size_t asked;               // repository look-ups that reached the service so far
  };
  const Step steps[] = {
      {"the task's first look-up asks", [&] { return found(task); }, 1},
      {"its second one does not", [&] { return found(task); }, 1},
      {"nor its silent one", [&] { return bool(task->FindProject("memo/app", "org-1")); }, 1},
      {"nor one of a view of it", [&] { return found(task->ForTask({.stop = pelmar::testing::ProcessToken(), .quiet = true})); }, 1},
      {"another task asks", [&] { return found(other); }, 2},
      {"the client itself asks", [&] { return found(api); }, 3},
      {"and asks again", [&] { return found(api); }, 4},
      // The empty repository has no branch to make the default: the attempt counts all the same.
      {"the task tries to change the repository", [&] { return bool(task->UpdateProject(id, "org-1", "main")); }, 4},
      {"so it asks again", [&] { return found(task); }, 5},
      {"the other task still knows it", [&] { return found(other); }, 5},
      {"the task's rollback removes it",
       [&] { return !task->ForTask({.stop = pelmar::testing::ProcessToken().ForCleanup()})->RemoveProject(id, "org-1"); },
       5},
      {"so the task asks again, and finds none", [&] { return !task->FindProject("memo/app", "org-1"); }, 6},
  };
  // Emptied after MakeRepo, whose own look-up would otherwise count as the first.
  Control("POST", "/_control/clear-requests");
  for (const auto& step : steps) {
    EXPECT_TRUE(step.act()) << step.name;
    // Checked after each step, so a wrong total points at the step that caused it. For example,
    // the total goes from 4 to 5 because the attempted update made the task forget, and stays at 5
    // while the other task answers from its own memory.
    EXPECT_EQ(OfAction(Requests(), "GetRepository").size(), step.asked) << step.name;
  }
  // The organisation was asked for once, when the repository was made, for every view.
  EXPECT_EQ(OfAction(Requests(), "GetPelmarOrganization").size(), 0u);

  // Without remember a view asks every time.
  auto plain = NewClient();
  ASSERT_TRUE(plain);
  // A new path, because the steps above have removed the first repository.
  MakeRepo(*plain, "memo/plain");
  auto view = plain->ForTask({.stop = pelmar::testing::ProcessToken()});
  Control("POST", "/_control/clear-requests");
  EXPECT_TRUE(view->GetProject("memo/plain", "org-1"));
  EXPECT_TRUE(view->GetProject("memo/plain", "org-1"));
  // Both look-ups of the same view reached the service.
  EXPECT_EQ(OfAction(Requests(), "GetRepository").size(), 2u);
}

// A task's requests stop at the first stop request of its token; its rollback's requests (the
// clean-up token) go on until the second.
TEST_F(PelmarClient, ARollbackViewGoesOnAfterTheFirstStopRequestOnly) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  const std::string first = MakeRepo(*api, "stop/one");
  // Both repositories are made before any stop is requested, and through the client, whose token
  // is not the one used below.
  const std::string second = MakeRepo(*api, "stop/two");
  pelmar::base::StopSource source;
  std::string held;
  auto task = api->ForTask({.out = Console(&held), .stop = source.Token()});
  // Made from the task's view but with the clean-up form of the same token, so both watch one
  // source and differ only in how many requests it takes to end them.
  auto rollback = task->ForTask({.out = Console(&held), .stop = source.Token().ForCleanup()});
  Control("POST", "/_control/clear-requests");

  source.Request(SIGINT);
  auto org = task->GetOrganization("org-1");
  // The error is returned and the failure line printed as for any other failure, although nothing
  // was sent.
  ASSERT_FALSE(org);
  EXPECT_THAT(org.error().message, HasSubstr("the transfer was stopped by an interrupt"));
  EXPECT_EQ(held, Line("调用 Pelmar GetOrganization 获取 org-1 企业信息失败，错误信息：" + org.error().message));
  EXPECT_EQ(rollback->RemoveProject(first, "org-1"), std::nullopt);

  // The second request ends the rollback too, so the other repository stays where it is.
  source.Request(SIGINT);
  auto hurried = rollback->RemoveProject(second, "org-1");
  ASSERT_TRUE(hurried);
  EXPECT_EQ(hurried->message,
            "Pelmar:RemoveProject:" + second + " 发起请求失败，原因：the transfer was stopped by an interrupt");
  EXPECT_EQ(OfAction(Requests(), "GetPelmarOrganization").size(), 0u);
  // Only the first removal reached the service. The refused second one was ended before it was
  // sent.
  EXPECT_EQ(OfAction(Requests(), "RemoveProject").size(), 1u);
  // These were the task's stop requests, not the process's: the client itself goes on.
  EXPECT_EQ(api->RemoveProject(second, "org-1"), std::nullopt);
}

// A stop request during the wait between two attempts (here the 30 seconds a Retry-After asks
// for) ends the call with the answer it has; no further attempt goes out.
TEST_F(PelmarClient, AStopRequestEndsTheRetries) {
  auto api = NewClient();
  ASSERT_TRUE(api);
  const std::string id = MakeRepo(*api, "stop/retry");
  for (const std::string action : {"GetPelmarOrganization", "RemoveProject"}) {
    SCOPED_TRACE(action);
    Control("POST", "/_control/reset-faults");
    Control("POST", "/_control/clear-requests");
    // Thirty seconds is a wait that the client accepts, unlike the 3600 in the test of the attempt
    // limit, so the call is waiting when the stop comes.
    Fault({{"action", action}, {"status", 503}, {"retry_after", "30"}, {"count", -1}});
    pelmar::base::StopSource source;
    std::string held;
    auto view = api->ForTask({.out = Console(&held), .stop = source.Token()});
    // The pause lets the first attempt finish, so that the request falls into the wait. The thread
    // uses `source` by reference and is joined before the loop body ends.
    std::thread stopper([&source] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      source.Request(SIGTERM);
    });
    // A steady clock, since a change of the system time must not affect the measured span.
    const auto start = std::chrono::steady_clock::now();
    const bool failed = action == "RemoveProject" ? bool(view->RemoveProject(id, "org-1"))
                                                  : !view->GetOrganization("org-1");
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_TRUE(failed);
    // One request means that the stop ended the wait and did not merely bring the next attempt
    // forward.
    EXPECT_EQ(OfAction(Requests(), action).size(), 1u);
    // The limit lies well above the 300 milliseconds and well below the 30 seconds, so a slow
    // machine passes but a wait that ran to its end does not.
    EXPECT_LT(took, std::chrono::seconds(20)) << "the 30 seconds' wait ran on after the stop";
  }
}

}  // namespace
