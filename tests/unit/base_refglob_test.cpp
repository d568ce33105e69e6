#include <gtest/gtest.h>

#include "base/refglob.h"

namespace {

using pelmar::base::RefGlobMatch;
using pelmar::base::RefPatterns;

TEST(RefGlob, OneStarStaysInItsSegmentTwoCrossThem) {
  struct Case {
    const char* pattern;
    const char* ref;
    bool matches;
  } cases[] = {
      {"refs/heads/archive/**", "refs/heads/archive/a", true},
      {"refs/heads/archive/**", "refs/heads/archive/a/b/c", true},
      {"refs/heads/archive/**", "refs/heads/archive", false},
      {"refs/heads/archive/*", "refs/heads/archive/a", true},
      {"refs/heads/archive/*", "refs/heads/archive/a/b", false},
      {"refs/tags/nightly-*", "refs/tags/nightly-2026", true},
      {"refs/tags/nightly-*", "refs/tags/nightly-2026/x", false},
      {"refs/tags/nightly-*", "refs/tags/v1", false},
      {"refs/heads/*/x", "refs/heads/a/x", true},
      {"refs/heads/*/x", "refs/heads/a/b/x", false},
      {"refs/**/x", "refs/heads/a/b/x", true},
      {"refs/heads/**/x-*", "refs/heads/a/b/x-1", true},
      {"refs/heads/**/x-*", "refs/heads/a/b/x-1/2", false},
      {"refs/heads/a*b*c", "refs/heads/aXbYc", true},
      {"refs/heads/a*b*c", "refs/heads/aXbY/c", false},
      {"refs/heads/main", "refs/heads/main", true},
      {"refs/heads/main", "refs/heads/main2", false},
      {"refs/heads/main", "refs/heads/mai", false},
      // Dots and brackets are plain characters, never a regular expression or a class.
      {"refs/tags/v1.0", "refs/tags/v1x0", false},
      {"refs/tags/[ab]", "refs/tags/a", false},
      {"refs/tags/[ab]", "refs/tags/[ab]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(RefGlobMatch(c.pattern, c.ref), c.matches) << c.pattern << " ~ " << c.ref;
}

TEST(RefGlob, ManyStarsOnALongNameStayCheap) {
  // A walk that tried every split would take ages here; the matcher's one back-track point per
  // kind of star keeps it linear-ish.
  const std::string name = "refs/heads/" + std::string(4000, 'a') + "/b";
  std::string pattern = "refs/heads/";
  for (int i = 0; i < 50; ++i) pattern += "**a";
  pattern += "/c";
  EXPECT_FALSE(RefGlobMatch(pattern, name));
}

TEST(RefGlob, PatternsAreCheckedWhenRead) {
  EXPECT_TRUE(RefPatterns::Parse({}).value().empty());
  auto good = RefPatterns::Parse({"refs/heads/archive/**", "refs/tags/nightly-*"});
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->Matches("refs/heads/archive/2020/x"));
  EXPECT_TRUE(good->Matches("refs/tags/nightly-1"));
  EXPECT_FALSE(good->Matches("refs/heads/main"));
  for (const char* bad : {"heads/archive/*", "", "refs/heads/a b", "refs/heads/***"}) {
    EXPECT_FALSE(RefPatterns::Parse({bad})) << bad;
  }
  EXPECT_EQ(RefPatterns::Parse({"heads/x"}).error().text(), "ref pattern \"heads/x\" must start with refs/");
}

}  // namespace
