#pragma once
// The one HTTP(S) transport: libcurl with OpenSSL, certificates always verified.
// Extra trusted CAs come from SSL_CERT_FILE / SSL_CERT_DIR. libcurl's own proxy environment
// logic is never used: the caller passes the proxy that http::ProxyFor (proxy.h) chose.
// Connections to the same host are reused across requests (and Client objects) within the process.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "console/message.h"

namespace pelmar::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};                  // sent in this order
  std::string body{};
  std::string proxy{};                 // empty: direct connection
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds timeout{0};          // whole exchange; 0: none
  std::chrono::seconds stall_timeout{0};         // abort when no byte moves for this long; 0: never
  bool fresh_connection = false;      // a new connection and TLS handshake, closed afterwards (benchmarks)
  // What stops this request: the token its caller hands down, the task's (or its clean-up's, which
  // only a second request stops).
  base::StopToken stop;
  // Where the request's trace line goes (DEBUG=http): the console of the task that sends it.
  console::Console out{};
};

struct Response {
  long status = 0;
  std::string version{};              // protocol of the status line, e.g. "HTTP/1.1"
  std::string reason{};               // reason phrase of the status line, e.g. "OK"
  Headers headers{};                  // as received, in order
  std::string body{};

  // The first header of that name (compared without regard to case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends one request, at most once: libcurl's own second send after a reused connection closed
// without an answer is refused and reported as a transport failure (cause kClosedBeforeAnswer).
// Transport failures (DNS, connect, TLS, time-out, stall, dropped connection, a stop request:
// cause kStopped) come back as an error with libcurl's text or our own; any HTTP status is a
// Response. When the request's token says stop, a transfer in progress is aborted within a
// fraction of a second and a new one is not begun. With DEBUG=http (a word of the comma-separated
// list), one line per request goes to request.out: method, address and proxy (passwords masked),
// and the status or the failure.
Result<Response> Do(const Request& request);

// Counters over the whole process: requests sent and new connections opened for them.
struct TransportStats {
  long requests = 0;
  long new_connections = 0;
};
TransportStats Stats();

// The wait a 429 or 503 answer announces: http::Announced (retry.h) over its Retry-After and
// RateLimit-Reset headers.
std::optional<std::chrono::milliseconds> AnnouncedWait(const Response& response);

// One gate per host, shared by every client and worker thread of the process: a worker that is
// told to slow down (429, Retry-After) holds the host's gate, and every other request to that host
// waits at it until the announced time. The holder itself waits on its own terms (its retry
// policy), so it is not kept twice.
void HoldHost(const std::string& host, std::chrono::milliseconds wait);
// Waits until the host's gate is open for this thread, or until the token says stop.
void WaitForHost(const std::string& host, const base::StopToken& stop);
// The host part ("host[:port]") of an http(s) URL, lower-cased; empty when there is none.
std::string HostOf(const std::string& url);

// Makes every later request open its own connection (and TLS handshake), as if
// fresh_connection were set on each; for measuring what connection reuse saves.
void SetFreshConnections(bool fresh);

}  // namespace pelmar::http
