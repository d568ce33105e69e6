/*
 * Holds the GitLab URL helpers to literal results: splitting a URL into scheme, host and path,
 * wording parse errors, escaping text for a path segment or a query, picking the next page out of
 * a Link header, and decoding a query into a map. Most checks are rows of a table that a loop
 * feeds to one function, so a new case is usually a new row. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "gitlab/url.h"

namespace {

using pelmar::gitlab::EscapePathID;
using pelmar::gitlab::NextLink;
using pelmar::gitlab::ParseQuery;
using pelmar::gitlab::ParseURL;
using pelmar::gitlab::QueryEscape;

TEST(GitlabURL, HostPartKeepsPortAndCaseAndIsEmptyWithoutScheme) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
  };
  // The scheme comes back in lower case while the host keeps its spelling, and "user:pw@" is left
  // out of the host. The path is percent-decoded: "/a%2Fb" reads as "/a/b", so an escaped slash
  // can no longer be told from a separator.
  const Case cases[] = {
      {"https://gitlab.com", "https", "gitlab.com", ""},
      {"https://gitlab.com/", "https", "gitlab.com", "/"},
      {"HTTPS://GitLab.com:8443/api/v4", "https", "GitLab.com:8443", "/api/v4"},
      {"http://user:pw@10.0.0.1:80/x?y=1#frag", "http", "10.0.0.1:80", "/x"},
      {"http://[::1]:8080/a%2Fb", "http", "[::1]:8080", "/a/b"},
      {"gitlab.com", "", "", "gitlab.com"},
      {"gitlab.com/group", "", "", "gitlab.com/group"},
      {"//gitlab.com/x", "", "gitlab.com", "/x"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.text);
    // ASSERT leaves the whole test at the first text that fails to parse, because the dereferences
    // below need a value.
    ASSERT_TRUE(url) << c.text << ": " << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
  }
  // "host:port" without "//" reads as scheme "host" and an opaque rest: still no host.
  auto opaque = ParseURL("gitlab.com:8080");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->opaque);
  EXPECT_EQ(opaque->host, "");
}

TEST(GitlabURL, UnparsableTextsNameTheReason) {
  // A null second member marks a text that must parse. Messages quote the input escaped, so a real
  // newline is expected back as a backslash and an n.
  const std::pair<const char*, const char*> cases[] = {
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"://gitlab.com", "parse \"://gitlab.com\": missing protocol scheme"},
      {"http://gitlab.com/%zz", "parse \"http://gitlab.com/%zz\": invalid URL escape \"%zz\""},
      {"http://gitlab.com/\n", "parse \"http://gitlab.com/\\n\": net/url: invalid control character in URL"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"a:b/c:d", nullptr},  // a scheme with an opaque rest is fine
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const auto& [text, expected] : cases) {
    auto url = ParseURL(text);
    if (expected == nullptr) {
      EXPECT_TRUE(url) << text;
      continue;
    }
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error().text(), expected);
  }
}

TEST(GitlabURL, PathIDIsOneSegmentWithDotsEscaped) {
  // Escapes work on bytes: "ü" is two bytes in UTF-8 and gives two escapes.
  const std::pair<const char*, const char*> cases[] = {
      {"acme/backend/payments.api", "acme%2Fbackend%2Fpayments%2Eapi"},
      {"42", "42"},
      {"a b/c?d#e;f,g", "a%20b%2Fc%3Fd%23e%3Bf%2Cg"},
      {"we:ird@x+y=z&$", "we:ird@x+y=z&$"},
      {"ü", "%C3%BC"},
      {"..", "%2E%2E"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapePathID(in), out) << in;
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

TEST(GitlabURL, NextLinkIsFoundAmongTheOthers) {
  struct Case {
    const char* header;
    std::optional<std::string> next;
  };
  // A comma inside <> or a semicolon inside quotes splits nothing. The rel value is a list of
  // whole words, so "prev next" counts and "nextish" does not.
  const Case cases[] = {
      {R"(<https://h/api/v4/projects?id_after=42&per_page=100>; rel="next")",
       "https://h/api/v4/projects?id_after=42&per_page=100"},
      {R"(<https://h/x?page=1>; rel="prev", <https://h/x?page=3>; rel="next", <https://h/x?page=1>; rel="first")",
       "https://h/x?page=3"},
      {R"(<https://h/x?page=1>; rel="first",<https://h/x?page=2>;rel=next)", "https://h/x?page=2"},
      {R"(<https://h/x?a=1,b>; title="x; y"; REL="prev next")", "https://h/x?a=1,b"},
      {R"(<https://h/x?page=1>; rel="first", <https://h/x?page=9>; rel="last")", std::nullopt},
      {R"(<https://h/x?page=2>; rel="nextish")", std::nullopt},
      {"", std::nullopt},
      {"<unterminated; rel=\"next\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NextLink(c.header), c.next) << c.header;
}

TEST(GitlabURL, QueryIsDecodedIntoPairs) {
  using Pairs = std::map<std::string, std::string>;
  EXPECT_EQ(ParseQuery("cursor=eyJpZCI6IjQyIn0%3D&order_by=id&sort=desc"),
            (Pairs{{"cursor", "eyJpZCI6IjQyIn0="}, {"order_by", "id"}, {"sort", "desc"}}));
  // A repeated name keeps its last value, and a name without "=" maps to an empty one.
  EXPECT_EQ(ParseQuery("a=1+2%2B3&flag&b=&a=last"), (Pairs{{"a", "last"}, {"flag", ""}, {"b", ""}}));
  // Splitting comes before decoding, so the escaped "=" and "&" stay in the value; the empty
  // pieces after "&&" add no entry.
  EXPECT_EQ(ParseQuery("q=x%3Dy%26z&&"), (Pairs{{"q", "x=y&z"}}));
  EXPECT_EQ(ParseQuery(""), Pairs{});
}

}  // namespace
