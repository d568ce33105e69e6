#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "http/http.h"
#include "sdk/common/codec.h"
#include "sdk/openapi/openapi.h"
#include "server.h"
#include "stop.h"

namespace {

using namespace pelmar::sdk::openapi;
using nlohmann::json;
using ::testing::HasSubstr;

// Expected content hash of a request without a body. It shows up twice in the canonical text: as
// the x-qrn-content-sha256 header and as the last line.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Proxy choice reads both spellings from the environment, so a variable left by the shell or by an
// earlier row would change the outcome.
void ClearProxyEnv() {
  for (const char* n : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy", "DEBUG"}) {
    unsetenv(n);
  }
}

// The second line of a canonical request: the canonical URI.
std::string Split(const std::string& canonical) {
  // For "GET\n/x\n" the newlines are at 3 and 6, so the cut starts at 4 and takes 6 - 3 - 1 = 2
  // characters, "/x". Without a second newline the count becomes huge and substr stops at the end
  // of the text.
  auto first = canonical.find('\n');
  return canonical.substr(first + 1, canonical.find('\n', first + 1) - first - 1);
}

// Nonce and timestamp are both signed headers, so they must be constant for the signature to be
// predictable. Init is checked with EXPECT because a fatal ASSERT needs a function returning void.
// The Config dies on return, so the client cannot rely on the pointer afterwards.
Client FixedClient() {
  Client client;
  Config config;
  config.AccessKeyId = "ak-id";
  config.AccessKeySecret = "sk-secret";
  config.Endpoint = "pelmar.example.com";
  EXPECT_EQ(client.Init(&config), std::nullopt);
  client.nonce = [] { return std::string("0123456789abcdef0123456789abcdef"); };
  client.timestamp = [] { return std::string("2026-12-15T12:00:00Z"); };
  return client;
}

// Fills in what the signing cases have in common, so a row differs just in action, method and
// path. The path is taken as given: a caller encodes its parameters first, as the GET row does
// with GetEncodeParam.
Params Op(const std::string& action, const std::string& method, const std::string& path) {
  return Params{.Action = action, .Version = "2021-06-25", .Protocol = "HTTPS", .Pathname = path, .Method = method,
                .AuthType = "AK", .BodyType = "json", .ReqBodyType = "json", .Style = "ROA"};
}

// Expected values computed independently from the fixed inputs.
TEST(OpenApiSigning, CanonicalRequestAndAuthorizationForFixedInputs) {
  struct Case {
    const char* name;
    Params params;
    OpenApiRequest request;
    std::string canonical;
    std::string authorization;
    std::string body;
  };
  OpenApiRequest post;
  // The empty value keeps its equals sign in the canonical query, and the blank in "org 1" becomes
  // %20 there.
  post.Query = {{"createParentPath", "true"}, {"organizationId", "org 1"}, {"empty", ""}};
  // The canonical text has this header as x-qrn-extra:v, with the name in lower case and the outer
  // blanks trimmed, and the name joins the signed list.
  post.Headers = {{"X-Qrn-Extra", " v "}};
  post.Body = json{{"path", "g/r"}, {"name", "r"}, {"namespaceId", 5}, {"description", "x <> &"}};
  const std::string post_hash = "d37c62a12db14b95cb1cb2577f4bece912eea08fd540b988eb19c907f440fa6a";
  // Canonical text is method, URI, query, header lines, a blank line, the signed header names and
  // the content hash, in that order. The GET row has no query, yet its empty line stays. Its path
  // parameter "a/b c" arrives as a%2Fb%20c and is not encoded a second time.
  std::vector<Case> cases = {
      {"GET without body", Op("GetPelmarOrganization", "GET", "/api/organization/" + GetEncodeParam("a/b c")), {},
       std::string("GET\n/api/organization/a%2Fb%20c\n\nhost:pelmar.example.com\nx-qrn-action:GetPelmarOrganization\n"
                   "x-qrn-content-sha256:") +
           kEmptyHash +
           "\nx-qrn-date:2026-12-15T12:00:00Z\nx-qrn-signature-nonce:0123456789abcdef0123456789abcdef\n"
           "x-qrn-version:2021-06-25\n\nhost;x-qrn-action;x-qrn-content-sha256;x-qrn-date;x-qrn-signature-nonce;"
           "x-qrn-version\n" +
           kEmptyHash,
       "QRN3-HMAC-SHA256 Credential=ak-id,SignedHeaders=host;x-qrn-action;x-qrn-content-sha256;x-qrn-date;"
       "x-qrn-signature-nonce;x-qrn-version,Signature=80d2ac82f9cf073d0936e1eef7443b2d60bd1490c4f8a1ee76790a789200f6d4",
       ""},
      {"POST with JSON body", Op("CreateRepository", "POST", "/repository/create"), post,
       "POST\n/repository/create\ncreateParentPath=true&empty=&organizationId=org%201\n"
       "content-type:application/json; charset=utf-8\nhost:pelmar.example.com\nx-qrn-action:CreateRepository\n"
       "x-qrn-content-sha256:" +
           post_hash +
           "\nx-qrn-date:2026-12-15T12:00:00Z\nx-qrn-extra:v\nx-qrn-signature-nonce:0123456789abcdef0123456789abcdef\n"
           "x-qrn-version:2021-06-25\n\ncontent-type;host;x-qrn-action;x-qrn-content-sha256;x-qrn-date;x-qrn-extra;"
           "x-qrn-signature-nonce;x-qrn-version\n" +
           post_hash,
       "QRN3-HMAC-SHA256 Credential=ak-id,SignedHeaders=content-type;host;x-qrn-action;x-qrn-content-sha256;"
       "x-qrn-date;x-qrn-extra;x-qrn-signature-nonce;x-qrn-version,"
       "Signature=78f3784a3e45bb927926da4fef4c73bd53effd3979439664a461670dcec36da4",
       R"({"description":"x \u003c\u003e \u0026","name":"r","namespaceId":5,"path":"g/r"})"},
  };
  for (const auto& c : cases) {
    Client client = FixedClient();
    HttpRequest built = client.BuildRequest(c.params, c.request);
    EXPECT_EQ(built.Body, c.body) << c.name;
    // Rebuilt from the finished request, which by now also holds Authorization, accept and
    // user-agent. None of these three may enter the canonical text, or it would no longer equal
    // what was signed.
    EXPECT_EQ(CanonicalRequest(built, built.Headers["x-qrn-content-sha256"]), c.canonical) << c.name;
    EXPECT_EQ(built.Headers["Authorization"], c.authorization) << c.name;
    EXPECT_EQ(built.Headers["accept"], "application/json");
    EXPECT_THAT(built.Headers["user-agent"], HasSubstr("Core/0.01"));
    // The configuration has a key pair and nothing else, so the token header must be absent and
    // not merely empty.
    EXPECT_EQ(built.Headers.count("x-qrn-security-token"), 0u);
  }
}

TEST(OpenApiSigning, CanonicalUriKeepsEncodedTextAndFixesReservedMarks) {
  struct Case {
    std::string pathname, uri_line;
  };
  // An empty path becomes a slash. In the second case + turns into %20, * into %2A and %7E back
  // into ~, while an escaped slash stays %2F and so does not split the segment.
  for (const auto& c : {Case{"", "/"}, Case{"/a+b*c%7Ed", "/a%20b%2Ac~d"}, Case{"/x/a%2Fb%20c", "/x/a%2Fb%20c"}}) {
    // The hash argument ends up in the last line, so a dummy "h" cannot affect the URI line that
    // Split returns.
    HttpRequest r{.Protocol = "HTTPS", .Method = "GET", .Pathname = c.pathname, .Headers = {}, .Query = {}, .Body = ""};
    EXPECT_EQ(Split(CanonicalRequest(r, "h")), c.uri_line) << c.pathname;
  }
}

TEST(OpenApiEncoding, PathParametersQueriesAndBodies) {
  struct Case {
    std::string in, param, form;
  };
  // The two encoders differ in these cases only for a blank: %20 in a path parameter, + in a form.
  // A character outside ASCII is escaped byte by byte in UTF-8, so 中 gives three escapes.
  for (const auto& c : {Case{"a/b c", "a%2Fb%20c", "a%2Fb+c"}, Case{"*~-_.", "%2A~-_.", "%2A~-_."},
                        Case{"中", "%E4%B8%AD", "%E4%B8%AD"}, Case{"a&b=c+d", "a%26b%3Dc%2Bd", "a%26b%3Dc%2Bd"},
                        Case{"", "", ""}}) {
    EXPECT_EQ(GetEncodeParam(c.in), c.param) << c.in;
    EXPECT_EQ(pelmar::sdk::FormEncode(c.in), c.form) << c.in;
  }
  // Names sort by byte value, which puts B before a, and an empty value keeps its equals sign.
  EXPECT_EQ(pelmar::sdk::FormQuery({{"b", "x y"}, {"a", ""}, {"B", "1"}}), "B=1&a=&b=x+y");
  EXPECT_EQ(SerializeBody(json{{"z", 1}, {"a", {{"y", "<tag>"}, {"b", nullptr}}}, {"m", "a&b\u2028"}}),
            R"({"a":{"b":null,"y":"\u003ctag\u003e"},"m":"a\u0026b\u2028","z":1})");
  // A body that is a bare JSON string goes out as it is, without quotes or escapes.
  EXPECT_EQ(SerializeBody(json("raw <text>")), "raw <text>");
}

TEST(OpenApiRequestParts, TimestampAndNonce) {
  using namespace std::chrono;
  EXPECT_EQ(GetTimestamp(system_clock::time_point(seconds(1797336000))), "2026-12-15T12:00:00Z");
  // Fractions of a second are cut off, not rounded: 999 ms still gives second 0.
  EXPECT_EQ(GetTimestamp(system_clock::time_point(milliseconds(999))), "1970-01-01T00:00:00Z");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string nonce = GetNonce();
    // Fatal on purpose, since the checks below index characters 12 and 16.
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // In a UUID written without dashes, character 12 is the version digit and character 16 holds
    // the variant bits, which limits it to 8, 9, a or b.
    EXPECT_EQ(nonce[12], '2') << nonce;
    EXPECT_NE(std::string("89ab").find(nonce[16]), std::string::npos) << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(OpenApiErrors, SDKErrorTextAndConstruction) {
  struct Case {
    json map;
    std::string text;
  };
  // Without a statusCode at the top level, the one inside data is used. Numbers given as text are
  // converted, so "404" becomes 404, while the printed Data keeps the value in its original type.
  // A data value that is a string is printed with its JSON quotes.
  std::vector<Case> cases = {
      {json::object(), "SDKError:\n   StatusCode: 0\n   Code: \n   Message: \n   Data: \n"},
      {{{"code", "C"}, {"message", "M"}, {"data", {{"statusCode", 502}, {"k", "<v>"}}}},
       "SDKError:\n   StatusCode: 502\n   Code: C\n   Message: M\n   Data: {\"k\":\"\\u003cv\\u003e\",\"statusCode\":502}\n"},
      {{{"code", 12}, {"statusCode", "404"}}, "SDKError:\n   StatusCode: 404\n   Code: 12\n   Message: \n   Data: \n"},
      {{{"data", {{"statusCode", "503"}}}},
       "SDKError:\n   StatusCode: 503\n   Code: \n   Message: \n   Data: {\"statusCode\":\"503\"}\n"},
      {{{"data", "text"}}, "SDKError:\n   StatusCode: 0\n   Code: \n   Message: \n   Data: \"text\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSDKError(c.map).Error(), c.text) << c.map.dump();

  // A plain error has just a message, so the conversion leaves status, code and data at their
  // empty values, whereas ErrorText returns the bare message.
  EXPECT_EQ(ToSDKError(CallError(pelmar::Error("boom"))).Error(),
            "SDKError:\n   StatusCode: 0\n   Code: \n   Message: boom\n   Data: \n");
  EXPECT_EQ(ErrorText(CallError(pelmar::Error("boom"))), "boom");
}

TEST(OpenApiClient, InitChecks) {
  Client client;
  // A null config is reported as an error value, and the same client can be initialized later.
  auto none = client.Init(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Code, "ParameterMissing");
  EXPECT_EQ(none->Message, "'config' can not be unset");

  Config config;
  config.AccessKeyId = "ak";
  // The empty secret is not what Init complains about; the missing endpoint is. Once an endpoint
  // is set, Init succeeds without a usable key pair.
  config.AccessKeySecret = "";
  auto empty = client.Init(&config);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Error(),
            "SDKError:\n   StatusCode: 0\n   Code: ParameterMissing\n   Message: 'config.endpoint' can not be empty\n"
            "   Data: \n");

  config.Endpoint = "h:1";
  EXPECT_EQ(client.Init(&config), std::nullopt);
  EXPECT_EQ(client.GetAccessKeyId(), "");  // one half of the pair: no credential
  EXPECT_EQ(client.GetAccessKeySecret(), "");
  // Missing parameters come back as the SDKError alternative of the error; std::get would throw if
  // it held the other one.
  auto missing = client.CallApi(nullptr, {}, {.Stop = pelmar::testing::ProcessToken()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<SDKError>(missing.error()).Message, "'params' can not be unset");
}

TEST(OpenApiRetry, AllowRetryAndBackoff) {
  struct Case {
    RetryPolicy retry;
    int attempt;
    bool allowed;
  };
  // Attempt 0 is the first try and is allowed even with retries off or a maximum of 0. With a
  // maximum of 3, attempts 0 to 3 pass and 4 is refused, which makes four tries in total.
  for (const auto& c : {Case{{false, 3}, 0, true}, Case{{false, 3}, 1, false}, Case{{true, 3}, 1, true},
                        Case{{true, 3}, 3, true}, Case{{true, 3}, 4, false}, Case{{true, 0}, 0, true},
                        Case{{true, 0}, 1, false}}) {
    EXPECT_EQ(AllowRetry(c.retry, c.attempt), c.allowed) << c.retry.Retryable << c.retry.MaxAttempts << c.attempt;
  }
  for (int attempt = 0; attempt < 6; ++attempt) {
    EXPECT_EQ(GetBackoffTime({"no", 5}, attempt), 0);
    EXPECT_EQ(GetBackoffTime({"exponential", 0}, attempt), 0);
    // The wait is random, so it is drawn repeatedly and checked by its limits. It is a multiple of
    // the period: for period 3 and attempt 2 the bound is 3 * (4 - 1) = 9, leaving 0, 3 or 6.
    for (int i = 0; i < 20; ++i) {
      int wait = GetBackoffTime({"exponential", 3}, attempt);
      EXPECT_GE(wait, 0);
      EXPECT_EQ(wait % 3, 0);
      // For attempt 0 the bound works out as 0, and no wait could be below that.
      if (attempt > 0) {
        EXPECT_LT(wait, 3 * ((1 << attempt) - 1)) << attempt;
      }
    }
  }
  EXPECT_EQ(GetBackoffTime({"exponential", 3}, 1), 0);  // r in [0, 1)
}

TEST(OpenApiProxy, SettingsBeforeTheEnvironmentByTheOneRule) {
  ClearProxyEnv();
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> http, https, no;
    std::string protocol, host, proxy;
  };
  // A setting passed as an argument replaces its variable: "other" as the no-proxy setting hides
  // NO_PROXY=h, so the proxy is used. Among variables the upper-case one wins, and a NO_PROXY that
  // does not match still hides a matching no_proxy. An entry with a port, such as h:1, is matched
  // against the host with its port.
  std::vector<Case> cases = {
      {{}, {}, {}, {}, "https", "h:1", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, {}, {}, {}, "https", "h:1", "http://p:1"},
      {{{"https_proxy", "http://lower:1"}}, {}, {}, {}, "https", "h:1", "http://lower:1"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, {}, {}, {}, "https", "h", "http://upper:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, {}, {}, {}, "https", "h", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, {}, {}, {}, "http", "h", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, {}, "http://cfg:2", {}, "https", "h", "http://cfg:2"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a,h:1,b"}}, {}, {}, {}, "https", "h:1", ""},
      // An entry without a port names the host on every port, and the names below it.
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "h"}}, {}, {}, {}, "https", "h:1", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.h"}}, {}, {}, {}, "https", "y.x.h", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "h"}}, {}, {}, {}, "https", "h", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other"}, {"no_proxy", "h"}}, {}, {}, {}, "https", "h",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "h"}}, {}, {}, "other", "https", "h", "http://p:1"},
  };
  for (const auto& c : cases) {
    for (auto [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(SelectProxy(c.protocol, c.host, c.http, c.https, c.no), c.proxy) << c.host;
    // The variables have to stay set during SelectProxy and be gone before the next row.
    ClearProxyEnv();
  }
}

TEST(OpenApiAnswers, LenientScalars) {
  struct Case {
    json value;
    std::optional<std::string> text;
    std::optional<bool> flag;
    std::optional<int64_t> number;
  };
  // An empty string and null both read as false and 0, but "42" is not a boolean although the
  // number 42 is. Arrays and objects fail all three conversions. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so the row fails if the number passes through floating point.
  std::vector<Case> cases = {
      {"abc", "abc", std::nullopt, std::nullopt},
      {"", "", false, 0},
      {"TRUE", "TRUE", true, std::nullopt},
      {"false", "false", false, std::nullopt},
      {"42", "42", std::nullopt, 42},
      {"-7", "-7", std::nullopt, -7},
      {"4x", "4x", std::nullopt, std::nullopt},
      {42, "42", true, 42},
      {0, "0", false, 0},
      {9007199254740993LL, "9007199254740993", true, 9007199254740993LL},
      {true, "true", true, 1},
      {false, "false", false, 0},
      {nullptr, "", false, 0},
      {json::array(), std::nullopt, std::nullopt, std::nullopt},
      {json::object(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = LenientString(c.value, "m");
    auto b = LenientBool(c.value, "m");
    auto n = LenientInt(c.value, "m");
    // Each result holds a value or an error; turning it into an optional drops the error, so a
    // single comparison covers both outcomes.
    EXPECT_EQ(t ? std::optional(*t) : std::nullopt, c.text) << c.value.dump();
    EXPECT_EQ(b ? std::optional(*b) : std::nullopt, c.flag) << c.value.dump();
    EXPECT_EQ(n ? std::optional(*n) : std::nullopt, c.number) << c.value.dump();
  }
  EXPECT_EQ(LenientBool(json::array(), "success").error().message,
            "cannot decode answer member \"success\": array is not a boolean");
}

// The retry loop against the stand-in: only 5xx and transport failures are retried, and only
// when retries are switched on.
TEST(OpenApiRetry, RetriesServerErrorsOnlyWhenSwitchedOn) {
  ClearProxyEnv();
  using pelmar::testing::SourceDir;
  using pelmar::testing::StandIn;
  pelmar::testing::TempDir dir;
  // Certificates are generated afresh in the temporary directory, and the test stops here if the
  // script fails, because the server needs them to start.
  ASSERT_EQ(std::system(("python3 " + SourceDir() + "/tests/fakes/testca.py " + dir.path() + " >/dev/null").c_str()), 0);
  // Names the test CA for certificate checks. It has to be set before the first HTTPS call,
  // including the control calls.
  setenv("SSL_CERT_FILE", (dir.path() + "/ca.pem").c_str(), 1);
  // The key pair must equal the one in the client's config below. The organization "o:1:acme"
  // supplies the id, namespace 1 and path acme checked at the end.
  StandIn fake({"python3", SourceDir() + "/tests/fakes/fake_pelmar.py", "--cert", dir.path() + "/server.pem", "--key",
                dir.path() + "/server-key.pem", "--access-key", "ak", "--secret-key", "sk", "--repo-root",
                dir.path() + "/r", "--http-url-template", "https://h/{path}", "--ssh-url-template", "ssh://h/{path}",
                "--org", "o:1:acme"});
  ASSERT_TRUE(fake.ok()) << fake.error();
  std::string endpoint = "127.0.0.1:" + std::to_string(fake.port());
  auto control = [&](const std::string& path, const json& body) {
    pelmar::http::Request r{.method = body.is_null() ? "GET" : "POST", .url = "https://" + endpoint + path, .stop = pelmar::testing::ProcessToken()};
    if (!body.is_null()) r.body = body.dump();
    return json::parse(pelmar::http::Do(r)->body);
  };
  ServiceClient client;
  Config config;
  config.AccessKeyId = "ak";
  config.AccessKeySecret = "sk";
  config.Endpoint = endpoint;
  ASSERT_EQ(client.Init(&config), std::nullopt);

  struct Case {
    int status;
    bool autoretry;
    size_t attempts;
  };
  // With a maximum of 3, a retried status is seen 1 + 3 = 4 times. 599 covers the top of the 5xx
  // range, and 404 shows that switching retries on is not enough.
  for (const auto& c : {Case{503, true, 4}, Case{500, false, 1}, Case{404, true, 1}, Case{599, true, 4}}) {
    control("/_control/reset-faults", json::object());
    // The request list must start empty, as its length is the attempt count. Control calls do not
    // add to it: the fault call below follows the clearing, and some rows still expect 1.
    control("/_control/clear-requests", json::object());
    control("/_control/fault", {{"action", "GetPelmarOrganization"}, {"status", c.status}, {"count", -1}});
    RuntimeOptions runtime{.Stop = pelmar::testing::ProcessToken()};
    runtime.Autoretry = c.autoretry;
    runtime.MaxAttempts = 3;
    // This policy gives a wait of 0, so the four tries follow each other without delay.
    runtime.BackoffPolicy = "no";
    auto answer = client.GetPelmarOrganization("o", {}, runtime);
    ASSERT_FALSE(answer);
    EXPECT_EQ(std::get<SDKError>(answer.error()).StatusCode, c.status);
    EXPECT_EQ(control("/_control/requests", nullptr).size(), c.attempts) << c.status;
  }
  // The fault from the last row would otherwise still answer the call below.
  control("/_control/reset-faults", json::object());
  auto ok = client.GetPelmarOrganization("o", {}, {.Stop = pelmar::testing::ProcessToken()});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->statusCode, 200);
  EXPECT_EQ(ok->body.result->path, "acme");
  EXPECT_EQ(ok->body.result->namespaceId, 1);
  EXPECT_TRUE(ok->headers.contains("x-qrn-request-id"));
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
