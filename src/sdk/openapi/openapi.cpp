/*
 * Calls a JSON web API with HMAC-SHA256 signed requests and turns the answers into typed records.
 * A ServiceClient method packs its arguments into query and body, and Call passes them to CallApi.
 * DoRequest then runs Attempt under one of two retry schemes; each attempt builds and signs a new
 * request, sends it and hands the answer to DecodeAnswer. A good answer becomes a JSON object with
 * "headers", "statusCode" and "body", which Convert reads through Reader. Client::Init must come
 * first, because it stores the endpoint and credentials that BuildRequest uses.
 */
#include "sdk/openapi/openapi.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pugixml.hpp>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>
#include <random>
#include <unordered_map>

#include "base/json_depth.h"
#include "base/path.h"
#include "base/text.h"
#include "console/message.h"
#include "http/http.h"
#include "http/proxy.h"
#include "sdk/common/codec.h"

namespace pelmar::sdk::openapi {

using nlohmann::json;

namespace {

constexpr const char* kDefaultAlgorithm = "QRN3-HMAC-SHA256";
constexpr const char* kNotAnObject = "the answer body is not a JSON object";
constexpr const char* kTooDeep = "the answer body nests deeper than 128 levels";

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Trim(std::string_view text) { return base::TrimSpace(text); }

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: find would then match at every position
// and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The general text form of a map member for the error texts; absent members read "<nil>".
std::string GeneralText(const json& map, const char* first, const char* second) {
  const json* value = nullptr;
  // A first member that is present but null counts as absent, so the second spelling still gets
  // its turn.
  if (map.contains(first) && !map[first].is_null()) {
    value = &map[first];
  } else if (map.contains(second) && !map[second].is_null()) {
    value = &map[second];
  }
  if (value == nullptr) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  return SafeJson(*value);
}

std::string OrEmpty(const std::optional<std::string>& value) { return value.value_or(""); }

// Process-wide cache of transport settings, one entry per distinct set of settings and host.
// Each entry is prepared once under its own lock.
struct CachedTransport {
  // Held while ready is tested and while the settings are filled in or copied out, so no thread
  // sees a half-filled entry.
  std::mutex lock;
  bool ready = false;
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::string proxy;
};

// The cache lock covers only the lookup; filling the entry happens under the entry's own lock, so
// one slow entry does not hold up the others. The shared pointer keeps the entry alive for the
// caller after the cache lock is released.
std::shared_ptr<CachedTransport> TransportFor(const std::string& key) {
  static std::mutex cache_lock;
  static std::unordered_map<std::string, std::shared_ptr<CachedTransport>> cache;
  std::lock_guard guard(cache_lock);
  auto& entry = cache[key];
  if (!entry) entry = std::make_shared<CachedTransport>();
  return entry;
}

void Trace(const console::Console& out, std::string_view line) { out.Write(std::string(line) + "\n"); }

std::string TraceHeaderValue(const std::string& name, const std::string& value) {
  // Header names keep the spelling their caller chose, so the comparison has to ignore case to
  // find each form of the two credential headers.
  std::string lower = Lower(name);
  if (lower == "authorization" || lower == "proxy-authorization") return RedactAuthorization(value);
  return value;
}

}  // namespace

// ---- Errors --------------------------------------------------------------------------------------

std::string SDKError::Error() const {
  return base::Sprintf("SDKError:\n   StatusCode: %d\n   Code: %s\n   Message: %s\n   Data: %s\n", StatusCode, Code,
                       Message, Data);
}

namespace {

// Text must be a decimal number from first to last character: "404" gives 404, while "404x" and ""
// give nothing. A fraction is cut off, so 404.9 gives 404. With no result, NewSDKError leaves the
// status as it was.
std::optional<int64_t> NumberOrDecimal(const json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return static_cast<int64_t>(value.get<double>());
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && end == text.data() + text.size()) return out;
  }
  return std::nullopt;
}

}  // namespace

// Anything but an object yields an error with default fields. Members of an unexpected type are
// skipped one by one, so a bad "message" does not cost the code or status.
SDKError NewSDKError(const json& map) {
  SDKError error;
  if (!map.is_object()) return error;
  if (auto it = map.find("statusCode"); it != map.end()) {
    if (auto n = NumberOrDecimal(*it)) error.StatusCode = *n;
  }
  if (auto it = map.find("code"); it != map.end()) {
    if (it->is_string()) {
      error.Code = it->get<std::string>();
    } else if (it->is_number()) {
      // A numeric code is kept as its digits, so 404 becomes "404".
      error.Code = it->dump();
    }
  }
  if (auto it = map.find("message"); it != map.end() && it->is_string()) error.Message = it->get<std::string>();
  if (auto it = map.find("data"); it != map.end() && !it->is_null()) {
    error.Data = SafeJson(*it);
    // A status inside "data" is read after the top-level one and wins over it. DecodeAnswer
    // depends on this: it puts the HTTP status only inside "data", and DoRequest later decides on
    // a retry by the resulting StatusCode.
    if (it->is_object()) {
      if (auto sc = it->find("statusCode"); sc != it->end()) {
        if (auto n = NumberOrDecimal(*sc)) error.StatusCode = *n;
      }
    }
  }
  return error;
}

std::string ErrorText(const CallError& error) {
  if (const auto* sdk = std::get_if<SDKError>(&error)) return sdk->Error();
  return std::get<pelmar::Error>(error).message;
}

// A plain error has only a message to give, so Code, Data and StatusCode keep their defaults. A
// caller cannot take StatusCode here as proof that the service answered.
SDKError ToSDKError(const CallError& error) {
  if (const auto* sdk = std::get_if<SDKError>(&error)) return *sdk;
  SDKError out;
  out.Message = std::get<pelmar::Error>(error).message;
  return out;
}

namespace {
SDKError ParameterMissing(std::string message) {
  SDKError error;
  error.Code = "ParameterMissing";
  error.Message = std::move(message);
  return error;
}
}  // namespace

// ---- Small helpers ---------------------------------------------------------------------------------

bool AllowRetry(const RetryPolicy& retry, int attempt) {
  if (attempt == 0) return true;
  // MaxAttempts counts the tries after the first one. With 3 and Retryable set, attempts 0 to 3
  // pass and 4 is refused, which makes up to four sends in all.
  return retry.Retryable && retry.MaxAttempts >= attempt;
}

// Returns seconds, drawn at random under a bound that doubles with each attempt. With Period 2,
// attempt 1 draws up to a bound of 1 and attempt 3 up to 7, and the draw is then multiplied by 2.
// The shift is capped at 30 so that high attempt numbers do not make the bound grow further.
int GetBackoffTime(const BackoffPolicy& backoff, int attempt) {
  if (backoff.Policy == "no" || backoff.Period == 0 || attempt <= 0) return 0;
  int64_t upper = (int64_t{1} << std::min(attempt, 30)) - 1;  // r in [0, 2^n - 1)
  if (upper <= 0) return 0;
  return static_cast<int>(backoff.Period * http::RandomBetween(0, upper));
}

std::string GetTimestamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string GetTimestamp() { return GetTimestamp(std::chrono::system_clock::now()); }

// Hashes 32 seed bytes, 16 from OpenSSL and 16 random decimal digits, and writes the 16-byte MD5
// digest as 32 lower-case hex characters.
std::string GetNonce() {
  unsigned char seed[32];
  RAND_bytes(seed, 16);
  // One engine per thread, so concurrent calls need no lock and do not disturb each other's state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9);
  for (int i = 16; i < 32; ++i) seed[i] = static_cast<unsigned char>('0' + digit(engine));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(seed, sizeof seed, digest, &size, EVP_md5(), nullptr);
  // These two lines overwrite fixed bit positions, as in a UUID: the 13th hex character is always
  // "2", and the 17th is one of 8, 9, a or b.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x20);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

std::string GetEncodeParam(std::string_view text) { return PercentEncode(text); }

// Text is sent as it stands, without JSON quotes, so a caller can pass a body that is already
// serialized. BuildRequest hashes this same result, which keeps the hash and the sent bytes in
// step.
std::string SerializeBody(const json& body) {
  if (body.is_string()) return body.get<std::string>();
  return SafeJson(body);  // nlohmann::json keeps object members in ascending byte order
}

// Puts the request into the one spelling that gets signed: method, path, query, signed headers,
// their names and the payload hash, each part ended by a newline except the last. Changing the
// order, the case or a separator here changes the signature of each signed call.
std::string CanonicalRequest(const HttpRequest& request, const std::string& payloadHash) {
  std::string uri = request.Pathname.empty() ? "/" : request.Pathname;
  // Brings different encodings of a path to one form: "/a+b*%7E" becomes "/a%20b%2A~". Only the
  // signed text is changed, not the path in the URL.
  uri = ReplaceAll(ReplaceAll(ReplaceAll(uri, "+", "%20"), "*", "%2A"), "%7E", "~");

  std::string query;
  for (const auto& [name, value] : request.Query) {  // std::map: byte order
    if (!query.empty()) query += '&';
    query += name + "=" + PercentEncode(value);
  }

  // Keyed by lower-case name, so "Content-Type" and "content-type" fall into one entry, and the
  // map gives the sorted order for both the header lines and the name list. Other headers, such as
  // user-agent and accept, stay unsigned.
  std::map<std::string, std::vector<std::string>> signed_headers;
  for (const auto& [name, value] : request.Headers) {
    std::string lower = Lower(name);
    if (lower.starts_with("x-qrn-") || lower == "host" || lower == "content-type") {
      signed_headers[lower].push_back(Trim(value));
    }
  }
  std::string canonical_headers, names;
  for (auto& [name, values] : signed_headers) {
    std::sort(values.begin(), values.end());
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
    canonical_headers += name + ":" + joined + "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  // Each header line already ends with a newline, so the one added after the block leaves a blank
  // line before the name list.
  return request.Method + "\n" + uri + "\n" + query + "\n" + canonical_headers + "\n" + names + "\n" + payloadHash;
}

std::string GetAuthorization(const HttpRequest& request, const std::string& algorithm, const std::string& payloadHash,
                             const std::string& accessKeyId, const std::string& accessKeySecret) {
  std::string canonical = CanonicalRequest(request, payloadHash);
  std::string string_to_sign = algorithm + "\n" + Sha256Hex(canonical);
  std::string signature = HmacSha256Hex(accessKeySecret, string_to_sign);
  // The signed header list is the last-but-one line of the canonical request.
  auto last = canonical.rfind('\n');
  // For a text ending in "\n\nhost;x-qrn-date\nabc", last is the newline before "abc" and before
  // is the one ahead of "host", so names becomes "host;x-qrn-date". This works because neither the
  // hash nor the name list contains a newline.
  auto before = canonical.rfind('\n', last - 1);
  std::string names = canonical.substr(before + 1, last - before - 1);
  return algorithm + " Credential=" + accessKeyId + ",SignedHeaders=" + names + ",Signature=" + signature;
}

std::string SelectProxy(const std::string& protocol, const std::string& host,
                        const std::optional<std::string>& httpProxy, const std::optional<std::string>& httpsProxy,
                        const std::optional<std::string>& noProxy) {
  return http::ProxyFor(Lower(protocol) + "://" + host, {.http = httpProxy, .https = httpsProxy, .no_proxy = noProxy});
}

std::string DefaultUserAgent() {
  static const std::string agent = [] {
    utsname name{};
    std::string os = "unknown", arch = "unknown";
    if (uname(&name) == 0) {
      os = Lower(name.sysname);
      arch = name.machine;
    }
    return base::Sprintf("PelmarOpenAPI (%s; %s) GCC/%s Core/0.01 pelmar-cli", os, arch, __VERSION__);
  }();
  return agent;
}

// ---- Client --------------------------------------------------------------------------------------

std::optional<SDKError> Client::Init(const Config* config) {
  if (config == nullptr) return ParameterMissing("'config' can not be unset");
  std::string key = OrEmpty(config->AccessKeyId), secret = OrEmpty(config->AccessKeySecret);
  // Credentials are taken only as a pair. If either part is empty, the key, secret, token and type
  // members stay as they were, and a token given without the pair is not stored.
  if (!key.empty() && !secret.empty()) {
    credentialType_ = OrEmpty(config->SecurityToken).empty() ? "access_key" : "sts";
    accessKeyId_ = key;
    accessKeySecret_ = secret;
    securityToken_ = OrEmpty(config->SecurityToken);
  }
  endpoint_ = OrEmpty(config->Endpoint);
  // The client keeps its own copy, so the caller's Config need only live until Init returns. Later
  // changes to it have no effect on this client.
  config_ = *config;
  endpointRule_ = "";
  if (endpointRule_.empty() && endpoint_.empty()) return ParameterMissing("'config.endpoint' can not be empty");
  return std::nullopt;
}

CallResult<json> Client::CallApi(const Params* params, const OpenApiRequest& request, const RuntimeOptions& runtime) {
  if (params == nullptr) return std::unexpected(CallError(ParameterMissing("'params' can not be unset")));
  // Refused before anything is built or sent. The check is for exactly "v2"; an unset algorithm
  // falls to the default in BuildRequest.
  if (config_.SignatureAlgorithm && *config_.SignatureAlgorithm == "v2") {
    return std::unexpected(CallError(pelmar::Error("the v2 signature styles are not supported")));
  }
  return DoRequest(*params, request, runtime);
}

// TransientRetry, when set, takes over completely, and Autoretry, MaxAttempts and the backoff
// settings are then ignored. Without it, the loop below applies them, and with Autoretry unset
// just one attempt is made.
CallResult<json> Client::DoRequest(const Params& params, const OpenApiRequest& request, const RuntimeOptions& runtime) {
  http::AttemptResult seen;
  // Each way out of this method goes through report, so the caller's LastAttempt is filled on
  // success and on failure alike.
  auto report = [&](CallResult<json> result) {
    if (runtime.LastAttempt != nullptr) *runtime.LastAttempt = seen;
    return result;
  };
  if (runtime.TransientRetry) {
    return report(http::WithRetries(*runtime.TransientRetry, runtime.Stop, nullptr, [&](http::AttemptResult& attempt) {
      auto result = Attempt(params, request, runtime, attempt);
      // WithRetries hands in its own result object, so it is copied out here for report to use
      // after the loop has ended.
      seen = attempt;
      return result;
    }));
  }

  RetryPolicy retry{runtime.Autoretry.value_or(false), runtime.MaxAttempts.value_or(3)};
  BackoffPolicy backoff{runtime.BackoffPolicy.value_or("no"), runtime.BackoffPeriod.value_or(1)};
  // Attempt 0 is always allowed, so this starting value is replaced before it can be returned.
  CallResult<json> last = std::unexpected(CallError(pelmar::Error("no attempt was made")));
  for (int attempt = 0;; ++attempt) {
    if (!AllowRetry(retry, attempt)) return report(std::move(last));
    if (attempt > 0) {
      // When the sleep reports that it was cut short, the loop ends with the last real failure,
      // not with a separate cancellation error.
      if (int wait = GetBackoffTime(backoff, attempt); wait > 0 && !runtime.Stop.SleepFor(std::chrono::seconds(wait))) {
        return report(std::move(last));
      }
    }
    seen = {};
    last = Attempt(params, request, runtime, seen);
    if (last) return report(std::move(last));
    // The service has judged the request itself, so sending it again is pointless: 404 and also
    // 429 end the loop here, while 503 goes round again. Transport and decoding failures are not
    // an SDKError and are tried again as well.
    if (const auto* sdk = std::get_if<SDKError>(&last.error()); sdk && sdk->StatusCode < 500) {
      return report(std::move(last));
    }
  }
}

// Later sources win over earlier ones: the fixed headers first, then the global parameters, then
// the request's own. Signing comes at the very end because it covers the host, the content type
// and the "x-qrn-" headers, so a change to any of those after it would invalidate the signature.
HttpRequest Client::BuildRequest(const Params& params, const OpenApiRequest& request) {
  HttpRequest out;
  out.Protocol = config_.Protocol && !config_.Protocol->empty() ? *config_.Protocol : params.Protocol;
  out.Method = params.Method;
  out.Pathname = params.Pathname;
  if (config_.GlobalParameters) out.Query = config_.GlobalParameters->Queries;
  for (const auto& [k, v] : request.Query) out.Query[k] = v;

  std::string agent = DefaultUserAgent();
  if (config_.UserAgent && !config_.UserAgent->empty()) agent += " " + *config_.UserAgent;
  out.Headers = {{"host", endpoint_},
                 {"x-qrn-version", params.Version},
                 {"x-qrn-action", params.Action},
                 {"user-agent", agent},
                 {"x-qrn-date", timestamp()},
                 {"x-qrn-signature-nonce", nonce()},
                 {"accept", "application/json"}};
  if (config_.GlobalParameters) {
    for (const auto& [k, v] : config_.GlobalParameters->Headers) out.Headers[k] = v;
  }
  for (const auto& [k, v] : request.Headers) out.Headers[k] = v;

  std::string algorithm = config_.SignatureAlgorithm && !config_.SignatureAlgorithm->empty()
                              ? *config_.SignatureAlgorithm
                              : kDefaultAlgorithm;
  std::string payload_hash = Sha256Hex("");
  // Only a "json" request type sends a body. With any other type the body is dropped, and the hash
  // stays that of an empty payload.
  if (request.Body && params.ReqBodyType == "json") {
    out.Body = SerializeBody(*request.Body);
    payload_hash = Sha256Hex(out.Body);
    out.Headers["content-type"] = "application/json; charset=utf-8";
  }
  out.Headers["x-qrn-content-sha256"] = payload_hash;
  if (params.AuthType != "Anonymous") {
    // Both headers start with "x-qrn-" and so belong to the signed set; they have to be in place
    // before GetAuthorization reads the headers.
    if (!securityToken_.empty()) {
      out.Headers["x-qrn-accesskey-id"] = accessKeyId_;
      out.Headers["x-qrn-security-token"] = securityToken_;
    }
    out.Headers["Authorization"] = GetAuthorization(out, algorithm, payload_hash, accessKeyId_, accessKeySecret_);
  }
  return out;
}

CallResult<json> Client::Attempt(const Params& params, const OpenApiRequest& request, const RuntimeOptions& runtime,
                                 http::AttemptResult& seen) {
  // Built anew on each attempt, so a retry has its own date, nonce and signature.
  HttpRequest built = BuildRequest(params, request);

  std::string protocol = Lower(built.Protocol.empty() ? "http" : built.Protocol);
  std::string method = built.Method.empty() ? "GET" : built.Method;
  // Read back from the finished headers and not from endpoint_, because global or request headers
  // may have replaced it. The URL then names the same host that was signed.
  std::string host = built.Headers["host"];
  std::string url = protocol + "://" + host + built.Pathname;
  if (!built.Query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + FormQuery(built.Query);

  // A runtime value wins whenever it is set, even if it is 0 or empty; the client's configuration
  // fills in only for unset ones.
  auto pick = [](const auto& first, const auto& second) { return first ? first : second; };
  auto read_timeout = pick(runtime.ReadTimeout, config_.ReadTimeout).value_or(0);
  auto connect_timeout = pick(runtime.ConnectTimeout, config_.ConnectTimeout).value_or(0);
  auto http_proxy = pick(runtime.HttpProxy, config_.HttpProxy);
  auto https_proxy = pick(runtime.HttpsProxy, config_.HttpsProxy);
  auto no_proxy = pick(runtime.NoProxy, config_.NoProxy);

  // The separator keeps neighbouring fields apart: without it, timeouts 1 and 23 would give the
  // same key as 12 and 3. An unset proxy and an empty one share a key.
  std::string cache_key = std::to_string(read_timeout) + "\x1f" + std::to_string(connect_timeout) + "\x1f" +
                          OrEmpty(http_proxy) + "\x1f" + OrEmpty(https_proxy) + "\x1f" + OrEmpty(no_proxy) + "\x1f" +
                          host;
  auto transport = TransportFor(cache_key);
  http::Request wire{.stop = runtime.Stop};
  {
    // The first request with this key fills the entry and later ones only read it. As both
    // timeouts are part of the key, the stored values match those of the current request.
    std::lock_guard guard(transport->lock);
    if (!transport->ready) {
      transport->read_timeout = std::chrono::milliseconds(read_timeout);
      transport->connect_timeout = std::chrono::milliseconds(connect_timeout);
      transport->ready = true;
    }
    wire.timeout = transport->read_timeout;
    wire.connect_timeout = transport->connect_timeout;
  }
  wire.stall_timeout = std::chrono::seconds(config_.StallTimeout.value_or(0));
  wire.out = runtime.Out;
  // Proxy credentials travel to the proxy only (libcurl takes them from the proxy URL); they are
  // never added to the headers that reach the service.
  wire.proxy = SelectProxy(protocol, host, http_proxy, https_proxy, no_proxy);
  wire.method = method;
  wire.url = url;
  wire.body = built.Body;
  for (const auto& [name, value] : built.Headers) {
    std::string lower = Lower(name);
    // The host is already given by the URL, and a length set by a caller might not match the body,
    // so neither is copied.
    if (lower == "host" || lower == "content-length") continue;
    wire.headers.emplace_back(lower == "user-agent" ? "User-Agent" : name, value);
  }

  bool trace = DebugEnabled("openapi");
  if (trace) {
    Trace(runtime.Out, base::Sprintf("> %s %s", method, url));
    for (const auto& [name, value] : wire.headers) {
      Trace(runtime.Out, base::Sprintf("> %s: %s", name, TraceHeaderValue(name, value)));
    }
  }
  auto answer = http::Do(wire);
  // Stored before the error return, so a failed connection also reaches the retry decision and
  // LastAttempt.
  seen = http::Observe(answer);
  if (!answer) return std::unexpected(CallError(answer.error()));
  if (trace) {
    Trace(runtime.Out, base::Sprintf("< HTTP/1.1 %d %s", answer->status, answer->reason));
    // One line per header name, its values joined without separator.
    std::vector<std::pair<std::string, std::string>> grouped;
    for (const auto& [name, value] : answer->headers) {
      // A linear search keeps the headers in the order they arrived, under the spelling seen
      // first.
      auto same = std::find_if(grouped.begin(), grouped.end(), [&](const auto& g) { return Lower(g.first) == Lower(name); });
      if (same == grouped.end()) {
        grouped.emplace_back(name, value);
      } else {
        same->second += value;
      }
    }
    for (const auto& [name, value] : grouped) Trace(runtime.Out, base::Sprintf("< %s: %s", name, value));
  }

  return DecodeAnswer(answer->status, answer->headers, answer->body, params.BodyType);
}

CallResult<json> DecodeAnswer(long status, const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, const std::string& bodyType) {
  json map;
  // Only 400 to 599 is handled as a service error. Any other status goes on to the JSON decoding
  // below, so a 304 with an empty body ends as "not a JSON object".
  if (status >= 400 && status < 600) {
    const std::string* content_type = nullptr;
    for (const auto& [name, value] : headers) {
      if (Lower(name) == "content-type") {
        content_type = &value;
        break;
      }
    }
    // Just this exact value selects XML. Every other content type, or none, is parsed as JSON.
    if (content_type && *content_type == "text/xml;charset=utf-8") {
      pugi::xml_document doc;
      auto parsed = doc.load_buffer(body.data(), body.size());
      if (!parsed) return std::unexpected(CallError(pelmar::Error(std::string("XML syntax error: ") + parsed.description())));
      // Only the direct child elements of the Error root are taken, as text, and a repeated name
      // keeps its last value. With no such root the object stays empty, and the error texts read
      // "<nil>".
      map = json::object();
      for (pugi::xml_node child : doc.child("Error").children()) {
        if (child.type() == pugi::node_element) map[child.name()] = child.text().get();
      }
    } else {
      if (body.empty()) return std::unexpected(CallError(pelmar::Error(kNotAnObject)));
      if (base::JsonDeeperThan(body)) return std::unexpected(CallError(pelmar::Error(kTooDeep)));
      try {
        map = json::parse(body);
      } catch (const json::exception& e) {
        return std::unexpected(CallError(pelmar::Error(e.what())));
      }
      if (!map.is_object()) return std::unexpected(CallError(pelmar::Error(kNotAnObject)));
    }
    // Written into the map before it is copied into "data", which is where NewSDKError finds it.
    // It replaces any "statusCode" the body itself carried.
    map["statusCode"] = status;
    // A 403 with {"Code":"Forbidden","Message":"no"} gives code "Forbidden" and message "code:
    // 403, no request id: <nil>".
    json fields = {{"code", GeneralText(map, "Code", "code")},
                   {"message", "code: " + std::to_string(status) + ", " + GeneralText(map, "Message", "message") +
                                   " request id: " + GeneralText(map, "RequestId", "requestId")},
                   {"data", map}};
    return std::unexpected(CallError(NewSDKError(fields)));
  }

  if (bodyType != "json") {
    return std::unexpected(CallError(pelmar::Error("unsupported answer body type " + bodyType)));
  }
  json decoded;
  if (body.empty()) return std::unexpected(CallError(pelmar::Error(kNotAnObject)));
  if (base::JsonDeeperThan(body)) return std::unexpected(CallError(pelmar::Error(kTooDeep)));
  try {
    decoded = json::parse(body);
  } catch (const json::exception& e) {
    return std::unexpected(CallError(pelmar::Error(e.what())));
  }
  if (!decoded.is_object()) return std::unexpected(CallError(pelmar::Error(kNotAnObject)));
  json names = json::object();
  for (const auto& [name, value] : headers) {
    std::string lower = Lower(name);
    // For a repeated header the first value is kept. Names are lower-case here, so lookups in the
    // typed response must be too.
    if (!names.contains(lower)) names[lower] = value;
  }
  return json{{"body", std::move(decoded)}, {"headers", std::move(names)}, {"statusCode", status}};
}

// ---- Typed answers -------------------------------------------------------------------------------

namespace {
pelmar::Error DecodeError(std::string_view name, const json& value, std::string_view want) {
  return pelmar::Error(base::Sprintf("cannot decode answer member \"%s\": %s is not a %s", std::string(name),
                                     std::string(value.type_name()), std::string(want)));
}
}  // namespace

// Numbers and booleans are accepted as text, so 12 gives "12" and true gives "true". Null gives
// empty text, while an array or object is an error.
Result<std::string> LenientString(const json& value, std::string_view name) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_null()) return std::string();
  return std::unexpected(DecodeError(name, value, "text"));
}

// Any number but zero is true, and text is compared without regard to case, so "TRUE" is true.
// Null and empty text are false; other text, such as "yes" or "1", is an error.
Result<bool> LenientBool(const json& value, std::string_view name) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number_integer()) return value.get<int64_t>() != 0 || value.get<uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0;
  if (value.is_string()) {
    std::string text = Lower(value.get<std::string>());
    if (text == "true") return true;
    if (text == "false" || text.empty()) return false;
  }
  return std::unexpected(DecodeError(name, value, "boolean"));
}

// 3.0 gives 3, while 3.5 is an error and is not rounded. Text must be a whole decimal number that
// fits 64 bits: "42" passes, "42x" and " 42" do not. Null and empty text give 0.
Result<int64_t> LenientInt(const json& value, std::string_view name) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  if (value.is_boolean()) return int64_t{value.get<bool>() ? 1 : 0};
  if (value.is_null()) return int64_t{0};
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return int64_t{0};
    int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && end == text.data() + text.size()) return out;
  }
  return std::unexpected(DecodeError(name, value, "integer"));
}

namespace {

// Reads one member into an optional field; an absent member leaves it unset.
struct Reader {
  // A reference, so the JSON value must outlive the Reader.
  const json& object;
  std::optional<pelmar::Error> error;

  template <typename T>
  void Read(const char* name, std::optional<T>& out) {
    // The first error sticks: later reads do nothing, so callers can list their members without
    // checks in between and look at error once at the end.
    if (error) return;
    auto it = object.find(name);
    // Only an absent member leaves the field unset. A null one is decoded, and sets it to empty
    // text, false or 0.
    if (it == object.end()) return;
    if constexpr (std::is_same_v<T, std::string>) {
      auto v = LenientString(*it, name);
      v ? void(out = *v) : void(error = v.error());
    } else if constexpr (std::is_same_v<T, bool>) {
      auto v = LenientBool(*it, name);
      v ? void(out = *v) : void(error = v.error());
    } else {
      auto v = LenientInt(*it, name);
      v ? void(out = static_cast<T>(*v)) : void(error = v.error());
    }
  }

  // A nested record: absent or null leaves it unset; anything but an object is an error.
  const json* Nested(const char* name) {
    if (error) return nullptr;
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      error = DecodeError(name, *it, "record");
      return nullptr;
    }
    // Points into the answer that object refers to, so it is valid only as long as that answer is.
    return &*it;
  }
};

void ReadBase(Reader& r, BodyBase& body) {
  r.Read("errorCode", body.errorCode);
  r.Read("errorMessage", body.errorMessage);
  r.Read("requestId", body.requestId);
  r.Read("success", body.success);
}

// The map must have the three members that DecodeAnswer writes, because operator[] on a const json
// does not handle a missing key. The common fields are read first, then read_body adds those of
// the particular answer through the same Reader. One member that cannot be decoded fails the whole
// conversion.
template <typename Body>
Result<Response<Body>> Convert(const json& map, void (*read_body)(Reader&, Body&)) {
  Response<Body> out;
  for (const auto& [name, value] : map["headers"].items()) {
    if (value.is_string()) out.headers[name] = value.template get<std::string>();
  }
  out.statusCode = static_cast<int32_t>(map["statusCode"].get<int64_t>());
  const json& body = map["body"];
  Reader reader{body, std::nullopt};
  ReadBase(reader, out.body);
  read_body(reader, out.body);
  if (reader.error) return std::unexpected(*reader.error);
  return out;
}

void ReadNothing(Reader&, PlainResponseBody&) {}

void ReadCreated(Reader& r, CreateRepositoryResponseBody& body) {
  // Only a help to name the new repository at once: an odd or missing id costs the creation nothing.
  Reader extra{r.object, std::nullopt};
  if (const json* result = extra.Nested("result")) {
    // The error of this inner Reader is not handed to r, and neither is that of extra, so Convert
    // does not see them.
    Reader inner{*result, std::nullopt};
    inner.Read("id", body.id);
    if (inner.error) body.id.reset();
  }
}

void ReadOrganization(Reader& r, GetPelmarOrganizationResponseBody& body) {
  if (const json* result = r.Nested("result")) {
    Reader inner{*result, std::nullopt};
    OrganizationResult org;
    inner.Read("namespaceId", org.namespaceId);
    inner.Read("path", org.path);
    // Nested returns a record only while r has no error, so this cannot overwrite an earlier one.
    // Passing it up is what makes Convert reject the answer.
    if (inner.error) r.error = inner.error;
    body.result = org;
  }
}

void ReadRepository(Reader& r, GetRepositoryResponseBody& body) {
  if (const json* repo = r.Nested("repository")) {
    Reader inner{*repo, std::nullopt};
    RepositoryResult out;
    inner.Read("id", out.id);
    inner.Read("description", out.description);
    inner.Read("pathWithNamespace", out.pathWithNamespace);
    inner.Read("visibilityLevel", out.visibilityLevel);
    inner.Read("httpUrlToRepository", out.httpUrlToRepository);
    inner.Read("sshUrlToRepository", out.sshUrlToRepository);
    if (inner.error) r.error = inner.error;
    // Only read back to check a default branch: an odd value must not cost the whole lookup.
    Reader extra{*repo, std::nullopt};
    extra.Read("defaultBranch", out.defaultBranch);
    if (extra.error) out.defaultBranch.reset();
    body.repository = out;
  }
}

// The fixed values steer the client: "AK" is not "Anonymous", so the call is signed; the "json"
// request type lets BuildRequest send a body, and DecodeAnswer accepts no body type but "json".
Params Operation(std::string action, std::string method, std::string pathname) {
  return Params{.Action = std::move(action),
                .Version = "2021-06-25",
                .Protocol = "HTTPS",
                .Pathname = std::move(pathname),
                .Method = std::move(method),
                .AuthType = "AK",
                .BodyType = "json",
                .ReqBodyType = "json",
                .Style = "ROA"};
}

// Query values are texts: booleans as true/false, numbers in decimal; unset fields are skipped.
template <typename T>
void PutQuery(StringMap& query, const char* name, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, std::string>) {
    query[name] = *value;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Needs its own branch, since std::to_string would turn true into "1".
    query[name] = *value ? "true" : "false";
  } else {
    query[name] = std::to_string(*value);
  }
}

template <typename T>
void PutBody(json& body, const char* name, const std::optional<T>& value) {
  // An unset field is left out and not sent as null. Set values keep their JSON type, unlike in
  // PutQuery, so a field set to false or 0 is still sent.
  if (value) body[name] = *value;
}

// Joins the two halves of an operation. Errors from CallApi pass through unchanged, so callers can
// still tell an SDKError from a plain error; a conversion failure becomes a plain one. Conversion
// happens after the retry loop, so an answer with a wrongly typed member is not requested again.
template <typename Body>
CallResult<Response<Body>> Call(Client& client, const Params& params, OpenApiRequest request, const StringMap& headers,
                                const RuntimeOptions& runtime, void (*read_body)(Reader&, Body&)) {
  // Replaces any headers already in the request, so the headers argument is the only way to pass
  // them.
  request.Headers = headers;
  auto map = client.CallApi(&params, request, runtime);
  if (!map) return std::unexpected(map.error());
  auto typed = Convert<Body>(*map, read_body);
  if (!typed) return std::unexpected(CallError(typed.error()));
  return *typed;
}

}  // namespace

Result<Response<GetPelmarOrganizationResponseBody>> ToOrganizationResponse(const json& map) {
  return Convert<GetPelmarOrganizationResponseBody>(map, ReadOrganization);
}
Result<Response<GetRepositoryResponseBody>> ToRepositoryResponse(const json& map) {
  return Convert<GetRepositoryResponseBody>(map, ReadRepository);
}
Result<Response<PlainResponseBody>> ToPlainResponse(const json& map) {
  return Convert<PlainResponseBody>(map, ReadNothing);
}

CallResult<Response<GetPelmarOrganizationResponseBody>> ServiceClient::GetPelmarOrganization(
    const std::string& organizationId, const StringMap& headers, const RuntimeOptions& runtime) {
  // The id is encoded here because Attempt puts the path into the URL as it stands.
  Params params = Operation("GetPelmarOrganization", "GET", "/api/organization/" + GetEncodeParam(organizationId));
  return Call<GetPelmarOrganizationResponseBody>(*this, params, {}, headers, runtime, ReadOrganization);
}

CallResult<Response<CreateRepositoryResponseBody>> ServiceClient::CreateRepository(
    const CreateRepositoryRequest& request, const StringMap& headers, const RuntimeOptions& runtime) {
  OpenApiRequest req;
  PutQuery(req.Query, "createParentPath", request.createParentPath);
  PutQuery(req.Query, "organizationId", request.organizationId);
  // Starts as an object, because a default json value is null and would stay null if no field were
  // set.
  json body = json::object();
  PutBody(body, "description", request.description);
  PutBody(body, "localImportUrl", request.localImportUrl);
  PutBody(body, "name", request.name);
  PutBody(body, "namespaceId", request.namespaceId);
  PutBody(body, "path", request.path);
  PutBody(body, "visibilityLevel", request.visibilityLevel);
  req.Body = std::move(body);
  return Call<CreateRepositoryResponseBody>(*this, Operation("CreateRepository", "POST", "/repository/create"),
                                            std::move(req), headers, runtime, ReadCreated);
}

CallResult<Response<GetRepositoryResponseBody>> ServiceClient::GetRepository(const GetRepositoryRequest& request,
                                                                             const StringMap& headers,
                                                                             const RuntimeOptions& runtime) {
  OpenApiRequest req;
  PutQuery(req.Query, "identity", request.identity);
  PutQuery(req.Query, "organizationId", request.organizationId);
  return Call<GetRepositoryResponseBody>(*this, Operation("GetRepository", "GET", "/repository/get"), std::move(req),
                                         headers, runtime, ReadRepository);
}

CallResult<Response<PlainResponseBody>> ServiceClient::AddRepositoryMember(const std::string& repositoryId,
                                                                           const AddRepositoryMemberRequest& request,
                                                                           const StringMap& headers,
                                                                           const RuntimeOptions& runtime) {
  OpenApiRequest req;
  PutQuery(req.Query, "organizationId", request.organizationId);
  json body = json::object();
  PutBody(body, "accessLevel", request.accessLevel);
  PutBody(body, "vostraPks", request.vostraPks);
  req.Body = std::move(body);
  // Only the id is encoded, not the whole path, whose slashes must stay separators.
  Params params = Operation("AddRepositoryMember", "POST", "/repository/" + GetEncodeParam(repositoryId) + "/members");
  return Call<PlainResponseBody>(*this, params, std::move(req), headers, runtime, ReadNothing);
}

CallResult<Response<PlainResponseBody>> ServiceClient::AddWebhook(const std::string& repositoryId,
                                                                  const AddWebhookRequest& request,
                                                                  const StringMap& headers,
                                                                  const RuntimeOptions& runtime) {
  OpenApiRequest req;
  PutQuery(req.Query, "organizationId", request.organizationId);
  json body = json::object();
  PutBody(body, "description", request.description);
  PutBody(body, "mergeRequestsEvents", request.mergeRequestsEvents);
  PutBody(body, "noteEvents", request.noteEvents);
  PutBody(body, "pushEvents", request.pushEvents);
  PutBody(body, "tagPushEvents", request.tagPushEvents);
  PutBody(body, "url", request.url);
  // Moved in after the last PutBody; a member added to the local body below this line would not be
  // sent.
  req.Body = std::move(body);
  Params params =
      Operation("AddWebhook", "POST", "/repository/" + GetEncodeParam(repositoryId) + "/webhooks/create");
  return Call<PlainResponseBody>(*this, params, std::move(req), headers, runtime, ReadNothing);
}

}  // namespace pelmar::sdk::openapi
