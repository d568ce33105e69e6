#include <gtest/gtest.h>

#include "base/path.h"

namespace {

struct JoinCase {
  const char* base;
  const char* relative;
  const char* expected;  // nullptr: refused
};

TEST(JoinInside, KeepsPathsBelowTheirBase) {
  const JoinCase cases[] = {
      {"/w", "grp/repo", "/w/grp/repo"},
      {"/w/", "grp//sub/./repo/", "/w/grp/sub/repo"},
      {"/w", "grp/x/../repo", "/w/grp/repo"},
      {"", "grp/repo", "grp/repo"},
      {"./work", "a", "work/a"},
      {"/w", "../../home/me", nullptr},
      {"/w", "grp/../../x", nullptr},
      {"/w", "/etc", nullptr},
      {"/w", ".", nullptr},
      {"/w", "", nullptr},
      {"/w", "a/..", nullptr},
      {"", "..", nullptr},
  };
  for (const auto& c : cases) {
    auto joined = pelmar::base::JoinInside(c.base, c.relative);
    if (c.expected == nullptr) {
      EXPECT_FALSE(joined.has_value()) << c.base << " + " << c.relative << " -> " << joined.value_or("").string();
    } else {
      ASSERT_TRUE(joined.has_value()) << c.base << " + " << c.relative << ": " << joined.error().text();
      EXPECT_EQ(joined->string(), c.expected);
    }
  }
}

}  // namespace
