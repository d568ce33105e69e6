#include "base/url.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace pelmar::base {

namespace {

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The length of "scheme" when the text starts with "scheme://": a letter, then letters, digits,
// "+", "-", "."; 0 otherwise.
size_t SchemeLength(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  size_t i = 0;
  while (i < url.size() &&
         (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (url.substr(i, 3) != "://") return 0;
  return i;
}

// Where the user information of `rest` (the text after "://") ends: the position of its "@", or npos.
size_t UserInfoEnd(std::string_view rest) {
  size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  // "name:" at the very start is either a host with its port or a user with a password. A password
  // may hold "/", "?", "#" and "@" unescaped, so it runs to the last "@" of the address.
  size_t colon = rest.find(':');
  size_t first_stop = rest.find_first_of("/?#@");
  bool named = colon != std::string_view::npos && colon < first_stop && !rest.starts_with('[');
  if (named) {
    size_t last = rest.rfind('@');
    bool later_at = last != std::string_view::npos && last > colon;
    std::string_view port = rest.substr(colon + 1, authority_end - colon - 1);
    // "host:8443/..." stays a host and port even when the path holds an "@"; an empty "port"
    // followed by an "@" is a password that starts with "/".
    bool host_and_port = authority.find('@') == std::string_view::npos && AllDigits(port) &&
                         !(port.empty() && later_at);
    if (!host_and_port && later_at) return last;
  }
  // Otherwise the standard reading: the last "@" before the first "/", "?" or "#".
  return authority.rfind('@');
}

}  // namespace

std::optional<URLSplit> SplitURL(std::string_view url) {
  size_t scheme = SchemeLength(url);
  if (scheme == 0) return std::nullopt;
  URLSplit split;
  split.scheme = url.substr(0, scheme);
  std::string_view rest = url.substr(scheme + 3);
  size_t host_start = 0;
  if (size_t at = UserInfoEnd(rest); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    size_t colon = userinfo.find(':');
    split.user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) split.password = userinfo.substr(colon + 1);
    host_start = at + 1;
  }
  size_t host_end = std::min(rest.find_first_of("/?#", host_start), rest.size());
  split.hostport = rest.substr(host_start, host_end - host_start);
  split.path = rest.substr(host_end);
  return split;
}

Result<Endpoint> ParseEndpoint(const std::string& remoteURL) {
  auto failure = [&remoteURL](const std::string& what) {
    return Fail("parse \"" + RedactURL(remoteURL) + "\": " + what);
  };
  if (HasControl(remoteURL)) return failure("invalid control character in URL");
  Endpoint ep;
  if (auto split = SplitURL(remoteURL)) {
    ep.protocol = Lower(split->scheme);
    if (split->user) ep.user = std::string(*split->user);
    if (split->password) ep.password = std::string(*split->password);
    ep.path = std::string(split->path);
    std::string_view hostport = split->hostport;
    if (hostport.starts_with("[")) {
      size_t close = hostport.find(']');
      if (close == std::string_view::npos) return failure("missing ']' in host");
      ep.host = std::string(hostport.substr(0, close + 1));
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return failure("invalid port after host");
        ep.port = std::string(after.substr(1));
      }
    } else {
      size_t colon = hostport.rfind(':');
      ep.host = std::string(hostport.substr(0, colon));
      if (colon != std::string_view::npos) ep.port = std::string(hostport.substr(colon + 1));
    }
    if (!AllDigits(ep.port)) return failure("invalid port \":" + ep.port + "\" after host");
    if (ep.protocol != "file" && ep.host.empty()) return failure("missing host");
    return ep;
  }
  // scp-like: [user@]host:path, the colon before any slash.
  size_t colon = remoteURL.find(':');
  size_t slash = remoteURL.find('/');
  if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash) &&
      colon + 1 < remoteURL.size()) {
    std::string head = remoteURL.substr(0, colon);
    size_t at = head.rfind('@');
    std::string host = at == std::string::npos ? head : head.substr(at + 1);
    // A one-letter "host" is a drive letter, not a machine.
    if (!host.empty() &&
        !(host.size() == 1 && std::isalpha(static_cast<unsigned char>(host[0])) && at == std::string::npos)) {
      ep.protocol = "ssh";
      ep.scp_like = true;
      if (at != std::string::npos) ep.user = head.substr(0, at);
      ep.host = host;
      ep.path = remoteURL.substr(colon + 1);
      return ep;
    }
  }
  ep.protocol = "file";
  ep.path = remoteURL;
  return ep;
}

}  // namespace pelmar::base
