#pragma once
// The signed common-request layer (path style, HMAC-SHA1, "qrn " Authorization).

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "console/message.h"
#include "http/retry.h"

namespace pelmar::sdk::common {

using StringMap = std::map<std::string, std::string>;
using HeaderLists = std::map<std::string, std::vector<std::string>>;

// The client-library identification sent as "x-sdk-client".
inline constexpr const char* kSdkClient = "pelmar-cli-common/0.0.1";

struct CommonRequest {
  std::string Scheme{};
  std::string Method = "GET";
  std::string Domain{};
  std::string RegionId{};
  std::string Version{};
  std::string AcceptFormat = "JSON";
  std::string PathPattern{};
  StringMap QueryParams{};
  StringMap Headers{};
  std::string Content{};
  std::chrono::milliseconds ReadTimeout{0};     // 0: the layer's default
  std::chrono::milliseconds ConnectTimeout{0};  // 0: the layer's default
  std::chrono::seconds StallTimeout{0};         // no byte moving for this long ends an attempt; 0: never
  // When set, transport failures, 429 and 5xx are tried again under this policy, each attempt
  // signed anew (new date); unset: one attempt, as the layer always did.
  std::optional<http::RetryPolicy> TransientRetry{};
  int AttemptsMade = 0;                         // filled by the layer: attempts sent
  long LastStatus = 0;                          // filled by the layer: the last answer's status, 0 for none
  std::string StringToSign{};                   // kept once signed
  base::StopToken Stop;                         // ends the request's attempts and the pauses between them
  console::Console Out{};                       // where its trace lines (DEBUG=sdk) go

  // A new common request with the layer's starting headers.
  static CommonRequest New(base::StopToken stop);
};

struct CommonResponse {
  long HttpStatus = 0;
  HeaderLists Headers;  // canonical names
  std::string Body;
};

// An answer with a status outside 200-299.
struct ServerError {
  HeaderLists RespHeaders;
  long HttpStatus = 0;
  std::string RequestId, HostId, ErrorCode, Recommend, Message, Comment;
  std::string Error() const;
};

// Builds the ServerError of an answer, and checks a signature mismatch against the client's
// string to sign (trace lines to `out` under DEBUG=sdk when they differ).
ServerError NewServerError(long status, const std::string& body, HeaderLists headers,
                           const std::string& clientStringToSign, const console::Console& out);

// "map[Name:[v1 v2] ...]" with names in ascending order.
std::string FormatHeaders(const HeaderLists& headers);
// The canonical form of a header name ("content-type" -> "Content-Type").
std::string CanonicalHeaderName(std::string_view name);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);

// The string to sign of a request whose signing headers are already set.
std::string BuildStringToSign(const CommonRequest& request);

// The proxy for a request to host (host[:port]) by the one rule, http::ProxyFor.
std::string SelectProxy(const std::string& scheme, const std::string& host);

// The default user-agent text: client library, OS, architecture, compiler, core version.
std::string DefaultUserAgent();

class Client {
 public:
  // A non-empty region id must consist of letters, digits, "_" and "-".
  Err InitWithAccessKey(const std::string& regionId, const std::string& accessKeyId,
                        const std::string& accessKeySecret);

  // Signs, sends (one attempt unless the request asks for retries) and returns the answer; a
  // non-2xx status is a ServerError text.
  Result<CommonResponse> ProcessCommonRequest(CommonRequest& request);

  // Signs the request in place (Date, signature headers, Content-MD5, Accept, Authorization).
  void Sign(CommonRequest& request);

  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

 private:
  Result<CommonResponse> Attempt(CommonRequest& request, const std::string& url, const std::string& uri,
                                 const std::string& proxy, int retries, http::AttemptResult& seen);

  std::string regionId_;
  std::string accessKeyId_;
  std::string accessKeySecret_;
};

}  // namespace pelmar::sdk::common
