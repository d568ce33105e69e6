/*
 * Pins down how a migration is split into shards: which "k/n" texts parse, and which rows each
 * shard takes. Shard numbers start at 1 and row numbers at 0, so both the parser and the
 * arithmetic that joins the two countings are covered.
 */
#include "migration/shard.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pelmar::migration {
namespace {

TEST(ParseShard, AcceptsKOfN) {
  struct Case {
    std::string text;
    size_t index, count;
  };
  // "07/10" shows that a leading zero is read as decimal 7, neither refused nor taken as octal.
  for (const auto& c : std::vector<Case>{{"1/1", 1, 1}, {"1/3", 1, 3}, {"3/3", 3, 3}, {"07/10", 7, 10}}) {
    auto shard = ParseShard(c.text);
    ASSERT_TRUE(shard) << c.text << ": " << shard.error().text();
    EXPECT_EQ(shard->index, c.index) << c.text;
    EXPECT_EQ(shard->count, c.count) << c.text;
  }
}

TEST(ParseShard, RefusesEverythingElse) {
  // The last text is too large for a 64-bit count and must be refused, not wrapped.
  for (const std::string text : {"", "1", "/", "0/3", "4/3", "1/0", "-1/3", "+1/3", "1/-3", " 1/3", "1/3 ", "1 /3",
                                 "1/3/5", "a/b", "1.0/3", "1/99999999999999999999"}) {
    auto shard = ParseShard(text);
    ASSERT_FALSE(shard) << "\"" << text << "\"";
    EXPECT_NE(shard.error().text().find("--shard"), std::string::npos);
  }
}

// N shards together take every row exactly once, whatever the list's length.
TEST(Shard, EveryRowExactlyOnce) {
  for (size_t n = 1; n <= 5; ++n) {
    for (size_t rows = 0; rows <= 12; ++rows) {
      // A multiset, so that a row taken by two shards is counted twice.
      std::multiset<size_t> taken;
      for (size_t k = 1; k <= n; ++k) {
        Shard shard{k, n};
        for (size_t row = 0; row < rows; ++row) {
          if (shard.Selects(row)) taken.insert(row);
        }
      }
      ASSERT_EQ(taken.size(), rows) << n << " shards, " << rows << " rows";
      for (size_t row = 0; row < rows; ++row) EXPECT_EQ(taken.count(row), 1u);
    }
  }
}

TEST(Shard, SecondOfThreeTakesRowsOneFourSeven) {
  Shard shard{2, 3};
  std::vector<size_t> taken;
  for (size_t row = 0; row < 9; ++row) {
    if (shard.Selects(row)) taken.push_back(row);
  }
  // 1, 4 and 7 leave remainder 1 when divided by 3, one less than the shard number.
  EXPECT_EQ(taken, (std::vector<size_t>{1, 4, 7}));
}

}  // namespace
}  // namespace pelmar::migration
