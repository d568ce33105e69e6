#pragma once
// The signed OpenAPI request layer (QRN3-HMAC-SHA256): service client, request building and
// signing, sending with the retry loop, and answers as JSON maps or SDKError.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "console/message.h"
#include "http/retry.h"

namespace pelmar::sdk::openapi {

using StringMap = std::map<std::string, std::string>;

// The layer's error record; Error() is its multi-line text.
struct SDKError {
  std::string Code;
  int64_t StatusCode = 0;
  std::string Message;
  std::string Data;
  std::string Error() const;
};

// Builds an SDKError from a map with "code", "message", "data" and "statusCode".
SDKError NewSDKError(const nlohmann::json& map);

// A failed call: an SDKError (error answers, parameter checks) or a plain error (transport, decoding).
using CallError = std::variant<SDKError, pelmar::Error>;
std::string ErrorText(const CallError& error);
// The plain error becomes an SDKError whose Message is its text; an SDKError passes unchanged.
SDKError ToSDKError(const CallError& error);

template <typename T>
using CallResult = std::expected<T, CallError>;

struct GlobalParams {
  StringMap Headers;
  StringMap Queries;
};

// Settings of the service client; unset fields keep the layer's defaults.
struct Config {
  std::optional<std::string> AccessKeyId;
  std::optional<std::string> AccessKeySecret;
  std::optional<std::string> SecurityToken;
  std::optional<std::string> Endpoint;
  std::optional<std::string> Protocol;
  std::optional<std::string> UserAgent;
  std::optional<int> ReadTimeout;     // milliseconds
  std::optional<int> ConnectTimeout;  // milliseconds
  std::optional<int> StallTimeout;    // seconds without a byte moving that end an attempt
  std::optional<std::string> HttpProxy;
  std::optional<std::string> HttpsProxy;
  std::optional<std::string> NoProxy;
  std::optional<std::string> SignatureAlgorithm;
  std::optional<GlobalParams> GlobalParameters;
};

// Descriptor of one operation.
struct Params {
  std::string Action, Version, Protocol, Pathname, Method, AuthType, BodyType, ReqBodyType, Style;
};

struct OpenApiRequest {
  StringMap Headers;
  StringMap Query;
  std::optional<nlohmann::json> Body;  // a JSON value; a string is sent unchanged
};

struct RuntimeOptions {
  std::optional<bool> Autoretry{};
  std::optional<int> MaxAttempts{};
  std::optional<std::string> BackoffPolicy{};
  std::optional<int> BackoffPeriod{};   // seconds
  std::optional<int> ReadTimeout{};     // milliseconds
  std::optional<int> ConnectTimeout{};  // milliseconds
  std::optional<std::string> HttpProxy{};
  std::optional<std::string> HttpsProxy{};
  std::optional<std::string> NoProxy{};
  // When set, replaces the loop above: transport failures, 429 and 5xx are tried again under
  // this policy, each attempt a newly built and signed request (new nonce, new date).
  std::optional<http::RetryPolicy> TransientRetry{};
  // When set, receives what the last attempt came to (for callers that must know whether an
  // answer arrived at all).
  http::AttemptResult* LastAttempt = nullptr;
  // What ends the call's requests and the pauses between them.
  base::StopToken Stop;
  // Where the call's trace lines (DEBUG=openapi) go: the console of the task that makes the call.
  console::Console Out{};
};

// One request as built for one attempt (header names lower case).
struct HttpRequest {
  std::string Protocol;
  std::string Method;
  std::string Pathname;
  StringMap Headers;
  StringMap Query;
  std::string Body;
};

// Retry settings of one call.
struct RetryPolicy {
  bool Retryable = false;
  int MaxAttempts = 3;
};
struct BackoffPolicy {
  std::string Policy = "no";
  int Period = 1;
};

// Attempt 0 always; attempt n > 0 only when retryable and MaxAttempts >= n.
bool AllowRetry(const RetryPolicy& retry, int attempt);
// Seconds to wait before attempt n: period * r, r uniform in [0, 2^n - 1), or 0 when the policy is "no".
int GetBackoffTime(const BackoffPolicy& backoff, int attempt);

// The request date: UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string GetTimestamp();
std::string GetTimestamp(std::chrono::system_clock::time_point when);
// 32 lower-case hex digits of a random version-2-style identifier.
std::string GetNonce();
// Percent-encoding of a path parameter (a blank as %20, "*" as %2A).
std::string GetEncodeParam(std::string_view text);
// The body text: sorted members, <, >, & escaped; a string value is sent unchanged.
std::string SerializeBody(const nlohmann::json& body);

// The canonical request and the Authorization value for a built request.
std::string CanonicalRequest(const HttpRequest& request, const std::string& payloadHash);
std::string GetAuthorization(const HttpRequest& request, const std::string& algorithm,
                             const std::string& payloadHash, const std::string& accessKeyId,
                             const std::string& accessKeySecret);

// The proxy for one request by the one rule (http::ProxyFor), the layer's settings (runtime,
// else configuration) taking precedence over the environment one by one. Empty: direct.
std::string SelectProxy(const std::string& protocol, const std::string& host, const std::optional<std::string>& httpProxy,
                        const std::optional<std::string>& httpsProxy, const std::optional<std::string>& noProxy);

// The default user-agent text: client library, OS, architecture, compiler, core version.
std::string DefaultUserAgent();

// Reads one answer into the map CallApi returns ("body", "headers" by lower-case name, "statusCode").
// A 4xx/5xx status is an SDKError built from its JSON body, or from the children of <Error> when the
// content type is "text/xml;charset=utf-8"; other faults are plain errors. No I/O.
CallResult<nlohmann::json> DecodeAnswer(long status, const std::vector<std::pair<std::string, std::string>>& headers,
                                        const std::string& body, const std::string& bodyType);

class Client {
 public:
  // Initialises from the configuration; an empty endpoint is "ParameterMissing".
  std::optional<SDKError> Init(const Config* config);

  // Chooses the signing style and sends; the map holds "body", "headers" and "statusCode".
  CallResult<nlohmann::json> CallApi(const Params* params, const OpenApiRequest& request, const RuntimeOptions& runtime);
  CallResult<nlohmann::json> DoRequest(const Params& params, const OpenApiRequest& request, const RuntimeOptions& runtime);

  std::string GetAccessKeyId() const { return accessKeyId_; }
  std::string GetAccessKeySecret() const { return accessKeySecret_; }
  const std::string& Endpoint() const { return endpoint_; }

  // Nonce and clock sources, replaceable for fixed-input checks.
  std::function<std::string()> nonce = GetNonce;
  std::function<std::string()> timestamp = [] { return GetTimestamp(); };

  // Builds the signed request of one attempt (exposed for checks against fixed inputs).
  HttpRequest BuildRequest(const Params& params, const OpenApiRequest& request);

 private:
  CallResult<nlohmann::json> Attempt(const Params& params, const OpenApiRequest& request, const RuntimeOptions& runtime,
                                     http::AttemptResult& seen);

  std::string endpoint_;
  std::string endpointRule_;
  std::string accessKeyId_;
  std::string accessKeySecret_;
  std::string securityToken_;
  std::string credentialType_;
  Config config_;
};

// ---- Typed answers of the service operations --------------------------------------------------

// Lenient scalar readers for answer members (absent or null read as empty / false / 0).
// Throwing nothing: a wrong type is a decoding error.
Result<std::string> LenientString(const nlohmann::json& value, std::string_view name);
Result<bool> LenientBool(const nlohmann::json& value, std::string_view name);
Result<int64_t> LenientInt(const nlohmann::json& value, std::string_view name);

struct BodyBase {
  std::optional<std::string> errorCode, errorMessage, requestId;
  std::optional<bool> success;
};

struct OrganizationResult {
  std::optional<int64_t> namespaceId;
  std::optional<std::string> path;
};
struct GetPelmarOrganizationResponseBody : BodyBase {
  std::optional<OrganizationResult> result;
};

struct RepositoryResult {
  std::optional<int64_t> id;
  std::optional<std::string> description, pathWithNamespace, httpUrlToRepository, sshUrlToRepository;
  std::optional<int64_t> visibilityLevel;
  std::optional<std::string> defaultBranch;  // absent when the service does not report it
};
struct GetRepositoryResponseBody : BodyBase {
  std::optional<RepositoryResult> repository;
};

using PlainResponseBody = BodyBase;

// The creation's answer: the new repository's id, when the service tells it ("result"."id").
struct CreateRepositoryResponseBody : BodyBase {
  std::optional<int64_t> id;
};

template <typename Body>
struct Response {
  StringMap headers;
  int32_t statusCode = 0;
  Body body;
};

// The typed answer of an operation from a map as DecodeAnswer gives it; a member of a wrong type is an error.
Result<Response<GetPelmarOrganizationResponseBody>> ToOrganizationResponse(const nlohmann::json& map);
Result<Response<GetRepositoryResponseBody>> ToRepositoryResponse(const nlohmann::json& map);
Result<Response<PlainResponseBody>> ToPlainResponse(const nlohmann::json& map);

// ---- Service operations ------------------------------------------------------------------------

struct CreateRepositoryRequest {
  std::optional<bool> createParentPath;
  std::optional<std::string> organizationId;
  std::optional<std::string> description, localImportUrl, name, path;
  std::optional<int64_t> namespaceId;
  std::optional<int32_t> visibilityLevel;
};
struct GetRepositoryRequest {
  std::optional<std::string> identity, organizationId;
};
struct AddRepositoryMemberRequest {
  std::optional<std::string> organizationId;
  std::optional<int32_t> accessLevel;
  std::optional<std::string> vostraPks;
};
struct AddWebhookRequest {
  std::optional<std::string> organizationId;
  std::optional<std::string> description, url;
  std::optional<bool> mergeRequestsEvents, noteEvents, pushEvents, tagPushEvents;
};

class ServiceClient : public Client {
 public:
  CallResult<Response<GetPelmarOrganizationResponseBody>> GetPelmarOrganization(const std::string& organizationId,
                                                                                const StringMap& headers,
                                                                                const RuntimeOptions& runtime);
  CallResult<Response<CreateRepositoryResponseBody>> CreateRepository(const CreateRepositoryRequest& request,
                                                                      const StringMap& headers,
                                                                      const RuntimeOptions& runtime);
  CallResult<Response<GetRepositoryResponseBody>> GetRepository(const GetRepositoryRequest& request,
                                                                const StringMap& headers,
                                                                const RuntimeOptions& runtime);
  CallResult<Response<PlainResponseBody>> AddRepositoryMember(const std::string& repositoryId,
                                                              const AddRepositoryMemberRequest& request,
                                                              const StringMap& headers, const RuntimeOptions& runtime);
  CallResult<Response<PlainResponseBody>> AddWebhook(const std::string& repositoryId, const AddWebhookRequest& request,
                                                     const StringMap& headers, const RuntimeOptions& runtime);
};

}  // namespace pelmar::sdk::openapi
