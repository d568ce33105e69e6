#include <gtest/gtest.h>

#include "migration/jobs/jobs.h"

namespace pelmar::testing {
namespace {

using migration::jobs::RedactURL;

TEST(JobHelpers, RedactURLHidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:secret@host/a.git", "https://u:xxxxx@host/a.git"},
      {"http://u:p%40ss@127.0.0.1:8080/a.git", "http://u:xxxxx@127.0.0.1:8080/a.git"},
      {"https://u:p@ss@host/a.git", "https://u:xxxxx@host/a.git"},  // unescaped "@" inside the password
      {"https://u:@host", "https://u:xxxxx@host"},
      {"https://u:pw@host", "https://u:xxxxx@host"},
      {"https://user@host/a.git", "https://user@host/a.git"},
      {"https://host:8443/a.git", "https://host:8443/a.git"},
      {"https://host/p@th/a:b.git", "https://host/p@th/a:b.git"},
      {"ssh://git@host:2222/a.git", "ssh://git@host:2222/a.git"},
      {"git@host:grp/a.git", "git@host:grp/a.git"},
      {"/home/me/repo", "/home/me/repo"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RedactURL(in), out) << in;
}

TEST(JobHelpers, ParseInt32AcceptsOnlyPlainDecimal) {
  const std::pair<std::string, int32_t> good[] = {
      {"0", 0}, {"+0", 0}, {"-0", 0}, {"10", 10}, {"-5", -5}, {"+7", 7}, {"007", 7},
      {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
  };
  for (const auto& [text, value] : good) {
    auto got = migration::jobs::ParseInt32(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, value) << text;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid syntax"},      {"+", "invalid syntax"},   {"-", "invalid syntax"},
      {"+-1", "invalid syntax"},   {"--1", "invalid syntax"}, {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},    {"1.0", "invalid syntax"}, {"1e3", "invalid syntax"},
      {"0x1", "invalid syntax"},   {"private", "invalid syntax"},
      {"2147483648", "value out of range"}, {"-2147483649", "value out of range"},
  };
  for (const auto& [text, reason] : bad) {
    auto got = migration::jobs::ParseInt32(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), "parsing \"" + text + "\": " + reason);
  }
}

}  // namespace
}  // namespace pelmar::testing
