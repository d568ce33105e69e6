#pragma once
// One reading of remote addresses, shared by the git transfer (which hands git the address without
// its user information) and by the masking of printed addresses, so that both always agree on where
// a password starts and ends.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::base {

// Where the pieces of a "scheme://" address lie; every view points into the text that was split.
struct URLSplit {
  std::string_view scheme;                   // as written, without "://"
  std::optional<std::string_view> user;      // set when the address holds user information
  std::optional<std::string_view> password;  // set when that user information holds a ":" (may be empty)
  std::string_view hostport;                 // host and optional ":port", IPv6 literals in brackets
  std::string_view path;                     // everything after hostport: path, query, fragment
};

// Splits "scheme://[user[:password]@]host[:port][path]"; nullopt when the text has no "scheme://".
// A password is taken as written, whatever it holds ("/", "?", "#", "@", "%", blanks): when the
// address starts with "name:" and that is not a host with a numeric port, the user information
// runs to the last "@". A path holding an "@" must then spell it "%40".
std::optional<URLSplit> SplitURL(std::string_view url);

// A remote address taken apart. `protocol` is the lower-cased scheme, "ssh" for the scp-like
// form user@host:path, "file" for a plain path. User and password are kept as written (not decoded).
struct Endpoint {
  std::string protocol;
  std::string user;
  std::string password;
  std::string host;  // IPv6 literals keep their brackets
  std::string port;  // empty when the address names none
  std::string path;  // for "scheme://" addresses everything after host and port
  bool scp_like = false;
};

// Parses an address; fails on malformed ones (control characters, empty host, bad port).
// Error texts show the address with its password masked.
Result<Endpoint> ParseEndpoint(const std::string& remoteURL);

}  // namespace pelmar::base
