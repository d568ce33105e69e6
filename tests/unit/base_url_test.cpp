// The address splitter shared by the git transfer and the masking of printed addresses: every
// password is found (and so hidden) whatever it holds, and the host the transfer connects to is
// the one after it.

#include "base/url.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace {

using pelmar::base::ParseEndpoint;
using pelmar::base::RedactURL;

struct PasswordCase {
  const char* name;
  std::string password;  // as written in the address
};

// Passwords as users type them into a clone URL, escaped or not.
const PasswordCase kPasswords[] = {
    {"plain", "s3cret"},
    {"hash", "pa#ss"},
    {"question mark", "pa?ss"},
    {"slash", "pa/ss"},
    {"at", "pa@ss"},
    {"percent", "pa%ss"},
    {"space", "pa ss"},
    {"all of them", "a#b?c/d@e%f g"},
    {"leading slash", "/pass"},
    {"ends in at", "pass@"},
    {"slash then at", "a/b@c"},
    {"colon", "pa:ss"},
    {"percent-encoded", "p%23a%3Fs%2Fs%40w%25d%20"},
    {"digits before a slash", "12ab/34"},
    {"empty", ""},
};

TEST(URLSplit, EveryPasswordIsFoundAndTheHostAfterIt) {
  const std::pair<std::string, std::string> addresses[] = {
      {"https://", "git.example.com/grp/repo.git"},
      {"http://", "127.0.0.1:8080/git/grp/repo.git"},
      {"https://", "[::1]:8443/repo.git"},
      {"https://", "host"},
  };
  for (const auto& c : kPasswords) {
    for (const auto& [scheme, rest] : addresses) {
      const std::string url = scheme + "alice:" + c.password + "@" + rest;
      SCOPED_TRACE(std::string(c.name) + ": " + url);
      auto split = pelmar::base::SplitURL(url);
      ASSERT_TRUE(split);
      ASSERT_TRUE(split->password);
      EXPECT_EQ(*split->user, "alice");
      EXPECT_EQ(*split->password, c.password);
      EXPECT_EQ(std::string(split->hostport) + std::string(split->path), rest);

      const std::string shown = RedactURL(url);
      EXPECT_EQ(shown, scheme + "alice:xxxxx@" + rest);
      if (c.password.size() >= 3) {
        EXPECT_EQ(shown.find(c.password), std::string::npos);
      }

      auto ep = ParseEndpoint(url);
      ASSERT_TRUE(ep) << ep.error().text();
      EXPECT_EQ(ep->user, "alice");
      EXPECT_EQ(ep->password, c.password);
      EXPECT_EQ(ep->host + (ep->port.empty() ? "" : ":" + ep->port) + ep->path, rest);
    }
  }
}

TEST(URLSplit, ReadsTheParts) {
  struct Case {
    std::string url;
    std::optional<std::string> user, password;
    std::string hostport, path;
  } cases[] = {
      {"https://host/a.git", std::nullopt, std::nullopt, "host", "/a.git"},
      {"https://host:8443/a.git", std::nullopt, std::nullopt, "host:8443", "/a.git"},
      {"https://host:8443", std::nullopt, std::nullopt, "host:8443", ""},
      {"https://host:/a", std::nullopt, std::nullopt, "host:", "/a"},
      // An "@" in the path of an address without a password is path.
      {"https://host/p@th/a:b.git", std::nullopt, std::nullopt, "host", "/p@th/a:b.git"},
      {"https://host:8443/p@th.git", std::nullopt, std::nullopt, "host:8443", "/p@th.git"},
      {"https://[::1]:8443/p@th.git", std::nullopt, std::nullopt, "[::1]:8443", "/p@th.git"},
      {"https://user@host/a.git", "user", std::nullopt, "host", "/a.git"},
      {"ssh://git@host:2222/a.git", "git", std::nullopt, "host:2222", "/a.git"},
      {"https://:tok@host/a", "", "tok", "host", "/a"},
      {"https://u:@host", "u", "", "host", ""},
      {"HTTPS://u:p@h?x=1#f", "u", "p", "h", "?x=1#f"},
      {"https://host?q", std::nullopt, std::nullopt, "host", "?q"},
      {"file:///srv/repo.git", std::nullopt, std::nullopt, "", "/srv/repo.git"},
  };
  for (const auto& c : cases) {
    auto split = pelmar::base::SplitURL(c.url);
    ASSERT_TRUE(split) << c.url;
    EXPECT_EQ(split->user ? std::optional<std::string>(*split->user) : std::nullopt, c.user) << c.url;
    EXPECT_EQ(split->password ? std::optional<std::string>(*split->password) : std::nullopt, c.password) << c.url;
    EXPECT_EQ(split->hostport, c.hostport) << c.url;
    EXPECT_EQ(split->path, c.path) << c.url;
  }
  for (const char* other : {"git@host:grp/a.git", "/home/me/repo", "relative/x", "", "1http://h/x", "http:/h/x"}) {
    EXPECT_FALSE(pelmar::base::SplitURL(other)) << other;
  }
}

TEST(URLSplit, MaskingLeavesAddressesWithoutPasswordAlone) {
  for (const char* url : {"https://user@host/a.git", "https://host:8443/a.git", "https://host/p@th/a:b.git",
                          "ssh://git@host:2222/a.git", "git@host:grp/a.git", "/home/me/repo", ""}) {
    EXPECT_EQ(RedactURL(url), url);
  }
}

// An address that cannot be used still has its password hidden in the error text.
TEST(URLSplit, ParseErrorsNeverShowThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:pa/ss@host:x/r.git", "parse \"http://u:xxxxx@host:x/r.git\": invalid port \":x\" after host"},
      {"https://u:pa#ss@/r.git", "parse \"https://u:xxxxx@/r.git\": missing host"},
      {"https://u:pa?ss@[::1/r.git", "parse \"https://u:xxxxx@[::1/r.git\": missing ']' in host"},
      {"https://u:pa@ss@[::1]x/r.git", "parse \"https://u:xxxxx@[::1]x/r.git\": invalid port after host"},
  };
  for (const auto& [url, error] : cases) {
    auto ep = ParseEndpoint(url);
    ASSERT_FALSE(ep) << url;
    EXPECT_EQ(ep.error().text(), error);
  }
  auto control = ParseEndpoint("https://u:pa ss\n@host/r.git");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().text().find("pa ss"), std::string::npos) << control.error().text();
}

}  // namespace
