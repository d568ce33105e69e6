/*
 * Checks the common SDK request path from its parts up to the wire: the string that gets signed,
 * date and header formatting, error texts, proxy choice, and a real exchange with a local probe
 * server. Client::Sign fills in headers and stores the string to sign in the request, and
 * ProcessCommonRequest sends a request and turns the answer into a value or an error. The signing
 * test pins the clock because the date is part of the signed text. Proxy variables and DEBUG are
 * process-wide, so tests that depend on them clear them first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "sdk/common/codec.h"
#include "sdk/common/common.h"
#include "server.h"
#include "stop.h"

namespace {

using namespace pelmar::sdk::common;
using pelmar::console::Console;
using ::testing::HasSubstr;

// Both spellings go, because SelectProxy reads either one, and DEBUG goes because it turns on
// trace output. A value inherited from the shell would otherwise change the results.
void ClearEnv() {
  for (const char* n : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy", "DEBUG"}) {
    unsetenv(n);
  }
}

// 1797336000 seconds after the epoch is Tue, 15 Dec 2026 12:00:00 GMT, the date spelled out in the
// expected strings. The expected signature holds for this instant, so change them together.
std::chrono::system_clock::time_point Noon() { return std::chrono::system_clock::time_point(std::chrono::seconds(1797336000)); }

// The version is also put into the x-qrn-version header by hand, since StringToSignParts calls
// BuildStringToSign without going through Sign and still expects that line. Content stays unset.
CommonRequest RemoveRequest() {
  auto request = CommonRequest::New(pelmar::testing::ProcessToken());
  request.Method = "POST";
  request.Scheme = "https";
  request.Domain = "api.example";
  request.Version = "2020-04-14";
  request.PathPattern = "/api/v3/projects/42/remove";
  request.Headers["Content-Type"] = "application/json";
  request.QueryParams = {{"RegionId", "cn-hangzhou"}, {"OrganizationId", "org-1"}};
  request.Headers["x-qrn-version"] = request.Version;
  return request;
}

TEST(CommonSigning, RemoveProjectStringToSignAndAuthorization) {
  Client client;
  ASSERT_EQ(client.InitWithAccessKey("cn-hangzhou", "ak-id", "sk-secret"), std::nullopt);
  // The Date header is one line of the signed text, so the clock has to be replaced before Sign
  // runs; with the real time the fixed signature could not match.
  client.clock = Noon;
  auto request = RemoveRequest();
  client.Sign(request);
  // Query names are sorted, so OrganizationId comes before RegionId although RegionId was given
  // first. The Content-MD5 stands between the Accept and Content-Type values, which are equal
  // here.
  EXPECT_EQ(request.StringToSign,
            "POST\napplication/json\n1B2M2Y8AsgTpgAmY7PhCfg==\napplication/json\nTue, 15 Dec 2026 12:00:00 GMT\n"
            "x-qrn-signature-method:HMAC-SHA1\nx-qrn-signature-version:1.0\nx-qrn-version:2020-04-14\n"
            "/api/v3/projects/42/remove?OrganizationId=org-1&RegionId=cn-hangzhou");
  // Computed independently from the same inputs.
  EXPECT_EQ(request.Headers["Authorization"], "qrn ak-id:1MEBA/QHA9DiNt6B4iitApqQy/Q=");
  // RemoveRequest sets none of these four headers, so Sign must have added them. The MD5 is
  // present even though the request has no content.
  EXPECT_EQ(request.Headers["Content-MD5"], "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(request.Headers["Date"], "Tue, 15 Dec 2026 12:00:00 GMT");
  EXPECT_EQ(request.Headers["Accept"], "application/json");
  EXPECT_EQ(request.Headers["x-sdk-invoke-type"], "common");
}

// Calls BuildStringToSign directly, so the plain words MD5 and DATE can stand where Sign would put
// a real digest and time, and the expected strings stay readable.
TEST(CommonSigning, StringToSignParts) {
  struct Case {
    const char* name;
    // Runs after the default headers are set, so a case can remove or overwrite them.
    std::function<void(CommonRequest&)> change;
    std::string expected;
  };
  // The first case shows the query rules: names sort by byte value, so C precedes a and b; an
  // empty value leaves the bare name a without an equals sign; the blank in "x y" is not escaped.
  // Without parameters the question mark goes too.
  std::vector<Case> cases = {
      {"query value empty and with a blank",
       [](CommonRequest& r) { r.QueryParams = {{"b", "x y"}, {"a", ""}, {"C", "1"}}; },
       "POST\napplication/json\nMD5\napplication/json\nDATE\nx-qrn-version:2020-04-14\n/p?C=1&a&b=x y"},
      {"no query", [](CommonRequest& r) { r.QueryParams.clear(); },
       "POST\napplication/json\nMD5\napplication/json\nDATE\nx-qrn-version:2020-04-14\n/p"},
      {"empty and absent headers left out",
       [](CommonRequest& r) {
         // A missing header and an empty one are treated alike: the line disappears instead of
         // staying blank. Both application/json lines go, and MD5 directly follows POST.
         r.Headers.erase("Content-Type");
         r.Headers["Accept"] = "";
         r.QueryParams.clear();
       },
       "POST\nMD5\nDATE\nx-qrn-version:2020-04-14\n/p"},
      {"only lower-case x-qrn- headers, sorted",
       [](CommonRequest& r) {
         // Added as b, then a, to show the sorting. The prefix test is case-sensitive, so
         // X-Qrn-Upper stays out.
         r.Headers["x-qrn-b"] = "2";
         r.Headers["x-qrn-a"] = "1";
         r.Headers["X-Qrn-Upper"] = "no";
         r.Headers["x-sdk-client"] = "no";
         r.QueryParams.clear();
       },
       "POST\napplication/json\nMD5\napplication/json\nDATE\nx-qrn-a:1\nx-qrn-b:2\nx-qrn-version:2020-04-14\n/p"},
  };
  for (const auto& c : cases) {
    CommonRequest r = RemoveRequest();
    r.PathPattern = "/p";
    r.Headers["Accept"] = "application/json";
    r.Headers["Content-MD5"] = "MD5";
    r.Headers["Date"] = "DATE";
    c.change(r);
    EXPECT_EQ(BuildStringToSign(r), c.expected) << c.name;
  }
}

TEST(CommonParts, HttpDatesHeaderNamesAndRegions) {
  using namespace std::chrono;
  EXPECT_EQ(HttpDate(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  // This is the last second before 29 February 2024, so one second too many would show as a
  // different day.
  EXPECT_EQ(HttpDate(system_clock::time_point(seconds(1709164799))), "Wed, 28 Feb 2024 23:59:59 GMT");
  EXPECT_EQ(HttpDate(Noon()), "Tue, 15 Dec 2026 12:00:00 GMT");

  struct Name {
    const char* in;
    const char* out;
  };
  // Each dash-separated part gets an upper-case first letter and a lower-case rest, whatever came
  // in. The name containing a blank is returned unchanged.
  for (auto [in, out] : {Name{"content-type", "Content-Type"}, Name{"X-QRN-REQUEST-ID", "X-Qrn-Request-Id"},
                         Name{"date", "Date"}, Name{"bad name", "bad name"}}) {
    EXPECT_EQ(CanonicalHeaderName(in), out);
  }

  struct Region {
    const char* id;
    bool ok;
  };
  // An empty id passes, as do underscore, dash and digits; a blank, a dot or a slash is refused.
  // InitWithAccessKey returns an empty optional on success, hence the negation in the check.
  for (auto [id, ok] : {Region{"cn-hangzhou", true}, Region{"", true}, Region{"a_b-9", true}, Region{"cn hangzhou", false},
                        Region{"cn.hz", false}, Region{"x/y", false}}) {
    Client client;
    auto err = client.InitWithAccessKey(id, "a", "b");
    EXPECT_EQ(!err, ok) << id;
    if (err) {
      EXPECT_EQ(err->message, "regionId contains invalid characters");
    }
  }
}

TEST(CommonErrors, ServerErrorTexts) {
  // X-B is given first but printed second, because FormatHeaders orders by name. Several values of
  // one header are joined by a blank inside the brackets.
  HeaderLists headers = {{"X-B", {"2", "3"}}, {"Content-Type", {"application/json"}}};
  EXPECT_EQ(FormatHeaders(headers), "map[Content-Type:[application/json] X-B:[2 3]]");
  EXPECT_EQ(FormatHeaders({}), "map[]");
  struct Case {
    std::string body;
    std::string text;
  };
  // Member names match by exact case: with lower-case code and message nothing is picked up and
  // the whole body becomes the Message, as happens for text that is not JSON. Members that are not
  // strings are rendered: 5 as its digits, an array as its JSON. In the last case the null Message
  // stays empty and the body is not put in its place.
  std::vector<Case> cases = {
      {R"({"Code":"NotFound","Message":"gone","RequestId":"r1","HostId":"h","Recommend":"rec"})",
       "SDK.ServerError\nErrorCode: NotFound\nRecommend: rec\nRequestId: r1\nMessage: gone\n"
       "RespHeaders: map[Content-Type:[application/json] X-B:[2 3]]"},
      {R"({"code":"lower","message":"m"})",
       "SDK.ServerError\nErrorCode: \nRecommend: \nRequestId: \nMessage: {\"code\":\"lower\",\"message\":\"m\"}\n"
       "RespHeaders: map[Content-Type:[application/json] X-B:[2 3]]"},
      {"not json", "SDK.ServerError\nErrorCode: \nRecommend: \nRequestId: \nMessage: not json\n"
                   "RespHeaders: map[Content-Type:[application/json] X-B:[2 3]]"},
      {R"({"Code":5,"Message":null,"RequestId":["x"]})",
       "SDK.ServerError\nErrorCode: 5\nRecommend: \nRequestId: [\"x\"]\nMessage: \n"
       "RespHeaders: map[Content-Type:[application/json] X-B:[2 3]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewServerError(500, c.body, headers, "", pelmar::console::Stdout()).Error(), c.text) << c.body;
  }
}

// The advice comes from comparing the client's string with the one quoted in the server's Message.
// Equal strings mean both sides signed the same text, which leaves the secret as the difference;
// unequal strings point at how the text was built. The code Other gets no advice even though its
// Message quotes a string.
TEST(CommonErrors, SignatureMismatchRecommendation) {
  ClearEnv();
  const std::string client_sts = "POST\n/p";
  auto body = [](const std::string& server) {
    // The words before the marker show that the server string is found inside the Message; the
    // IncompleteSignature answer below has the marker at the very start.
    return nlohmann::json{{"Code", "SignatureDoesNotMatch"}, {"Message", "bad. server string to sign is:" + server}}.dump();
  };
  // Declared before the console that writes through its address, so the string outlives it.
  std::string held;
  const Console out(&held);
  testing::internal::CaptureStdout();
  auto same = NewServerError(400, body(client_sts), {}, client_sts, out);
  auto different = NewServerError(400, body("GET\n/p"), {}, client_sts, out);
  auto incomplete = NewServerError(
      400, nlohmann::json{{"Code", "IncompleteSignature"}, {"Message", "server string to sign is:" + client_sts}}.dump(), {},
      client_sts, out);
  auto other_code = NewServerError(400, nlohmann::json{{"Code", "Other"}, {"Message", "server string to sign is:x"}}.dump(),
                                   {}, client_sts, out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(held, "");  // trace lines only under DEBUG=sdk
  EXPECT_EQ(same.Recommend, "InvalidAccessKeySecret: Please check you AccessKeySecret");
  EXPECT_EQ(incomplete.Recommend, "InvalidAccessKeySecret: Please check you AccessKeySecret");
  EXPECT_THAT(different.Recommend, HasSubstr("defect"));
  EXPECT_EQ(other_code.Recommend, "");

  // Set after earlier calls in the same process, so the variable has to be read on each call and
  // not remembered from the first.
  setenv("DEBUG", "sdk", 1);
  testing::internal::CaptureStdout();
  NewServerError(400, body("GET\n/p"), {}, client_sts, out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the lines go where the caller said
  EXPECT_EQ(held, "Client StringToSign: POST\n/p\nServer StringToSign: GET\n/p\n");
  testing::internal::CaptureStdout();
  NewServerError(400, body("GET\n/p"), {}, client_sts, pelmar::console::Stdout());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Client StringToSign: POST\n/p\nServer StringToSign: GET\n/p\n");
  unsetenv("DEBUG");
}

TEST(CommonProxy, NoProxyListByTheOneRule) {
  ClearEnv();
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string scheme, host;
    std::string proxy;
  };
  // The scheme picks the variable: HTTP_PROXY does nothing for an https target. A no-proxy entry
  // covers names below it, so example.com exempts api.example.com, while the bare label example
  // does not. The empty entry after the comma in "a.com," matches nothing.
  std::vector<Case> cases = {
      {{}, "https", "api.example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https", "api.example.com", "http://p:1"},
      {{{"https_proxy", "http://l:1"}}, "https", "api.example.com", "http://l:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https", "api.example.com", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "api.example.com", "http://p:1"},
      {{{"http_proxy", "http://l:1"}}, "http", "api.example.com", "http://l:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https", "api.example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}}, "https", "api.example.com", ""},
      // Entries are names, not expressions: these once matched as patterns, or failed to compile.
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other,^api\\."}}, "https", "api.example.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "^example"}}, "https", "api.example.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.com,"}}, "https", "api.example.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example"}}, "https", "api.example.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "https", "api.example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "zzz"}, {"no_proxy", "example"}}, "https", "api.example.com",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a(b"}}, "https", "api.example.com", "http://p:1"},
      {{{"NO_PROXY", "[x"}}, "https", "h", ""},
  };
  for (const auto& c : cases) {
    for (auto [k, v] : c.env) setenv(k, v, 1);
    auto proxy = SelectProxy(c.scheme, c.host);
    // Clearing before the check keeps one row's variables out of the next row.
    ClearEnv();
    EXPECT_EQ(proxy, c.proxy) << c.scheme << " " << c.host;
  }
}

// The request on the wire, against a plain echo server: URL form encoding, headers, body,
// 2xx bodies never parsed, traces only under the flag word and on the request's console.
TEST(CommonRequests, WireFormAndTrace) {
  ClearEnv();
  using pelmar::testing::SourceDir;
  pelmar::testing::StandIn probe({"python3", SourceDir() + "/tests/fakes/http_probe.py"});
  ASSERT_TRUE(probe.ok()) << probe.error();
  Client client;
  ASSERT_EQ(client.InitWithAccessKey("cn-hangzhou", "ak-id", "sk-secret"), std::nullopt);
  auto request = CommonRequest::New(pelmar::testing::ProcessToken());
  request.Method = "PUT";
  // An upper-case scheme is accepted and still gives a plain connection to the probe.
  request.Scheme = "HTTP";
  request.Domain = "127.0.0.1:" + std::to_string(probe.port());
  request.Version = "2020-04-14";
  request.PathPattern = "/echo";
  request.Headers["Content-Type"] = "application/json";
  // These values make the two encodings differ: the wire carries e=&q=a+b%26c, while the signed
  // text has e&q=a b&c.
  request.QueryParams = {{"q", "a b&c"}, {"e", ""}};
  request.Content = R"({"default_branch":"main"})";
  std::string out;
  // The trace is collected here, and the empty stdout capture below proves that none of it leaks
  // there.
  request.Out = Console(&out);
  setenv("DEBUG", "sdk", 1);
  testing::internal::CaptureStdout();
  auto answer = client.ProcessCommonRequest(request);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  unsetenv("DEBUG");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->HttpStatus, 200);
  auto echo = nlohmann::json::parse(answer->Body);
  EXPECT_EQ(echo["path"], "/echo?e=&q=a+b%26c");
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["body"], R"({"default_branch":"main"})");
  // The probe returns headers as name and value pairs. Map lookups are case-sensitive, so the
  // checks also fix the spelling sent; a header that was not sent reads as an empty string.
  std::map<std::string, std::string> sent;
  for (auto& h : echo["headers"]) sent[h[0]] = h[1];
  EXPECT_EQ(sent["x-sdk-client"], kSdkClient);
  EXPECT_EQ(sent["x-sdk-invoke-type"], "common");
  EXPECT_EQ(sent["x-sdk-core-version"], "0.0.1");
  EXPECT_EQ(sent["Accept-Encoding"], "identity");
  EXPECT_EQ(sent["x-qrn-version"], "2020-04-14");
  EXPECT_EQ(sent["Content-MD5"], pelmar::sdk::Md5Base64(R"({"default_branch":"main"})"));
  EXPECT_THAT(sent["User-Agent"], HasSubstr("Core/0.0.1"));
  // Path and query form the last line of the string, so cutting after the last newline isolates
  // them.
  EXPECT_EQ(request.StringToSign.substr(request.StringToSign.rfind('\n') + 1), "/echo?e&q=a b&c");

  EXPECT_THAT(out, ::testing::StartsWith("stringToSign: PUT\napplication/json\n"));
  EXPECT_THAT(out, HasSubstr("\n> PUT /echo?e=&q=a+b%26c HTTP/1.1\n> Host: " + request.Domain + "\n"));
  EXPECT_THAT(out, HasSubstr("> Content-Type: [application/json]\n"));
  // The key id stays readable in the trace, while the signature is replaced by asterisks.
  EXPECT_THAT(out, HasSubstr("> Authorization: [qrn ak-id:***]\n"));
  EXPECT_THAT(out, HasSubstr(">\n Retry Times: 0.\n< HTTP/1.1 200 OK\n"));
  EXPECT_THAT(out, HasSubstr("< X-Probe: [yes]\n<\n" + answer->Body + "\n"));
  EXPECT_THAT(out, Not(HasSubstr("sk-secret")));

  // Any 2xx is success, whatever the body; other statuses are ServerErrors.
  for (int status : {201, 299, 300, 404, 500}) {
    // Scheme is left unset and the request still reaches the plain HTTP probe. Statuses 299 and
    // 300 sit on the two sides of the success limit.
    auto r = CommonRequest::New(pelmar::testing::ProcessToken());
    r.Method = "GET";
    r.Domain = request.Domain;
    r.PathPattern = "/status/" + std::to_string(status);
    testing::internal::CaptureStdout();
    auto got = client.ProcessCommonRequest(r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(bool(got), status < 300) << status;
    if (!got) {
      // The body is not JSON, so the named fields stay empty and Message holds the whole body, for
      // example "status 404".
      EXPECT_THAT(got.error().message,
                  ::testing::StartsWith("SDK.ServerError\nErrorCode: \nRecommend: \nRequestId: \nMessage: status " +
                                        std::to_string(status) + "\nRespHeaders: map[Content-Length:["));
    }
  }
  // With the probe gone, resending the same request fails while connecting, before there is a
  // status to report.
  probe.Stop();
  setenv("DEBUG", "sdk", 1);
  // Drops the trace of the first exchange, so the match below can come only from the failed one.
  out.clear();
  auto refused = client.ProcessCommonRequest(request);
  unsetenv("DEBUG");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("Failed to connect"));
  EXPECT_THAT(out, HasSubstr(" Error: " + refused.error().message + ".\n"));
}

}  // namespace
