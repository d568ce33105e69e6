#include "console/draw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pelmar::draw::FormatHeader;
using pelmar::draw::RenderTable;
using Rows = std::vector<std::vector<std::string>>;

struct TableCase {
  const char* name;
  std::vector<std::string> header;
  Rows rows;
  std::string expected;
};

TEST(DrawTable, RendersExactLayout) {
  const std::string long_cell = "aaaa bbbb cccc dddd eeee ffff gggg";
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
  EXPECT_NE(out.find("+----+"), std::string::npos) << out;
  EXPECT_NE(out.find("| a  |"), std::string::npos) << out;
}

}  // namespace
