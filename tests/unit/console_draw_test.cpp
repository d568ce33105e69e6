/*
 * Compares rendered tables with literal text, then checks the parts behind them: header
 * formatting, the rule for right-aligned numbers, and word wrapping. Wrapping picks the line
 * breaks with the lowest total cost, so a plain exhaustive search kept here acts as the yardstick,
 * and thousands of random word lists must split the same way in both. The random generator has a
 * fixed seed, so a failing round can be repeated.
 */
#include "console/draw.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

using pelmar::console::FormatHeader;
using pelmar::console::RenderTable;
using pelmar::console::WrapWords;
using Rows = std::vector<std::vector<std::string>>;

struct TableCase {
  const char* name;
  std::vector<std::string> header;
  Rows rows;
  std::string expected;
};

TEST(DrawTable, RendersExactLayout) {
  // 34 columns in all. Six words take 29, a seventh would exceed 30, so gggg moves to a second
  // line.
  const std::string long_cell = "aaaa bbbb cccc dddd eeee ffff gggg";
  // A word over 30 columns is not cut but widens its column, as the 35 x show. Alignment is
  // decided cell by cell: 12% sits right and v1 left in the same column.
  const TableCase cases[] = {
      {"ascii with numeric column",
       {"target path(org1)", "visibility"},
       {{"group/a", "20"}, {"g/b", "0"}},
       "+-------------------+------------+\n"
       "| TARGET PATH(ORG1) | VISIBILITY |\n"
       "+-------------------+------------+\n"
       "| group/a           |         20 |\n"
       "| g/b               |          0 |\n"
       "+-------------------+------------+\n"},
      {"wide characters count two columns",
       {"源路径", "id"},
       {{"项目一", "12"}, {"ab", "x"}},
       "+--------+----+\n"
       "| 源路径 | ID |\n"
       "+--------+----+\n"
       "| 项目一 | 12 |\n"
       "| ab     | x  |\n"
       "+--------+----+\n"},
      {"header centred, extra gap on the right",
       {"x", "long_name"},
       {{"abcdef", "1"}},
       "+--------+-----------+\n"
       "|   X    | LONG NAME |\n"
       "+--------+-----------+\n"
       "| abcdef |         1 |\n"
       "+--------+-----------+\n"},
      {"long cell wraps at spaces within 30 columns",
       {"name"},
       {{long_cell}},
       "+--------------------------------+\n"
       "|              NAME              |\n"
       "+--------------------------------+\n"
       "| aaaa bbbb cccc dddd eeee ffff  |\n"
       "| gggg                           |\n"
       "+--------------------------------+\n"},
      {"wrapped row pads its other cells",
       {"a", "n"},
       {{"short " + std::string(35, 'x'), "7"}},
       "+-------------------------------------+---+\n"
       "|                  A                  | N |\n"
       "+-------------------------------------+---+\n"
       "| short                               | 7 |\n"
       "| " + std::string(35, 'x') + " |   |\n"
       "+-------------------------------------+---+\n"},
      {"numbers right, other texts left",
       {"v"},
       {{"1,234"}, {"-5.5"}, {"12%"}, {"1.2.3"}, {"v1"}, {"12,34"}},
       "+-------+\n"
       "|   V   |\n"
       "+-------+\n"
       "| 1,234 |\n"
       "|  -5.5 |\n"
       "|   12% |\n"
       "| 1.2.3 |\n"
       "| v1    |\n"
       "| 12,34 |\n"
       "+-------+\n"},
      {"no rows: borders and header only",
       {"a", "b"},
       {},
       "+---+---+\n"
       "| A | B |\n"
       "+---+---+\n"
       "+---+---+\n"},
      {"a short row gets empty cells",
       {"a", "b"},
       {{"x"}},
       "+---+---+\n"
       "| A | B |\n"
       "+---+---+\n"
       "| x |   |\n"
       "+---+---+\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderTable(c.header, c.rows), c.expected) << c.name;
  }
}

TEST(DrawTable, FormatsHeaders) {
  // An underscore becomes a space. A dot does too, except in the cases where a digit comes before
  // it, so 1.5 stays while x.5 turns into X 5. Outer blanks are trimmed, yet a name of underscores
  // alone leaves one space.
  const std::pair<const char*, const char*> cases[] = {
      {"target path(org1)", "TARGET PATH(ORG1)"},
      {"source_path", "SOURCE PATH"},
      {"a.b", "A B"},
      {"1.5", "1.5"},
      {"x.5", "X 5"},
      {"v1.", "V1."},
      {" _name_ ", "NAME"},
      {"用户名", "用户名"},
      {"", ""},
      {"___", " "},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(FormatHeader(input), expected) << input;
  }
}

TEST(DrawTable, SurvivesInvalidUtf8AndEmptyCells) {
  std::string out = RenderTable({"h"}, {{"\xff\xfe"}, {""}, {"a\nb"}});
  // Each of the two invalid bytes counts as one column, and two more dashes cover the blanks
  // around the cell.
  EXPECT_NE(out.find("+----+"), std::string::npos) << out;
  // The line break ends the cell's first line, leaving a alone and padded to two columns.
  EXPECT_NE(out.find("| a  |"), std::string::npos) << out;
}

TEST(DrawTable, RightAlignsNumbersOnly) {
  // Commas must split the whole part into groups of three after a first group of one to three
  // digits. A dot needs digits on both sides. One percent sign may follow, but not together with
  // commas: 12% counts, 1,000% does not.
  const std::pair<const char*, bool> cases[] = {
      {"20", true},       {"-7", true},        {"1,234,567", true}, {"-1,234.50", true}, {"0.5", true},
      {"12%", true},      {"-1.5%", true},     {" 42 ", true},      {"1234567", true},   {"1,00", false},
      {"12,34", false},   {"1234,567", false}, {",123", false},     {"1,000%", false},   {"1.", false},
      {".5", false},      {"-", false},        {"5%%", false},      {"1.2.3", false},    {"1,234,", false},
      {"v1", false},      {"1 2", false},      {"1,2345", false},   {"123,456.7%", false},
  };
  for (const auto& [cell, numeric] : cases) {
    // A header wider than every cell shows on which side the padding goes.
    const std::string out = RenderTable({"hhhhhhhhhhhh"}, {{cell}});
    // The cells are ASCII, so bytes equal columns: 20 gets ten blanks.
    const std::string pad(12 - std::string(cell).size(), ' ');
    const std::string row = "| " + (numeric ? pad + cell : cell + pad) + " |\n";
    EXPECT_NE(out.find(row), std::string::npos) << '"' << cell << "\"\n" << out;
  }
}

// The least-raggedness split as first written: every line start weighs every later line end.
std::vector<std::string> WrapWordsReference(const std::vector<std::string>& words, int limit) {
  const std::size_t n = words.size();
  std::vector<long long> widths(n);
  for (std::size_t i = 0; i < n; ++i) widths[i] = static_cast<long long>(words[i].size());
  auto span = [&](std::size_t i, std::size_t j) {
    long long total = 0;
    for (std::size_t k = i; k <= j; ++k) total += widths[k] + (k > i ? 1 : 0);
    return total;
  };
  // The limit must be at least the widest word. Otherwise the last word would keep LLONG_MAX as
  // its cost, and adding to it would overflow.
  std::vector<long long> cost(n, LLONG_MAX);
  std::vector<std::size_t> next(n, n);
  // Runs from the last word back, so that cost[j] is final before an earlier start uses it.
  for (std::size_t i = n; i-- > 0;) {
    // What fits on one line becomes the last line and costs nothing, however short it is; next[i]
    // stays n.
    if (span(i, n - 1) <= limit) {
      cost[i] = 0;
      continue;
    }
    long long width = widths[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      long long slack = limit - width;
      // With limit 10 and three words of width 4, breaking after one word costs 6 squared, 36, and
      // after two words 1, so two go on the first line.
      long long c = slack * slack + cost[j] + (width > limit ? 100000 : 0);
      // Strictly less, so the earliest break wins a tie; WrapWords must settle ties the same way
      // to match.
      if (c < cost[i]) {
        cost[i] = c;
        next[i] = j;
      }
      // Added only now, because the cost above is for a line that ends before word j.
      width += 1 + widths[j];
    }
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; i = next[i]) {
    std::string line;
    for (std::size_t k = i; k < next[i]; ++k) line += (k > i ? " " : "") + words[k];
    lines.push_back(line);
  }
  return lines;
}

TEST(DrawTable, WrappingMatchesTheExhaustiveSplit) {
  // Random word lists, including empty words and limits wide enough that an overlong line can be
  // the cheapest choice, which is where cutting the search short could go wrong.
  std::mt19937 random(20261215);
  int overlong_chosen = 0;
  for (int round = 0; round < 4000; ++round) {
    const int count = 1 + static_cast<int>(random() % 50);
    // One round in four allows words up to 399 wide, the others up to 19.
    const int widest = static_cast<int>(random() % 4 == 0 ? random() % 400 : random() % 20);
    std::vector<std::string> words;
    int max_word = 0;
    for (int k = 0; k < count; ++k) {
      const int width = random() % 8 == 0 ? 0 : static_cast<int>(random() % (widest + 1));
      words.emplace_back(static_cast<std::size_t>(width), static_cast<char>('a' + k % 26));
      max_word = std::max(max_word, width);
    }
    // Raising the limit to the widest word meets the condition that the reference needs.
    const int limit = std::max(max_word, static_cast<int>(random() % 3 == 0 ? 30 : random() % 400));
    const auto expected = WrapWordsReference(words, limit);
    // The last line is left out, as the reference ends only with a line that fits.
    for (std::size_t k = 0; k + 1 < expected.size(); ++k) {
      if (static_cast<int>(expected[k].size()) > limit) ++overlong_chosen;
    }
    ASSERT_EQ(WrapWords(words, limit), expected) << "round " << round << ", limit " << limit;
  }
  // Shows that the random input reached the overlong case. With limit 399, a line of width 1 costs
  // 398 squared, 158404, more than the 100000 added for an overlong line.
  EXPECT_GT(overlong_chosen, 0);
}

}  // namespace
