/*
 * Drives the HTTP client over real sockets against small Python servers that the tests start on
 * 127.0.0.1. The fixture makes one set of certificates for the suite and clears the proxy and
 * certificate variables before each test, since some tests change them. A test passes a Request to
 * Do and checks the response or the error text; where that is not enough, the server's own
 * counters show what reached the wire. The last tests end transfers and waits from a second thread
 * through stop tokens.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "base/stop.h"
#include "http/http.h"
#include "server.h"
#include "stop.h"

namespace {

using pelmar::http::Do;
using pelmar::http::Request;
using pelmar::testing::ProcessToken;
using pelmar::testing::SourceDir;
using pelmar::testing::StandIn;
using pelmar::testing::TempDir;

std::string Probe() { return SourceDir() + "/tests/fakes/http_probe.py"; }

class HttpTransport : public ::testing::Test {
 protected:
  // Runs once before the first test; the tests share the directory through certs_, which is static
  // because this hook is.
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    std::string cmd = "python3 " + SourceDir() + "/tests/fakes/testca.py --untrusted " + certs_->path() + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // Keeps the developer's own environment, or a variable left set by an earlier test, from
  // deciding which proxy or CA is used. ReusesOneConnectionPerHost depends on it: it sets
  // SSL_CERT_FILE and does not unset it.
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
                             "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      unsetenv(name);
    }
  }
  static std::string Cert(const char* name) { return certs_->path() + "/" + name; }
  static TempDir* certs_;
};
TempDir* HttpTransport::certs_ = nullptr;

std::string Url(const StandIn& s, const std::string& path, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port()) + path;
}

// Asks the server how many connections it has seen. The question goes over a new connection, which
// is included in the answer. -1 means that the request failed.
long Connections(const StandIn& s, const char* scheme = "http") {
  auto r = Do(Request{.url = Url(s, "/connections", scheme), .fresh_connection = true, .stop = ProcessToken()});
  return r ? std::stol(r->body) : -1;
}

TEST_F(HttpTransport, SendsExactlyTheCallersHeadersInOrderAndTheBody) {
  StandIn probe({"python3", Probe()});
  ASSERT_TRUE(probe.ok()) << probe.error();
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& c : {Case{"GET", ""}, Case{"POST", "{\"a\":1}"}, Case{"POST", ""}, Case{"PUT", "x=1"},
                        Case{"DELETE", ""}, Case{"DELETE", "{}"}}) {
    Request req{.method = c.method,
                .url = Url(probe, "/echo?a=1&b="),
                .headers = {{"X-Zeta", "1"}, {"Content-Type", "application/json"}, {"X-Alpha", "two words"}},
                .body = c.body,
                .stop = ProcessToken()};
    auto r = Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    auto echo = nlohmann::json::parse(r->body);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["path"], "/echo?a=1&b=");
    EXPECT_EQ(echo["body"], c.body) << c.method;
    std::vector<std::string> names;
    // Headers come back as pairs in the order received. Host and Content-Length belong to the
    // transport and are left out; comparing the other names as a vector checks their order as well
    // as their presence.
    for (auto& h : echo["headers"]) {
      std::string name = h[0];
      if (name != "Host" && name != "Content-Length") names.push_back(name);
    }
    // No Accept, no default form content type, no Expect: only what the caller signed.
    EXPECT_EQ(names, (std::vector<std::string>{"X-Zeta", "Content-Type", "X-Alpha"})) << c.method;
  }
}

// A 4xx or 5xx is a result, not an error: r holds a value for each status, and judging it is left
// to the caller. Header ignores the case of a name and gives nullopt for an absent one.
TEST_F(HttpTransport, AnyStatusIsAResponseWithItsHeaders) {
  StandIn probe({"python3", Probe()});
  ASSERT_TRUE(probe.ok()) << probe.error();
  for (long status : {200L, 201L, 400L, 403L, 404L, 500L, 503L}) {
    auto r = Do(Request{.url = Url(probe, "/status/" + std::to_string(status)), .stop = ProcessToken()});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "status " + std::to_string(status));
    EXPECT_EQ(r->Header("x-probe"), "yes");
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->reason, status == 200 ? "OK" : status == 404 ? "Not Found" : r->reason);
    EXPECT_EQ(r->Header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(r->Header("X-Missing"), std::nullopt);
  }
}

TEST_F(HttpTransport, TransportFailuresAreErrorsWithLibcurlText) {
  StandIn probe({"python3", Probe()});
  ASSERT_TRUE(probe.ok()) << probe.error();
  // The server promises more body than it sends, so the close has to surface as an error and not
  // as a short body.
  auto dropped = Do(Request{.url = Url(probe, "/drop"), .stop = ProcessToken()});
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().message.find("transfer closed with 90 bytes remaining"), std::string::npos)
      << dropped.error().message;

  // Two limits against the same 5-second stall: stall_timeout ends a transfer in which no data
  // moves for that long, timeout bounds the transfer as a whole. The error text tells them apart.
  auto stalled = Do(Request{.url = Url(probe, "/stall/5"), .stall_timeout = std::chrono::seconds(1), .stop = ProcessToken()});
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().message.find("no data moved for 1 seconds"), std::string::npos) << stalled.error().message;

  auto timed_out = Do(Request{.url = Url(probe, "/stall/5"), .timeout = std::chrono::milliseconds(500), .stop = ProcessToken()});
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().message.find("timed out"), std::string::npos) << timed_out.error().message;

  // With the server gone nothing listens on its port, so connecting itself fails.
  probe.Stop();
  auto refused = Do(Request{.url = Url(probe, "/echo"), .stop = ProcessToken()});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Failed to connect to 127.0.0.1"), std::string::npos)
      << refused.error().message;

  // A file URL has to fail rather than read a local file.
  auto bad_scheme = Do(Request{.url = "file:///etc/passwd", .stop = ProcessToken()});
  EXPECT_FALSE(bad_scheme);
}

TEST_F(HttpTransport, TrustsExtraCAsBesideTheSystemOnesAndRefusesOthers) {
  StandIn good({"python3", Probe(), "--cert", Cert("server.pem"), "--key", Cert("server-key.pem")});
  ASSERT_TRUE(good.ok()) << good.error();

  // No variable is set yet, so the test CA is unknown and the handshake must fail. The next
  // request differs only in SSL_CERT_FILE, which shows that a change made after an earlier request
  // still takes effect.
  auto untrusted = Do(Request{.url = Url(good, "/echo", "https"), .stop = ProcessToken()});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;

  setenv("SSL_CERT_FILE", Cert("ca.pem").c_str(), 1);
  auto trusted = Do(Request{.url = Url(good, "/echo", "https"), .stop = ProcessToken()});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->status, 200);
  // Cleared so that the directory below is the one source of trust in the test CA.
  unsetenv("SSL_CERT_FILE");

  // A hashed directory works the same way.
  TempDir dir;
  // OpenSSL finds a CA in a directory by a file name made of its subject's hash and a number, so
  // the link takes the hash that openssl prints, with .0 for the first entry.
  std::string link = "ln -s " + Cert("ca.pem") + " " + dir.path() + "/$(openssl x509 -hash -noout -in " +
                     Cert("ca.pem") + ").0";
  ASSERT_EQ(std::system(link.c_str()), 0);
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  // A connection kept from the request above would skip the handshake and pass without consulting
  // the directory, so a new one is forced.
  auto by_dir = Do(Request{.url = Url(good, "/status/204", "https"), .fresh_connection = true, .stop = ProcessToken()});
  ASSERT_TRUE(by_dir) << by_dir.error().message;
  EXPECT_EQ(by_dir->status, 204);
  unsetenv("SSL_CERT_DIR");

  // Trusting our CA does not make a self-signed or foreign-CA certificate acceptable.
  setenv("SSL_CERT_FILE", Cert("ca.pem").c_str(), 1);
  for (auto [cert, key] : {std::pair{"untrusted.pem", "untrusted-key.pem"},
                           std::pair{"other-server.pem", "other-server-key.pem"}}) {
    ASSERT_TRUE(std::filesystem::exists(Cert(cert))) << cert;
    StandIn bad({"python3", Probe(), "--cert", Cert(cert), "--key", Cert(key)});
    ASSERT_TRUE(bad.ok()) << bad.error();
    auto r = Do(Request{.url = Url(bad, "/echo", "https"), .stop = ProcessToken()});
    ASSERT_FALSE(r) << cert;
    EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  }
}

TEST_F(HttpTransport, ReusesOneConnectionPerHost) {
  setenv("SSL_CERT_FILE", Cert("ca.pem").c_str(), 1);
  StandIn tls({"python3", Probe(), "--cert", Cert("server.pem"), "--key", Cert("server-key.pem")});
  ASSERT_TRUE(tls.ok()) << tls.error();
  // The counters may already hold requests of earlier tests, so the test compares differences.
  auto before = pelmar::http::Stats();
  for (int i = 0; i < 5; ++i) {
    auto r = Do(Request{.method = i % 2 ? "POST" : "GET", .url = Url(tls, "/echo", "https"), .body = "b", .stop = ProcessToken()});
    ASSERT_TRUE(r) << r.error().message;
  }
  auto after = pelmar::http::Stats();
  EXPECT_EQ(after.requests - before.requests, 5);
  EXPECT_EQ(after.new_connections - before.new_connections, 1);
  // The reused one plus the fresh one that asks.
  EXPECT_EQ(Connections(tls, "https"), 2);

  // These three open a connection apiece. With the two counted so far and the one that asks, 2 + 3
  // + 1 = 6.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Do(Request{.url = Url(tls, "/echo", "https"), .fresh_connection = true, .stop = ProcessToken()}));
  }
  EXPECT_EQ(Connections(tls, "https"), 6);
}

TEST_F(HttpTransport, UsesOnlyTheProxyTheCallerChose) {
  setenv("SSL_CERT_FILE", Cert("ca.pem").c_str(), 1);
  StandIn plain({"python3", Probe()});
  StandIn tls({"python3", Probe(), "--cert", Cert("server.pem"), "--key", Cert("server-key.pem")});
  StandIn proxy({"python3", Probe(), "--proxy"});
  ASSERT_TRUE(plain.ok() && tls.ok() && proxy.ok());
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Asks the proxy itself without going through it; the expected values leave these queries out of
  // the count.
  auto count = [&] { return std::stol(Do(Request{.url = proxy_url + "/_count", .stop = ProcessToken()})->body); };

  // The environment names a dead proxy; the transport must not look at it.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY"}) {
    setenv(name, "http://127.0.0.1:1", 1);
  }
  ASSERT_TRUE(Do(Request{.url = Url(plain, "/echo"), .stop = ProcessToken()}));
  ASSERT_TRUE(Do(Request{.url = Url(tls, "/echo", "https"), .stop = ProcessToken()}));
  EXPECT_EQ(count(), 0);

  auto via_plain = Do(Request{.url = Url(plain, "/echo"), .proxy = proxy_url, .stop = ProcessToken()});
  ASSERT_TRUE(via_plain) << via_plain.error().message;
  EXPECT_EQ(via_plain->status, 200);
  EXPECT_EQ(count(), 1);
  setenv("NO_PROXY", "127.0.0.1", 1);
  setenv("no_proxy", "*", 1);
  auto via_tunnel = Do(Request{.url = Url(tls, "/echo", "https"), .proxy = proxy_url, .fresh_connection = true, .stop = ProcessToken()});
  ASSERT_TRUE(via_tunnel) << via_tunnel.error().message;
  EXPECT_EQ(via_tunnel->status, 200);
  EXPECT_EQ(count(), 2);

  // A proxy that cannot be reached is an error: there is no falling back to a direct connection,
  // although the server is up.
  auto dead = Do(Request{.url = Url(plain, "/echo"), .proxy = "http://127.0.0.1:1", .stop = ProcessToken()});
  EXPECT_FALSE(dead);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "NO_PROXY",
                           "no_proxy"}) {
    unsetenv(name);
  }
}

TEST_F(HttpTransport, ARequestIsNeverSentASecondTime) {
  StandIn probe({"python3", Probe()});
  ASSERT_TRUE(probe.ok()) << probe.error();
  for (const char* method : {"POST", "GET", "PUT"}) {
    // The first request leaves a kept-alive connection; the server then closes it on the next
    // request without answering. libcurl on its own would send that request again on a new one.
    ASSERT_TRUE(Do(Request{.url = Url(probe, "/echo"), .stop = ProcessToken()}));
    // The server may have acted on the request before closing, so sending it again is a decision
    // for the layer above, such as WithRetries under resend_unanswered. The transport just reports
    // the failure.
    auto r = Do(Request{.method = method, .url = Url(probe, "/vanish"), .body = "{}", .stop = ProcessToken()});
    ASSERT_FALSE(r) << method;
    EXPECT_NE(r.error().message.find("not sent a second time"), std::string::npos) << r.error().message;
  }
  // Each of the three methods must have arrived once; a silent resend would raise the count above
  // 3.
  auto count = Do(Request{.url = Url(probe, "/vanished"), .fresh_connection = true, .stop = ProcessToken()});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, "3");
}

// Requests a stop from another thread a moment later, while this thread's transfer or wait hangs.
void StopLater(pelmar::base::StopSource& source, std::thread& stopper) {
  // The caller has to join stopper before the source goes out of scope, because the thread holds a
  // reference to it, and before calling StopLater again, because assigning to a std::thread that
  // is still joinable terminates the program.
  stopper = std::thread([&source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    source.Request(SIGTERM);
  });
}

// Ordinary work stops at the first request: what is in flight is aborted and nothing new begins.
// A rollback's request carries the clean-up token: the first request lets it through, the second
// aborts it in flight and refuses the next.
TEST_F(HttpTransport, ARequestStopsWhenItsTokenSaysSo) {
  StandIn probe({"python3", Probe()});
  ASSERT_TRUE(probe.ok()) << probe.error();
  const std::string stopped = "the transfer was stopped by an interrupt";
  pelmar::base::StopSource source;
  const auto work = source.Token();
  const auto cleanup = work.ForCleanup();
  std::thread stopper;

  StopLater(source, stopper);
  // Without the stop this would wait for the server's 30 seconds.
  auto stalled = Do(Request{.url = Url(probe, "/stall/30"), .stop = work});
  stopper.join();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, stopped);
  // The source stays stopped, so a new request is refused with the same text as one aborted in
  // flight.
  auto refused = Do(Request{.url = Url(probe, "/echo"), .stop = work});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, stopped);
  EXPECT_TRUE(Do(Request{.url = Url(probe, "/echo"), .stop = cleanup})) << "a rollback request after the first stop";

  StopLater(source, stopper);
  auto hurried = Do(Request{.url = Url(probe, "/stall/30"), .stop = cleanup});
  stopper.join();
  ASSERT_FALSE(hurried);
  EXPECT_EQ(hurried.error().message, stopped);
  refused = Do(Request{.url = Url(probe, "/echo"), .stop = cleanup});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, stopped);

  // The default token is the process's: this source's requests did not reach it.
  EXPECT_TRUE(Do(Request{.url = Url(probe, "/echo"), .stop = ProcessToken()}));
  pelmar::base::ProcessStop().Request(SIGINT);
  auto process_stopped = Do(Request{.url = Url(probe, "/echo"), .stop = ProcessToken()});
  // Undone before the assertions: a failed ASSERT leaves the function at once, and a stop left in
  // place would fail later requests that carry ProcessToken.
  pelmar::base::ProcessStop().Reset();
  ASSERT_FALSE(process_stopped);
  EXPECT_EQ(process_stopped.error().message, stopped);
}

// A host held by a 429 elsewhere keeps a waiting request only until its token says stop.
TEST_F(HttpTransport, AWaitAtAHeldHostEndsAtAStopRequest) {
  // The hold is not lifted when the test ends, so it is put on a name that the other tests do not
  // use.
  const std::string host = "held.invalid:1";
  // Held by another thread, so that this one has to wait.
  std::thread([&] { pelmar::http::HoldHost(host, std::chrono::hours(1)); }).join();
  pelmar::base::StopSource source;
  std::thread stopper;
  StopLater(source, stopper);
  pelmar::http::WaitForHost(host, source.Token());
  stopper.join();
  EXPECT_TRUE(source.Token().ShouldStop());
  // Names under .invalid do not resolve, so a request that got as far as a lookup would fail with
  // another message. The stop text shows that the token is checked first.
  auto refused = Do(Request{.url = "http://" + host + "/", .stop = source.Token()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the transfer was stopped by an interrupt");
}

}  // namespace
