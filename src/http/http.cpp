#include "http/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "http/retry.h"

namespace pelmar::http {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr const char* kStoppedText = "the transfer was stopped by an interrupt";
constexpr const char* kClosedText =
    "the connection was closed before an answer arrived (the request is not sent a second time)";

std::atomic<long> g_requests{0};
std::atomic<long> g_new_connections{0};
std::atomic<bool> g_fresh_connections{false};

// libcurl asks for one lock per kind of shared data; parallel tasks use the share from several
// threads at once.
std::mutex g_share_locks[CURL_LOCK_DATA_LAST];
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { g_share_locks[data].lock(); }
void UnlockShare(CURL*, curl_lock_data data, void*) { g_share_locks[data].unlock(); }

// One share handle for the whole process: connections, TLS sessions and DNS answers are reused by
// every request (and every client object) that goes to the same host.
CURLSH* Share() {
  static CURLSH* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH* handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return handle;
  }();
  return share;
}

// libcurl has already loaded the system bundle into the store; the extra CAs from SSL_CERT_FILE
// and SSL_CERT_DIR are added beside it, so a private CA never replaces the public ones.
CURLcode AddExtraCAs(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (auto file = base::GetEnv("SSL_CERT_FILE"); file && !file->empty()) {
    X509_STORE_load_file(store, file->c_str());
  }
  if (auto dirs = base::GetEnv("SSL_CERT_DIR"); dirs && !dirs->empty()) {
    X509_STORE_load_path(store, dirs->c_str());
  }
  // A missing or unreadable extra file is not fatal; its queued errors must not leak into the
  // handshake's error text.
  ERR_clear_error();
  return CURLE_OK;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  auto* headers = &response->headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new header block (after 100 Continue or a proxy's CONNECT answer)
    auto first = line.find(' ');
    response->version = std::string(line.substr(0, first));
    response->reason.clear();
    if (first != std::string_view::npos) {
      auto second = line.find(' ', first + 1);
      if (second != std::string_view::npos) response->reason = std::string(line.substr(second + 1));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// Watches a transfer from libcurl's progress callback: aborts it when the request's token says
// stop, and when no byte has moved, either way, for the request's stall limit.
struct TransferWatch {
  std::chrono::seconds limit;
  base::StopToken stop;
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  bool stalled = false;
  bool stopped = false;
  int sends = 0;            // times libcurl was about to send the request
  bool resend_refused = false;
};

int CheckTransfer(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* watch = static_cast<TransferWatch*>(user);
  // A rollback's request carries a clean-up token, so the first stop lets it finish and only a
  // second one cuts it short.
  if (watch->stop.ShouldStop()) {
    watch->stopped = true;
    return 1;
  }
  if (watch->limit.count() <= 0) return 0;
  auto now = std::chrono::steady_clock::now();
  if (down != watch->last_down || up != watch->last_up) {
    watch->last_down = down;
    watch->last_up = up;
    watch->last_move = now;
    return 0;
  }
  if (now - watch->last_move >= watch->limit) {
    watch->stalled = true;
    return 1;
  }
  return 0;
}

// libcurl sends a request again, on a new connection, when a reused connection closes before
// any answer byte. The service may already have acted on the first one (and refuses a repeated
// nonce anyway), so a request goes out at most once: the second send is refused here and the
// caller decides, with a freshly signed request, whether to try again.
int RefuseResend(void* user, char*, char*, int, int) {
  auto* watch = static_cast<TransferWatch*>(user);
  if (++watch->sends > 1) {
    watch->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

TransportStats Stats() { return {g_requests.load(), g_new_connections.load()}; }

void SetFreshConnections(bool fresh) { g_fresh_connections = fresh; }

namespace {
struct Gate {
  std::chrono::steady_clock::time_point open_at{};
  std::thread::id holder{};
};
std::mutex g_gates_lock;
std::map<std::string, Gate>& Gates() {
  static std::map<std::string, Gate> gates;
  return gates;
}
}  // namespace

void HoldHost(const std::string& host, std::chrono::milliseconds wait) {
  if (host.empty() || wait.count() <= 0) return;
  const auto until = std::chrono::steady_clock::now() + wait;
  std::lock_guard guard(g_gates_lock);
  Gate& gate = Gates()[host];
  if (until > gate.open_at) {
    gate.open_at = until;
    gate.holder = std::this_thread::get_id();
  }
}

void WaitForHost(const std::string& host, const base::StopToken& stop) {
  if (host.empty()) return;
  // A gate only ever opens later than it said, never earlier: sleep until the time it shows, then
  // look again in case another 429 moved it meanwhile.
  while (true) {
    std::chrono::steady_clock::duration left{};
    {
      std::lock_guard guard(g_gates_lock);
      auto it = Gates().find(host);
      if (it == Gates().end() || it->second.holder == std::this_thread::get_id()) return;
      left = it->second.open_at - std::chrono::steady_clock::now();
    }
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    if (!stop.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(left))) return;
  }
}

std::string HostOf(const std::string& url) {
  auto split = base::SplitURL(url);
  if (!split) return "";
  std::string host(split->hostport);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

std::optional<std::chrono::milliseconds> AnnouncedWait(const Response& response) {
  return Announced(response.Header("Retry-After"), response.Header("RateLimit-Reset"),
                   std::chrono::system_clock::now());
}

namespace {
// How long a 429 asks everybody to keep off the host: what it announces, else a second. A far-off
// announcement (a server with a broken clock) is cut to ten minutes.
std::chrono::milliseconds AnnouncedHold(const Response& response) {
  using std::chrono::milliseconds;
  return std::clamp(AnnouncedWait(response).value_or(milliseconds(1000)), milliseconds(0),
                    milliseconds(10 * 60 * 1000));
}
}  // namespace

namespace {

bool TraceWanted() {
  auto debug = base::GetEnv("DEBUG");
  if (!debug) return false;
  for (const auto& word : base::Split(*debug, ',')) {
    if (word == "http") return true;
  }
  return false;
}

// One trace line: "http: GET https://host/path -> 200 (proxy http://proxy:3128)".
void TraceRequest(const Request& request, const Result<Response>& result) {
  if (!TraceWanted()) return;
  std::string line = "http: " + request.method + " " + base::RedactURL(request.url) + " -> ";
  line += result ? std::to_string(result->status) : "failed: " + result.error().text();
  if (!request.proxy.empty()) line += " (proxy " + base::RedactURL(request.proxy) + ")";
  request.out.Write(line + "\n");
}

Result<Response> Exchange(const Request& request);

}  // namespace

Result<Response> Do(const Request& request) {
  auto result = Exchange(request);
  TraceRequest(request, result);
  return result;
}

namespace {

Result<Response> Exchange(const Request& request) {
  const std::string host = HostOf(request.url);
  // Another worker was told to slow down by this host: keep off it as long as was announced.
  WaitForHost(host, request.stop);
  if (request.stop.ShouldStop()) return Fail(kStoppedText, Cause::kStopped);
  CURLSH* share = Share();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail("http: cannot create a transfer handle");
  CURL* h = easy.get();

  char error_buffer[CURL_ERROR_SIZE] = {0};
  Response response;

  curl_easy_setopt(h, CURLOPT_SHARE, share);
  // The shared pool keeps one idle connection per parallel task and host; libcurl's default of
  // five would close the others after each request and pay a new TLS handshake every time.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 256L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddExtraCAs);
  // The calling layer has decided the proxy; libcurl must not consult the environment itself.
  curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  TransferWatch watch{request.stall_timeout, request.stop};
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckTransfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, RefuseResend);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &watch);
  if (request.fresh_connection || g_fresh_connections) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  // Only the caller's headers go out (signatures cover them): libcurl's defaults are removed.
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!HasHeader(request.headers, name)) raw = curl_slist_append(raw, (std::string(name) + ":").c_str());
  }
  std::unique_ptr<curl_slist, ListDeleter> header_list(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);

  CURLcode code = curl_easy_perform(h);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  g_requests++;
  g_new_connections += connects;
  if (code != CURLE_OK) {
    if (watch.stopped) return Fail(kStoppedText, Cause::kStopped);
    if (watch.stalled) {
      return Fail("no data moved for " + std::to_string(request.stall_timeout.count()) + " seconds");
    }
    if (watch.resend_refused) return Fail(kClosedText, Cause::kClosedBeforeAnswer);
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return Fail(text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (response.status == 429) HoldHost(host, AnnouncedHold(response));
  return response;
}

}  // namespace

}  // namespace pelmar::http
