#pragma once
// A URL reader with the usual web rules for what counts as a host: the GitLab client uses it for
// its base address, the task generator to tell which code host an endpoint points at.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::gitlab {

struct ParsedURL {
  std::string scheme;    // lower-cased; empty when the text has none
  std::string userinfo;  // raw "user[:password]", empty when absent
  std::string host;      // host and optional ":port", as written; empty without "//authority"
  std::string path;      // decoded path
  std::string raw_path;  // path as written
  std::string raw_query;
  bool opaque = false;   // "scheme:rest" without "//"
};

// Parses like a browser-independent URL library: a text without a scheme has no host; a scheme
// must start with a letter. Failures read `parse "<text>": <reason>`.
Result<ParsedURL> ParseURL(std::string_view text);

// Percent-encodes text as one path segment ("/" becomes "%2F"), then writes every "." as "%2E".
std::string EscapePathID(std::string_view text);

// Encodes a query value ("+" for space, upper-case hex).
std::string QueryEscape(std::string_view text);

// Decodes %XX escapes; malformed escapes are kept as written.
std::string PathUnescape(std::string_view text);

// The target of the entry with rel="next" in an HTTP Link header ("<url>; rel=\"next\", ..."),
// or nullopt when there is none.
std::optional<std::string> NextLink(std::string_view header);

// A raw query string as decoded key/value pairs ("+" is a space); the last of repeated keys wins.
std::map<std::string, std::string> ParseQuery(std::string_view raw_query);

}  // namespace pelmar::gitlab
