#pragma once
// The one proxy decision for a request, by the proxy variables' documented rules, shared by every
// client so that the API calls, the LFS batch check, git and git-lfs (which read the same
// variables) all take the same way out.

#include <optional>
#include <string>
#include <string_view>

namespace pelmar::http {

// Settings that take precedence over the environment, one by one (a layer's own configuration).
struct ProxySettings {
  std::optional<std::string> http{};      // instead of HTTP_PROXY / http_proxy
  std::optional<std::string> https{};     // instead of HTTPS_PROXY / https_proxy
  std::optional<std::string> no_proxy{};  // instead of NO_PROXY / no_proxy
};

// The proxy for a request to `url` ("scheme://host[:port]/..."), empty for a direct connection:
// - https takes HTTPS_PROXY, else https_proxy; http takes HTTP_PROXY, else http_proxy (an empty
//   value counts as unset; a setting of the same name comes first);
// - loopback hosts (localhost, 127.0.0.0/8, ::1) always go direct;
// - NO_PROXY (else no_proxy): comma-separated entries, blanks around them and empty entries
//   ignored, compared without regard to case; "*" alone exempts every host; "example.com",
//   ".example.com" and "*.example.com" each exempt example.com and every name below it; an IP
//   address exempts that address only, a CIDR block ("10.0.0.0/8", "fd00::/8") the addresses in
//   it; a ":port" after an entry (IPv6 in brackets) limits it to that port.
std::string ProxyFor(std::string_view url, const ProxySettings& settings = {});

// Whether the NO_PROXY list `list` exempts `host` (no brackets) on `port` (empty: the scheme's).
bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port);

}  // namespace pelmar::http
