#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "console/draw.h"
#include "server.h"
#include "taskfile/list.h"

namespace {

namespace list = pelmar::list;
using pelmar::testing::TempDir;

const std::string kInfo = "\x1b[36m【提示】\x1b[0m ";
const std::string kFail = "\x1b[31m【失败】\x1b[0m ";

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string ListProjects(const std::string& org, const std::string& path) {
  ::testing::internal::CaptureStdout();
  list::Projects(org, path);
  return ::testing::internal::GetCapturedStdout();
}

std::string ListUsers(const std::string& path) {
  ::testing::internal::CaptureStdout();
  list::Users(path);
  return ::testing::internal::GetCapturedStdout();
}

const std::vector<std::string> kProjectHeader = {"源仓库路径", "目标仓库路径 (org-1) "};
const std::vector<std::string> kUserHeader = {"源平台用户", "目标平台用户"};

struct ListCase {
  const char* name;
  std::string content;
  std::vector<std::vector<std::string>> rows;  // what the table shows
};

TEST(ListProjects, ShowsEveryRowThenTheAbsolutePath) {
  TempDir dir;
  const ListCase cases[] = {
      {"empty file", "", {}},
      {"three cells", "g/a,g/a,10\ng/b,g/b,\n", {{"g/a", "g/a", "10"}, {"g/b", "g/b", ""}}},
      {"two cells crlf", "https://h/n/demo.git,n/demo\r\n", {{"https://h/n/demo.git", "n/demo"}}},
      {"header row is data", "source,target\n", {{"source", "target"}}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/projects.csv";
    WriteFile(path, c.content);
    EXPECT_EQ(ListProjects("org-1", path), pelmar::console::RenderTable(kProjectHeader, c.rows) + kInfo +
                                               "Projects 文件读取自: " + path + " \n\n")
        << c.name;
  }
}

TEST(ListProjects, ThreeColumnTableHasAnEmptyThirdHeader) {
  TempDir dir;
  const std::string path = dir.path() + "/p.csv";
  WriteFile(path, "g/a,g/a,10\n");
  std::string out = ListProjects("org-1", path);
  EXPECT_EQ(out, pelmar::console::RenderTable({"源仓库路径", "目标仓库路径 (org-1) ", ""}, {{"g/a", "g/a", "10"}}) + kInfo +
                     "Projects 文件读取自: " + path + " \n\n");
}

TEST(ListProjects, FailuresShowOnlyTheirMessage) {
  TempDir dir;
  const std::string wide = dir.path() + "/wide.csv";
  WriteFile(wide, "a,b,10\nc,d,20,x\n");
  EXPECT_EQ(ListProjects("o", wide),
            kFail + "无法读取仓库列表文件 [" + wide + "] ，失败原因 : record on line 2: wrong number of fields\n");
  const std::string quote = dir.path() + "/quote.csv";
  WriteFile(quote, "a,b\"c\n");
  EXPECT_EQ(ListProjects("o", quote), kFail + "无法读取仓库列表文件 [" + quote +
                                          "] ，失败原因 : parse error on line 1, column 4: bare \" in non-quoted field\n");
  const std::string missing = dir.path() + "/missing.csv";
  EXPECT_EQ(ListProjects("o", missing), kFail + "无法打开仓库列表文件 [" + missing + "] ，失败原因 : open " + missing +
                                            ": no such file or directory\n");
}

TEST(ListProjects, RelativePathIsShownAbsolute) {
  TempDir dir;
  WriteFile(dir.path() + "/p.csv", "a,b\n");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ::mkdir("sub", 0755);
  std::string out = ListProjects("org-1", "./sub/../p.csv");
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_EQ(out, pelmar::console::RenderTable(kProjectHeader, {{"a", "b"}}) + kInfo + "Projects 文件读取自: " + dir.path() +
                     "/p.csv \n\n");
}

TEST(ListUsers, ShowsTheMapUnchanged) {
  TempDir dir;
  const std::string path = dir.path() + "/users.csv";
  WriteFile(path, "alice,vostra-uuid\nbob,u-2\n");
  EXPECT_EQ(ListUsers(path), pelmar::console::RenderTable(kUserHeader, {{"alice", "vostra-uuid"}, {"bob", "u-2"}}) + kInfo +
                                 "成员映射文件读取自: " + path + " \n\n");
  WriteFile(path, "");
  EXPECT_EQ(ListUsers(path), pelmar::console::RenderTable(kUserHeader, {}) + kInfo + "成员映射文件读取自: " + path + " \n\n");
  WriteFile(path, "alice,u1\nbob,u2,x\n");
  EXPECT_EQ(ListUsers(path),
            kFail + "无法读取成员映射列表文件 [" + path + "] ，失败原因 : record on line 2: wrong number of fields\n");
  const std::string missing = dir.path() + "/none.csv";
  EXPECT_EQ(ListUsers(missing), kFail + "无法打开成员映射列表文件 [" + missing + "] ，失败原因 : open " + missing +
                                    ": no such file or directory\n");
}

}  // namespace
