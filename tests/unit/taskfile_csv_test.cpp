#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "server.h"
#include "taskfile/csv.h"

namespace {

namespace csv = pelmar::csv;
using csv::Rows;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

struct ReadCase {
  const char* name;
  std::string in;
  Rows rows;
};

TEST(CsvParse, ReadsTheDialect) {
  const std::string bom = "\xEF\xBB\xBF";
  const ReadCase cases[] = {
      {"empty file", "", {}},
      {"only blank lines", "\n\n\r\n", {}},
      {"lf", "a,b,10\nc,d,20\n", {{"a", "b", "10"}, {"c", "d", "20"}}},
      {"crlf", "a,b,10\r\nc,d,20\r\n", {{"a", "b", "10"}, {"c", "d", "20"}}},
      {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"final cr dropped", "a,b\r", {{"a", "b"}}},
      {"cr inside a line is data", "a\rb,c\n", {{"a\rb", "c"}}},
      {"blank lines between rows", "a,b\n\n\nc,d\n\r\n", {{"a", "b"}, {"c", "d"}}},
      {"no trimming", " a , b \n", {{" a ", " b "}}},
      {"hash is data", "#x,y\n", {{"#x", "y"}}},
      {"empty cells", "a,,c\n,,\n", {{"a", "", "c"}, {"", "", ""}}},
      {"quoted comma and quote", "\"a,b\",\"say \"\"hi\"\"\"\n", {{"a,b", "say \"hi\""}}},
      {"quoted line break kept", "\"one\ntwo\",x\ny,z\n", {{"one\ntwo", "x"}, {"y", "z"}}},
      {"quoted crlf read as lf", "\"one\r\ntwo\",x\r\n", {{"one\ntwo", "x"}}},
      {"quoted empty", "\"\",b\n", {{"", "b"}}},
      {"byte-order mark ignored", bom + "a,b\n", {{"a", "b"}}},
      {"byte-order mark before crlf rows", bom + "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"byte-order mark before a quoted cell", bom + "\"a,b\",c\n", {{"a,b", "c"}}},
      {"byte-order mark alone", bom, {}},
      {"byte-order mark before a blank line", bom + "\na,b\n", {{"a", "b"}}},
      {"only a leading mark is dropped", "a,b\n" + bom + "c,d\n", {{"a", "b"}, {bom + "c", "d"}}},
      {"header row is data", "source,target\nx,y\n", {{"source", "target"}, {"x", "y"}}},
      {"four cells", "a,b,c,d\n", {{"a", "b", "c", "d"}}},
      {"utf8", "组/仓库,组/仓库,10\n", {{"组/仓库", "组/仓库", "10"}}},
  };
  for (const auto& c : cases) {
    auto rows = csv::Parse(c.in);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().text();
    EXPECT_EQ(*rows, c.rows) << c.name;
  }
}

struct ErrorCase {
  const char* name;
  std::string in;
  std::string error;
};

TEST(CsvParse, RejectsWithLineAndColumn) {
  const ErrorCase cases[] = {
      {"width mismatch names its line", "a,b,c\nd,e,f\n\ng,h\n", "record on line 4: wrong number of fields"},
      {"wider row", "a,b\nc,d,e\n", "record on line 2: wrong number of fields"},
      {"line of spaces", "a,b\n   \n", "record on line 2: wrong number of fields"},
      {"width counted after a multi-line cell", "\"x\ny\",b\nc\n", "record on line 3: wrong number of fields"},
      {"stray quote", "a,b\nab\"c,d\n", "parse error on line 2, column 3: bare \" in non-quoted field"},
      {"quote after leading space", "a, \"b\"\n", "parse error on line 1, column 4: bare \" in non-quoted field"},
      {"text after closing quote", "\"ab\"c,d\n", "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"unterminated at eof", "a,\"bc\n", "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"columns counted after a byte-order mark", "\xEF\xBB\xBF" "ab\"c,d\n",
       "parse error on line 1, column 3: bare \" in non-quoted field"},
      {"unterminated over lines", "a,b\n\"x\ny\nz",
       "record on line 2; parse error on line 4, column 2: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    auto rows = csv::Parse(c.in);
    ASSERT_FALSE(rows) << c.name;
    EXPECT_EQ(rows.error().text(), c.error) << c.name;
  }
}

struct WriteCase {
  const char* name;
  Rows rows;
  std::string out;
};

TEST(CsvFormat, QuotesOnlyWhereNeeded) {
  const WriteCase cases[] = {
      {"empty list", {}, ""},
      {"plain", {{"a/b", "a/b", "10"}}, "a/b,a/b,10\n"},
      {"empty cell between others", {{"a", "", "c"}}, "a,,c\n"},
      {"comma", {{"a,b"}}, "\"a,b\"\n"},
      {"quote doubled", {{"say \"hi\""}}, "\"say \"\"hi\"\"\"\n"},
      {"line feed", {{"a\nb"}}, "\"a\nb\"\n"},
      {"carriage return", {{"a\rb"}}, "\"a\rb\"\n"},
      {"leading space", {{" a"}}, "\" a\"\n"},
      {"leading tab", {{"\ta"}}, "\"\ta\"\n"},
      {"leading no-break space", {{"\u00A0a"}}, "\"\u00A0a\"\n"},
      {"leading ideographic space", {{"\u3000a"}}, "\"\u3000a\"\n"},
      {"trailing space not quoted", {{"a "}}, "a \n"},
      {"backslash dot", {{"\\.", "\\.x"}}, "\"\\.\",\\.x\n"},
      {"hash not quoted", {{"#x"}}, "#x\n"},
      {"cjk not quoted", {{"仓库", "vostra-uuid"}}, "仓库,vostra-uuid\n"},
      // Unquoted, a first cell's leading mark would be dropped as the file's own on reading.
      {"leading byte-order mark", {{"\xEF\xBB\xBF" "a", "b"}}, "\"\xEF\xBB\xBF" "a\",b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv::Format(c.rows), c.out) << c.name;
    // Whatever is written reads back to the same rows (the empty list aside, which is no rows).
    auto back = csv::Parse(c.out);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.rows) << c.name;
  }
}

TEST(CsvClient, InputReplacesTheFileAndOutPutReadsIt) {
  pelmar::testing::TempDir dir;
  const std::string path = dir.path() + "/projects.csv";
  WriteFile(path, "old,content,that is longer than the new one\nmore,rows,here\n");
  auto client = csv::NewCSVClient(path);
  EXPECT_EQ(client.FilePath, path);
  Rows rows = {{"g/a", "g/a", "10"}, {"g/b", "x, y", ""}};
  ASSERT_FALSE(client.Input(rows));
  EXPECT_EQ(ReadFile(path), "g/a,g/a,10\ng/b,\"x, y\",\n");
  auto back = client.OutPut();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, rows);

  // An empty list leaves an existing file empty.
  ASSERT_FALSE(client.Input({}));
  EXPECT_EQ(ReadFile(path), "");
  back = client.OutPut();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(CsvClient, InputCreatesWithPermissionsBeforeUmask) {
  pelmar::testing::TempDir dir;
  const std::string path = dir.path() + "/users.csv";
  mode_t old = ::umask(022);
  auto err = csv::NewCSVClient(path).Input({{"alice", "vostra-uuid"}});
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(CsvClient, InputLargeFileIsComplete) {
  pelmar::testing::TempDir dir;
  const std::string path = dir.path() + "/big.csv";
  Rows rows;
  for (int i = 0; i < 20000; ++i) rows.push_back({"group/sub/project-" + std::to_string(i), "t/p" + std::to_string(i), "10"});
  ASSERT_FALSE(csv::NewCSVClient(path).Input(rows));
  auto back = csv::NewCSVClient(path).OutPut();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rows);
}

TEST(CsvClient, InputToUnwritablePlace) {
  pelmar::testing::TempDir dir;
  const std::string path = dir.path() + "/missing-dir/projects.csv";
  auto err = csv::NewCSVClient(path).Input({{"a", "b"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "open file failed open " + path + ": no such file or directory");
}

TEST(CsvClient, InputReportsAFullDevice) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto err = csv::NewCSVClient("/dev/full").Input({{"a", "b"}, {"c", "d"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "write [c d] to [/dev/full] error write /dev/full: no space left on device");
}

TEST(CsvClient, OutPutOfMissingFile) {
  pelmar::testing::TempDir dir;
  const std::string path = dir.path() + "/nope.csv";
  auto rows = csv::NewCSVClient(path).OutPut();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "open " + path + ": no such file or directory");
}

// The reader no longer ends the process: the parse error comes back with its line, and the
// caller decides (the run ends with it, app prints the time-stamped line).
TEST(CsvClient, OutPutParseErrorComesBackWithItsLine) {
  pelmar::testing::TempDir dir;
  const std::string path = dir.path() + "/users.csv";
  WriteFile(path, "alice,u1\nbob,u2,extra\n");
  auto rows = csv::NewCSVClient(path).OutPut();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "record on line 2: wrong number of fields");
  EXPECT_EQ(rows.error().line, 2);
}

TEST(CsvClient, OutPutReadErrorComesBack) {
  pelmar::testing::TempDir dir;  // a directory opens, and its first read fails
  auto rows = csv::NewCSVClient(dir.path()).OutPut();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "read " + dir.path() + ": is a directory");
}

}  // namespace
