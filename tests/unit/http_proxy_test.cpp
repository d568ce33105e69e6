// The one proxy decision: which variable a scheme reads, the layers' own settings before the
// environment, loopback always direct, and the documented NO_PROXY forms.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/proxy.h"
#include "server.h"

namespace {

using pelmar::http::NoProxyMatches;
using pelmar::http::ProxyFor;
using pelmar::http::ProxySettings;
using pelmar::testing::ScopedEnv;

// Holds ALL_PROXY in both spellings too, although a row below expects it to be ignored: a value
// from the developer's shell must not reach any case.
constexpr const char* kVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy",
                                      "https_proxy", "no_proxy",   "ALL_PROXY", "all_proxy"};

// Every proxy variable unset but those given, for the life of the value.
struct Environment {
  // Held by pointer, so the guards stay where they are when the vector grows.
  std::vector<std::unique_ptr<ScopedEnv>> held;
  explicit Environment(const std::vector<std::pair<const char*, const char*>>& set) {
    // Clearing has to come first; the other way round it would wipe the values the case sets in
    // the next loop.
    for (const char* name : kVariables) held.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (auto [name, value] : set) held.push_back(std::make_unique<ScopedEnv>(name, value));
  }
};

TEST(HttpProxy, VariablesSettingsAndLoopback) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    // Fields a row does not name keep their defaults, which leaves the decision to the
    // environment.
    ProxySettings settings;
    std::string url;
    std::string proxy;  // empty: direct
  };
  // Each row changes as little as it can, so a failure points at one rule. An empty value, in a
  // setting or in an upper case variable, falls through to the next source. A no-proxy setting
  // replaces the variable instead of adding to it: with "other" set, NO_PROXY=h no longer exempts
  // h and the proxy is used. In the last row "evil" is only the user name, so the entry of that
  // name must not match the host h.example.
  const Case cases[] = {
      {"nothing set", {}, {}, "https://api.example.com/x", ""},
      {"https reads HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, {}, "https://api.example.com/x", "http://p:1"},
      {"or https_proxy", {{"https_proxy", "http://l:1"}}, {}, "https://api.example.com", "http://l:1"},
      {"upper case first", {{"HTTPS_PROXY", "http://u:1"}, {"https_proxy", "http://l:1"}}, {}, "https://h", "http://u:1"},
      {"an empty upper case counts as unset", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l:1"}}, {}, "https://h",
       "http://l:1"},
      {"http reads HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, {}, "http://h/", "http://p:1"},
      {"or http_proxy", {{"http_proxy", "http://l:1"}}, {}, "http://h/", "http://l:1"},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, {}, "https://h/", ""},
      {"http ignores HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, {}, "http://h/", ""},
      {"ALL_PROXY is not read", {{"ALL_PROXY", "http://p:1"}}, {}, "http://h/", ""},
      {"scheme in any case", {{"HTTPS_PROXY", "http://p:1"}}, {}, "HTTPS://h/", "http://p:1"},
      {"not an address", {{"HTTPS_PROXY", "http://p:1"}}, {}, "h:443", ""},
      {"a setting wins", {{"HTTPS_PROXY", "http://p:1"}}, {.https = "http://cfg:2"}, "https://h", "http://cfg:2"},
      {"an empty setting does not", {{"HTTPS_PROXY", "http://p:1"}}, {.https = ""}, "https://h", "http://p:1"},
      {"the setting's no-proxy wins", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "h"}}, {.no_proxy = "other"},
       "https://h", "http://p:1"},
      {"NO_PROXY before no_proxy", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other"}, {"no_proxy", "h"}}, {},
       "https://h", "http://p:1"},
      {"no_proxy alone", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "h"}}, {}, "https://h", ""},
      {"localhost goes direct", {{"HTTP_PROXY", "http://p:1"}}, {}, "http://localhost:8080/", ""},
      {"so does 127.0.0.0/8", {{"HTTP_PROXY", "http://p:1"}}, {}, "http://127.1.2.3:80/", ""},
      {"and ::1", {{"HTTPS_PROXY", "http://p:1"}}, {}, "https://[::1]:8443/", ""},
      {"a name below localhost", {{"HTTPS_PROXY", "http://p:1"}}, {}, "https://api.localhost/", ""},
      {"not a name that merely starts alike", {{"HTTPS_PROXY", "http://p:1"}}, {}, "https://127.example.com/",
       "http://p:1"},
      {"user information is no host", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "evil"}}, {},
       "https://evil:pw@h.example/", "http://p:1"},
  };
  for (const Case& c : cases) {
    // Built anew for each row and given a name so that it lives until the end of the loop body:
    // ProxyFor reads the variables during the call below, and the next row must not see them.
    Environment env(c.env);
    EXPECT_EQ(ProxyFor(c.url, c.settings), c.proxy) << c.name;
  }
}

// Calls the matcher directly with host and port already split, so neither loopback nor the
// environment plays a part in the table. IPv6 hosts are passed without brackets; a list entry
// needs them only when it carries a port.
TEST(HttpProxy, NoProxyForms) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool exempt;
  };
  const Case cases[] = {
      {"", "h.example", "443", false},
      {"*", "anything.example", "443", true},
      {" * ", "anything.example", "443", true},
      {"*.example", "h.example", "443", true},  // "*" only alone exempts all
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "example.com", "443", true},
      {".example.com", "a.b.example.com", "443", true},
      {"*.example.com", "api.example.com", "443", true},
      {"EXAMPLE.com", "Api.Example.COM", "443", true},
      {"other.org, example.com ", "api.example.com", "443", true},
      {",,", "h", "80", false},
      {"a.com,,b.com", "c.com", "80", false},
      {"example.com:8443", "example.com", "8443", true},
      {"example.com:8443", "example.com", "443", false},
      {"10.1.2.3", "10.1.2.3", "80", true},
      {"0.0.1", "10.0.0.1", "80", false},  // addresses match whole, never as a suffix
      {"10.1.2.3", "10.1.2.30", "80", false},
      {"10.1.2.3:8080", "10.1.2.3", "80", false},
      {"10.0.0.0/8", "10.200.3.4", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"10.0.0.0/8", "example.com", "80", false},
      {"192.168.1.0/33", "192.168.1.1", "80", false},
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::/8", "10.0.0.1", "443", false},
      {"fd00::1", "FD00::1", "443", true},
      {"[fd00::1]:8443", "fd00::1", "8443", true},
      {"[fd00::1]:8443", "fd00::1", "443", false},
      {"^api\\.", "api.example.com", "443", false},  // not a pattern
      {"a(b", "h", "443", false},
  };
  for (const Case& c : cases) {
    // The list is printed in quotes so that blanks and an empty list show up in a failure message.
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.exempt) << '"' << c.list << "\" " << c.host << ":" << c.port;
  }
  // An entry without a port names the host on the scheme's default port too.
  Environment env({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "h.example:443"}});
  // The URL names no port, so https supplies 443, which equals the port in the entry: direct.
  EXPECT_EQ(ProxyFor("https://h.example/x"), "");
  // Here the URL's own port 8443 differs from 443, so the entry does not apply and the proxy is
  // used.
  EXPECT_EQ(ProxyFor("https://h.example:8443/x"), "http://p:1");
}

}  // namespace
