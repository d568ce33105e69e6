/*
 * Sends requests signed with HMAC-SHA1 and turns the answers into a response or an error text.
 * ProcessCommonRequest fixes the URL and proxy once, then lets http::WithRetries call Attempt,
 * which signs, sends and decodes. These steps share the request object and change it in place:
 * signing writes its headers and StringToSign, and the retry callback writes the attempt count and
 * last status, so two threads must not process one request at the same time. InitWithAccessKey has
 * to run first, because Sign uses the key and secret it stores.
 */
#include "sdk/common/common.h"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/json_depth.h"
#include "base/path.h"
#include "base/text.h"
#include "console/message.h"
#include "http/http.h"
#include "http/proxy.h"
#include "sdk/common/codec.h"

namespace pelmar::sdk::common {

namespace {

constexpr const char* kMismatchMarker = "server string to sign is:";

void Trace(const console::Console& out, std::string_view line) { out.Write(std::string(line) + "\n"); }

std::string JoinValues(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
  return out + "]";
}

// An absent member and a null one both read as empty text. A number or a nested value comes back
// as JSON text, so an unexpected type in an error answer is shown and does not throw.
std::string MemberText(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return SafeJson(*it);
}

}  // namespace

CommonRequest CommonRequest::New(base::StopToken stop) {
  CommonRequest request{.Stop = stop};
  request.Headers = {{"x-sdk-client", kSdkClient}, {"x-sdk-invoke-type", "common"}, {"Accept-Encoding", "identity"}};
  return request;
}

// A name with a character outside the HTTP token set, such as a space, is returned untouched.
// Otherwise the first letter and each letter after a "-" become upper case and the rest lower
// case: "x-qrn-ID" gives "X-Qrn-Id". Attempt uses the result as a map key, which brings
// differently cased spellings of one header together.
std::string CanonicalHeaderName(std::string_view name) {
  for (unsigned char c : name) {
    bool token = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string FormatHeaders(const HeaderLists& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + JoinValues(values);
  }
  return out + "]";
}

// HttpStatus and HostId do not appear in this text. Attempt passes a failure on as this text
// alone, so a caller that needs the status reads LastStatus of the request.
std::string ServerError::Error() const {
  return base::Sprintf("SDK.ServerError\nErrorCode: %s\nRecommend: %s\nRequestId: %s\nMessage: %s\nRespHeaders: %s",
                       ErrorCode, Comment + Recommend, RequestId, Message, FormatHeaders(RespHeaders));
}

ServerError NewServerError(long status, const std::string& body, HeaderLists headers,
                           const std::string& clientStringToSign, const console::Console& out) {
  ServerError error;
  error.HttpStatus = status;
  error.RespHeaders = std::move(headers);
  // The whole body stands as the message until a JSON object with a "Message" member replaces it,
  // so a plain text or HTML answer still reaches the user.
  error.Message = body;
  // A body nested too deeply is kept as the message text, like one that is not JSON.
  auto parsed = base::JsonDeeperThan(body) ? nlohmann::json(nlohmann::json::value_t::discarded)
                                           : nlohmann::json::parse(body, nullptr, false);
  // With exceptions turned off, parse marks bad input as discarded and does not throw. An array or
  // a bare number is valid JSON but has no members to look up, so it keeps the raw body too.
  if (!parsed.is_discarded() && parsed.is_object()) {
    error.RequestId = MemberText(parsed, "RequestId");
    error.HostId = MemberText(parsed, "HostId");
    error.ErrorCode = MemberText(parsed, "Code");
    error.Recommend = MemberText(parsed, "Recommend");
    if (parsed.contains("Message")) error.Message = MemberText(parsed, "Message");
  }
  if ((error.ErrorCode == "SignatureDoesNotMatch" || error.ErrorCode == "IncompleteSignature")) {
    // The text after the marker, up to the end of the message, is taken as the string the server
    // signed. If it equals the client's string, both sides signed the same text and the secret is
    // what differs. If not, the two sides built the text differently and the secret is not the
    // first suspect.
    if (auto at = error.Message.find(kMismatchMarker); at != std::string::npos) {
      std::string server = error.Message.substr(at + std::string_view(kMismatchMarker).size());
      if (server == clientStringToSign) {
        error.Recommend = "InvalidAccessKeySecret: Please check you AccessKeySecret";
      } else {
        error.Recommend =
            "The strings to sign differ: this may be a defect of the request layer; please report it with both "
            "strings to sign";
        if (DebugEnabled("sdk")) {
          Trace(out, base::Sprintf("Client StringToSign: %s", clientStringToSign));
          Trace(out, base::Sprintf("Server StringToSign: %s", server));
        }
      }
    }
  }
  return error;
}

// The day and month names come from fixed tables, so the process locale cannot change a date that
// is also part of the signed text. The struct tm fields index them directly: tm_wday 0 is Sunday,
// tm_mon 0 is January, and tm_year counts from 1900.
std::string HttpDate(std::chrono::system_clock::time_point when) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The order of the parts is fixed: method, four standard headers by value only, the "x-qrn-"
// headers as name and value, then path and query. The prefix test is case-sensitive, so such a
// header must be stored in lower case to be signed.
std::string BuildStringToSign(const CommonRequest& request) {
  std::string out = request.Method + "\n";
  for (const char* name : {"Accept", "Content-MD5", "Content-Type", "Date"}) {
    auto it = request.Headers.find(name);
    // An absent or empty header drops its whole line; no blank line stands in for it.
    if (it != request.Headers.end() && !it->second.empty()) out += it->second + "\n";
  }
  for (const auto& [name, value] : request.Headers) {  // std::map: byte order
    if (name.starts_with("x-qrn-")) out += name + ":" + value + "\n";
  }
  out += request.PathPattern;
  if (!request.QueryParams.empty()) {
    out += '?';
    bool first = true;
    for (const auto& [name, value] : request.QueryParams) {
      if (!first) out += '&';
      first = false;
      // A parameter without a value is written as its bare name: path "/a" with b="" and c="1"
      // gives "/a?b&c=1". Values go in raw here, while the URL gets its query from FormQuery.
      out += value.empty() ? name : name + "=" + value;
    }
  }
  return out;
}

std::string SelectProxy(const std::string& scheme, const std::string& host) {
  return http::ProxyFor(scheme + "://" + host);
}

std::string DefaultUserAgent() {
  // Built on the first call and then reused; the language makes this initialisation thread-safe.
  // If uname fails, both fields stay "unknown".
  static const std::string agent = [] {
    utsname name{};
    std::string os = "unknown", arch = "unknown";
    if (uname(&name) == 0) {
      os = name.sysname;
      for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      arch = name.machine;
    }
    return base::Sprintf("PelmarCommon (%s; %s) GCC/%s Core/0.0.1", os, arch, __VERSION__);
  }();
  return agent;
}

Err Client::InitWithAccessKey(const std::string& regionId, const std::string& accessKeyId,
                              const std::string& accessKeySecret) {
  static const std::regex valid("^[a-zA-Z0-9_-]+$");
  // The check comes before the assignments, so a refused region such as "a.b" leaves the earlier
  // region and credentials in place. An empty region id is accepted.
  if (!regionId.empty() && !std::regex_match(regionId, valid)) return Error("regionId contains invalid characters");
  regionId_ = regionId;
  accessKeyId_ = accessKeyId;
  accessKeySecret_ = accessKeySecret;
  return std::nullopt;
}

// Every header that BuildStringToSign reads must be set before it is called, and Authorization
// comes last because it is computed from that string. Signing again overwrites the same keys, so a
// retry does not pile up headers.
void Client::Sign(CommonRequest& request) {
  request.Headers["Date"] = HttpDate(clock());
  request.Headers["x-qrn-signature-method"] = "HMAC-SHA1";
  request.Headers["x-qrn-signature-version"] = "1.0";
  request.Headers["Content-MD5"] = Md5Base64(request.Content);
  // A Content-Type set by the caller is kept, whereas Accept is always overwritten from
  // AcceptFormat.
  if (!request.Headers.contains("Content-Type")) request.Headers["Content-Type"] = "application/octet-stream";
  request.Headers["Accept"] = request.AcceptFormat == "JSON"  ? "application/json"
                              : request.AcceptFormat == "XML" ? "application/xml"
                                                              : "application/octet-stream";
  request.StringToSign = BuildStringToSign(request);
  request.Headers["Authorization"] = "qrn " + accessKeyId_ + ":" + HmacSha1Base64(accessKeySecret_, request.StringToSign);
}

Result<CommonResponse> Client::ProcessCommonRequest(CommonRequest& request) {
  // Path style: the version header, then the common headers, then the signature.
  request.Headers["x-qrn-version"] = request.Version;
  request.Headers["x-sdk-core-version"] = "0.0.1";
  if (request.RegionId.empty()) request.RegionId = regionId_;
  std::string scheme = request.Scheme.empty() ? "HTTP" : request.Scheme;

  std::string lower_scheme = scheme;
  for (char& c : lower_scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string uri = request.PathPattern;
  if (!request.QueryParams.empty()) uri += "?" + FormQuery(request.QueryParams);
  std::string url = lower_scheme + "://" + request.Domain + uri;

  const std::string proxy = SelectProxy(lower_scheme, request.Domain);
  // Unless the request asks for retries, one attempt, as the layer always did.
  static const http::RetryPolicy kOnce{.max_attempts = 1};
  request.AttemptsMade = 0;
  return http::WithRetries(request.TransientRetry.value_or(kOnce), request.Stop, nullptr,
                           [&](http::AttemptResult& seen) {
                             // The count is passed before it is raised, so the first attempt is
                             // traced with 0 retries and the second with 1.
                             auto result = Attempt(request, url, uri, proxy, request.AttemptsMade, seen);
                             request.AttemptsMade++;
                             request.LastStatus = seen.status;
                             return result;
                           });
}

Result<CommonResponse> Client::Attempt(CommonRequest& request, const std::string& url, const std::string& uri,
                                       const std::string& proxy, int retries, http::AttemptResult& seen) {
  // Signed for each attempt, so that a retry carries its own date.
  Sign(request);

  http::Request wire{.stop = request.Stop};
  wire.method = request.Method;
  wire.url = url;
  wire.proxy = proxy;
  wire.body = request.Content;
  // Zero or a negative value selects the default: 10 seconds for reading, 5 for connecting.
  wire.timeout = request.ReadTimeout.count() > 0 ? request.ReadTimeout : std::chrono::seconds(10);
  wire.connect_timeout = request.ConnectTimeout.count() > 0 ? request.ConnectTimeout : std::chrono::seconds(5);
  wire.stall_timeout = request.StallTimeout;
  wire.out = request.Out;
  for (const auto& [name, value] : request.Headers) {
    if (name == "Host") continue;  // the URL's host is the request's host
    wire.headers.emplace_back(name, value);
  }
  // Added to the outgoing list only. It is not part of the signed text, and request.Headers stays
  // without it.
  wire.headers.emplace_back("User-Agent", DefaultUserAgent());

  bool trace = DebugEnabled("sdk");
  if (trace) {
    Trace(request.Out, base::Sprintf("stringToSign: %s", request.StringToSign));
    Trace(request.Out, base::Sprintf("> %s %s %s", request.Method, uri, "HTTP/1.1"));
    Trace(request.Out, base::Sprintf("> Host: %s", request.Domain));
    for (const auto& [name, value] : wire.headers) {
      std::string shown = name == "Authorization" ? RedactAuthorization(value) : value;
      Trace(request.Out, base::Sprintf("> %s: [%s]", name, shown));
    }
    Trace(request.Out, ">");
    Trace(request.Out, base::Sprintf(" Retry Times: %d.", retries));
  }
  auto answer = http::Do(wire);
  // Recorded before the error return, so that the retry loop also sees the outcome of an attempt
  // that got no answer.
  seen = http::Observe(answer);
  if (!answer) {
    if (trace) Trace(request.Out, base::Sprintf(" Error: %s.", answer.error().message));
    return std::unexpected(answer.error());
  }
  CommonResponse response;
  response.HttpStatus = answer->status;
  response.Body = answer->body;
  // A header sent several times keeps all its values, in the order they arrived, under one
  // canonical name.
  for (const auto& [name, value] : answer->headers) response.Headers[CanonicalHeaderName(name)].push_back(value);
  if (trace) {
    Trace(request.Out, base::Sprintf("< %s %d %s", answer->version, answer->status, answer->reason));
    for (const auto& [name, values] : response.Headers) {
      Trace(request.Out, base::Sprintf("< %s: %s", name, JoinValues(values)));
    }
    Trace(request.Out, "<");
    Trace(request.Out, response.Body);
  }
  if (response.HttpStatus < 200 || response.HttpStatus > 299) {
    return Fail(
        NewServerError(response.HttpStatus, response.Body, response.Headers, request.StringToSign, request.Out).Error());
  }
  return response;
}

}  // namespace pelmar::sdk::common
