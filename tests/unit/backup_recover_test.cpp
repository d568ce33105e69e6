#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backup/recover.h"
#include "base/text.h"
#include "server.h"
#include "transfer/process.h"
#include "stop.h"

namespace {

namespace fs = std::filesystem;
namespace recover = pelmar::recover;
using pelmar::testing::TempDir;

const std::string kInfo = "\x1b[36m【提示】\x1b[0m ";
const std::string kWarn = "\x1b[33m【警告】\x1b[0m ";
const std::string kFail = "\x1b[31m【失败】\x1b[0m ";

std::string Info(const std::string& s) { return kInfo + s + "\n"; }
std::string Warn(const std::string& s) { return kWarn + s + "\n"; }
std::string Failed(const std::string& s) { return kFail + s + "\n"; }

// Runs git in dir and returns its standard output; fails the test when git fails.
std::string Git(const std::string& dir, std::vector<std::string> args) {
  pelmar::transfer::ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"git", "-c", "init.defaultBranch=main"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  spec.out = pelmar::transfer::Output::Capture;
  spec.err = pelmar::transfer::Output::Capture;
  auto result = pelmar::transfer::Run(spec);
  EXPECT_TRUE(result && result->ok()) << "git failed in " << dir << ": " << (result ? result->err : result.error().text());
  return result ? result->out : "";
}

void Touch(const std::string& path, const std::string& text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A source repository that grows step by step, and bundles of each step: the first one full,
// the later ones holding only what is new since the step before.
class Source {
 public:
  explicit Source(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    Git(dir_, {"init", "-q"});
  }
  // Adds commits, a branch and a tag, then writes the bundle of what is new to path.
  void Step(const std::string& path) {
    std::string before = Git(dir_, {"for-each-ref", "--format=%(objectname)"});
    ++step_;
    for (int i = 0; i < 2; ++i) {
      Touch(dir_ + "/file.txt", std::to_string(step_) + "-" + std::to_string(i));
      Git(dir_, {"add", "file.txt"});
      Git(dir_, {"commit", "-q", "-m", "step " + std::to_string(step_)});
    }
    Git(dir_, {"branch", "side-" + std::to_string(step_)});
    Git(dir_, {"tag", "v" + std::to_string(step_)});
    std::vector<std::string> args = {"bundle", "create", "-q", path, "--all"};
    if (!before.empty()) {
      args.push_back("--not");
      for (const auto& sha : pelmar::base::Split(before, '\n')) {
        if (!sha.empty()) args.push_back(sha);
      }
    }
    fs::create_directories(fs::path(path).parent_path());
    Git(dir_, args);
  }
  std::string Refs() const { return Git(dir_, {"for-each-ref", "--format=%(refname) %(objectname)"}); }

 private:
  std::string dir_;
  int step_ = 0;
};

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("GIT_AUTHOR_NAME", "t", 1);
    setenv("GIT_AUTHOR_EMAIL", "t@example.invalid", 1);
    setenv("GIT_COMMITTER_NAME", "t", 1);
    setenv("GIT_COMMITTER_EMAIL", "t@example.invalid", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    root = tmp.path();
  }

  std::string Recover(const std::string& from, const std::string& to) {
    ::testing::internal::CaptureStdout();
    recover::FromBundles(from, to);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string Refs(const std::string& repo) { return Git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}); }
  std::string Remotes(const std::string& repo) { return Git(repo, {"remote"}); }

  TempDir tmp;
  std::string root;
};

TEST_F(RecoverTest, FullAndIncrementsIntoMissingTarget) {
  Source src(root + "/src");
  const std::string dir = root + "/backups";
  src.Step(dir + "/repo-full-day1.bundle");
  src.Step(dir + "/repo-inc-1-day2.bundle");
  src.Step(dir + "/repo-inc-2-day3.bundle");
  Touch(dir + "/notes.txt");
  const std::string to = root + "/restored";

  EXPECT_EQ(Recover(dir, to),
            Warn("恢复目录 [" + to + "] 不存在或无权限，尝试创建") +
                Info("从备份 [" + dir + "/repo-full-day1.bundle] 通过克隆初次恢复") +
                Info("从备份 [" + dir + "/repo-inc-1-day2.bundle] 增量恢复，增量序号: 1") +
                Info("从备份 [" + dir + "/repo-inc-2-day3.bundle] 增量恢复，增量序号: 2"));
  EXPECT_EQ(Refs(to), src.Refs());
  EXPECT_EQ(Remotes(to), "");
  EXPECT_EQ(Git(to, {"rev-parse", "--is-bare-repository"}), "true\n");
}

TEST_F(RecoverTest, ExistingTargetGetsOnlyTheIncrements) {
  Source src(root + "/src");
  const std::string dir = root + "/backups";
  const std::string to = root + "/restored";
  src.Step(dir + "/repo-full-day1.bundle");
  // The first recovery had only the full bundle.
  EXPECT_EQ(Recover(dir, to), Info("从备份 [" + dir + "/repo-full-day1.bundle] 通过克隆初次恢复"));
  src.Step(dir + "/repo-inc-1-day2.bundle");
  src.Step(dir + "/repo-inc-2-day3.bundle");
  EXPECT_EQ(Recover(dir, to), Info("从备份 [" + dir + "/repo-inc-1-day2.bundle] 增量恢复，增量序号: 1") +
                                  Info("从备份 [" + dir + "/repo-inc-2-day3.bundle] 增量恢复，增量序号: 2"));
  EXPECT_EQ(Refs(to), src.Refs());
  EXPECT_EQ(Remotes(to), "");
}

TEST_F(RecoverTest, GapsAndNoFullBundle) {
  Source src(root + "/src");
  const std::string dir = root + "/b";
  src.Step(dir + "/r-full-a.bundle");
  src.Step(dir + "/r-inc-2-b.bundle");
  src.Step(dir + "/r-inc-5-c.bundle");
  const std::string to = root + "/out";
  EXPECT_EQ(Recover(dir, to), Warn("恢复目录 [" + to + "] 不存在或无权限，尝试创建") +
                                  Info("从备份 [" + dir + "/r-full-a.bundle] 通过克隆初次恢复") +
                                  Info("从备份 [" + dir + "/r-inc-2-b.bundle] 增量恢复，增量序号: 1") +
                                  Info("从备份 [" + dir + "/r-inc-5-c.bundle] 增量恢复，增量序号: 2"));
  EXPECT_EQ(Refs(to), src.Refs());

  // Without the full bundle the lowest increment is cloned; it needs the history it was cut from,
  // so git refuses, and the fetch of the next one fails too.
  fs::remove(dir + "/r-full-a.bundle");
  const std::string to2 = root + "/out2";
  EXPECT_EQ(Recover(dir, to2), Warn("恢复目录 [" + to2 + "] 不存在或无权限，尝试创建") +
                                   Info("从备份 [" + dir + "/r-inc-2-b.bundle] 通过克隆初次恢复") +
                                   Failed("从备份 [" + dir + "/r-inc-2-b.bundle] 恢复失败") +
                                   Info("从备份 [" + dir + "/r-inc-5-c.bundle] 增量恢复，增量序号: 1") +
                                   Failed("从备份 [" + dir + "/r-inc-5-c.bundle] 恢复失败"));
}

TEST_F(RecoverTest, IncrementsOnlyWhenTheFirstIsSelfContained) {
  // Increment 2 here is really a complete bundle: cloned, then increment 3 fetched.
  Source src(root + "/src");
  const std::string dir = root + "/b";
  src.Step(dir + "/r-inc-2-x.bundle");
  src.Step(dir + "/r-inc-3-y.bundle");
  const std::string to = root + "/out";
  EXPECT_EQ(Recover(dir, to), Warn("恢复目录 [" + to + "] 不存在或无权限，尝试创建") +
                                  Info("从备份 [" + dir + "/r-inc-2-x.bundle] 通过克隆初次恢复") +
                                  Info("从备份 [" + dir + "/r-inc-3-y.bundle] 增量恢复，增量序号: 1"));
  EXPECT_EQ(Refs(to), src.Refs());
}

TEST_F(RecoverTest, NumbersBeyond32BitsAreOrderedByValue) {
  // Name order would put these before increment 7 and drop none of them; only their value counts.
  Source src(root + "/src");
  const std::string dir = root + "/b";
  src.Step(dir + "/r-full-a.bundle");
  src.Step(dir + "/r-inc-7-b.bundle");
  src.Step(dir + "/r-inc-2147483648-c.bundle");
  src.Step(dir + "/r-inc-4294967296-d.bundle");
  const std::string to = root + "/out";
  EXPECT_EQ(Recover(dir, to), Warn("恢复目录 [" + to + "] 不存在或无权限，尝试创建") +
                                  Info("从备份 [" + dir + "/r-full-a.bundle] 通过克隆初次恢复") +
                                  Info("从备份 [" + dir + "/r-inc-7-b.bundle] 增量恢复，增量序号: 1") +
                                  Info("从备份 [" + dir + "/r-inc-2147483648-c.bundle] 增量恢复，增量序号: 2") +
                                  Info("从备份 [" + dir + "/r-inc-4294967296-d.bundle] 增量恢复，增量序号: 3"));
  EXPECT_EQ(Refs(to), src.Refs());
}

TEST_F(RecoverTest, SingleBundle) {
  Source src(root + "/src");
  const std::string dir = root + "/b";
  src.Step(dir + "/r-full-1.bundle");
  const std::string to = root + "/out";
  // Alone in its directory it is cloned, without the missing-target warning.
  EXPECT_EQ(Recover(dir, to), Info("从备份 [" + dir + "/r-full-1.bundle] 通过克隆初次恢复"));
  EXPECT_EQ(Refs(to), src.Refs());
  // Even when the target exists; git refuses a non-empty target.
  EXPECT_EQ(Recover(dir, to), Info("从备份 [" + dir + "/r-full-1.bundle] 通过克隆初次恢复") +
                                  Failed("从备份 [" + dir + "/r-full-1.bundle] 恢复失败"));
  // Given as a file, whatever its name: cloned into a missing target, nothing at all for an existing one.
  const std::string file = root + "/plain-name.bundle";
  fs::copy_file(dir + "/r-full-1.bundle", file);
  const std::string to2 = root + "/out2";
  EXPECT_EQ(Recover(file, to2), Warn("恢复目录 [" + to2 + "] 不存在或无权限，尝试创建") +
                                    Info("从备份 [" + file + "] 通过克隆初次恢复"));
  EXPECT_EQ(Refs(to2), src.Refs());
  EXPECT_EQ(Recover(file, to2), "");
}

TEST_F(RecoverTest, DiscoveryOrderDuplicatesAndIgnoredNames) {
  const std::string dir = root + "/b";
  for (const char* name : {"a-full-1.bundle", "b-full-2.bundle", "r-inc-2-a.bundle", "r-inc-+2-b.bundle",
                           "r-inc-10-x.bundle", "r-inc-3.bundle", "r-inc-0-x.bundle", "repo.BUNDLE",
                           "r-inc-x-1.bundle", "r-inc--4-z.bundle", "r-inc-1-x.bundle.txt", "other.bundle",
                           "r-inc-99999999999-z.bundle", "r-inc-9223372036854775808-z.bundle"}) {
    Touch(dir + "/" + name);
  }
  fs::create_directories(dir + "/r-inc-7-dir.bundle");
  Touch(dir + "/sub/r-inc-8-deep.bundle");
  ::testing::internal::CaptureStdout();
  auto list = recover::BundlesDiscover(dir);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Name order decides which of two equal keys wins: "+" sorts before "2". A number beyond 64 bits
  // is no number.
  EXPECT_EQ(list, (std::vector<std::string>{dir + "/a-full-1.bundle", dir + "/r-inc-+2-b.bundle",
                                            dir + "/r-inc-10-x.bundle", dir + "/r-inc-99999999999-z.bundle"}));
  EXPECT_EQ(out, Warn("发现重复的备份文件，跳过 [" + dir + "/b-full-2.bundle]") +
                     Warn("发现重复的备份文件，跳过 [" + dir + "/r-inc-2-a.bundle]"));
}

TEST_F(RecoverTest, BundleIndexLooksAtTheWholePath) {
  struct Case {
    std::string path;
    std::optional<std::int64_t> index;
  } cases[] = {
      {"repo-full-day1.bundle", 0},
      {"repo-inc-3-day2.bundle", 3},
      {"repo-inc-+3-day2.bundle", 3},
      {"repo-inc-3.bundle", std::nullopt},
      {"repo-inc-0-x.bundle", std::nullopt},
      {"repo-inc-x-1.bundle", std::nullopt},
      {"repo.bundle", std::nullopt},
      {"/b/backup-inc-7-old/repo-full-1.bundle", 7},
      {"/b/x-inc-7-old/repo-inc-2-a.bundle", 2},
      {"/b/d-full-x/repo.bundle", 0},
      {"repo-inc-2147483648-a.bundle", 2147483648},
      {"repo-inc-4294967296-a.bundle", 4294967296},
      {"repo-inc-9223372036854775807-a.bundle", 9223372036854775807},
      {"repo-inc-9223372036854775808-a.bundle", std::nullopt},
      {"repo-inc--1-a.bundle", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recover::BundleIndex(c.path), c.index) << c.path;
}

TEST_F(RecoverTest, IncInDirectoryNameMakesAFullBundleAnIncrement) {
  Source src(root + "/src");
  const std::string dir = root + "/backup-inc-7-old";
  src.Step(dir + "/repo-full-1.bundle");
  src.Step(dir + "/repo-inc-3-a.bundle");
  const std::string to = root + "/out";
  // The full bundle counts as increment 7 and so comes after increment 3, which cannot stand alone.
  EXPECT_EQ(Recover(dir, to), Warn("恢复目录 [" + to + "] 不存在或无权限，尝试创建") +
                                  Info("从备份 [" + dir + "/repo-inc-3-a.bundle] 通过克隆初次恢复") +
                                  Failed("从备份 [" + dir + "/repo-inc-3-a.bundle] 恢复失败") +
                                  Info("从备份 [" + dir + "/repo-full-1.bundle] 增量恢复，增量序号: 1") +
                                  Failed("从备份 [" + dir + "/repo-full-1.bundle] 恢复失败"));
}

TEST_F(RecoverTest, GitFailureMidChainStopsTheFetches) {
  Source src(root + "/src");
  const std::string dir = root + "/b";
  src.Step(dir + "/r-full-1.bundle");
  src.Step(dir + "/r-inc-1-a.bundle");
  src.Step(dir + "/r-inc-2-b.bundle");
  src.Step(dir + "/r-inc-3-c.bundle");
  Touch(dir + "/r-inc-2-b.bundle", "not a bundle");
  const std::string to = root + "/out";
  EXPECT_EQ(Recover(dir, to), Warn("恢复目录 [" + to + "] 不存在或无权限，尝试创建") +
                                  Info("从备份 [" + dir + "/r-full-1.bundle] 通过克隆初次恢复") +
                                  Info("从备份 [" + dir + "/r-inc-1-a.bundle] 增量恢复，增量序号: 1") +
                                  Info("从备份 [" + dir + "/r-inc-2-b.bundle] 增量恢复，增量序号: 2") +
                                  Failed("从备份 [" + dir + "/r-inc-2-b.bundle] 恢复失败"));
  EXPECT_NE(Refs(to).find("refs/tags/v2 "), std::string::npos);
  EXPECT_EQ(Refs(to).find("refs/tags/v3 "), std::string::npos);
}

TEST_F(RecoverTest, NothingToRecover) {
  const std::string empty = root + "/empty";
  fs::create_directories(empty);
  Touch(empty + "/readme.txt");
  EXPECT_EQ(Recover(empty, root + "/out"), Failed("没有找到任何备份文件，或者备份文件不符合规范"));
  EXPECT_EQ(Recover(root + "/missing", root + "/out"),
            Failed("文件来源路径 [" + root + "/missing] 不存在或无权限，请检查后重试"));
  EXPECT_FALSE(fs::exists(root + "/out"));
  ::testing::internal::CaptureStdout();
  recover::CloneFromBundles(root + "/out", {});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), Failed("没有找到备份文件"));
}

// Paths from the user that look like options or remote addresses still name local files.
TEST_F(RecoverTest, UserPathsAreNeverOptionsOrRemotes) {
  Source src(root + "/src");
  src.Step(root + "/-b/r-full-1.bundle");
  src.Step(root + "/-b/r-inc-1-x.bundle");
  src.Step(root + "/h:b/r-inc-2-y.bundle");
  fs::copy_file(root + "/-b/r-full-1.bundle", root + "/h:b/r-full-1.bundle");
  fs::copy_file(root + "/-b/r-inc-1-x.bundle", root + "/h:b/r-inc-1-x.bundle");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  std::string first = Recover("-b", "--upload-pack=touch pwned");
  std::string second = Recover("h:b", "-out");
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_EQ(first, Warn("恢复目录 [--upload-pack=touch pwned] 不存在或无权限，尝试创建") +
                       Info("从备份 [-b/r-full-1.bundle] 通过克隆初次恢复") +
                       Info("从备份 [-b/r-inc-1-x.bundle] 增量恢复，增量序号: 1"));
  EXPECT_TRUE(fs::is_directory(root + "/--upload-pack=touch pwned"));
  EXPECT_FALSE(fs::exists(root + "/pwned"));
  EXPECT_EQ(second, Warn("恢复目录 [-out] 不存在或无权限，尝试创建") +
                        Info("从备份 [h:b/r-full-1.bundle] 通过克隆初次恢复") +
                        Info("从备份 [h:b/r-inc-1-x.bundle] 增量恢复，增量序号: 1") +
                        Info("从备份 [h:b/r-inc-2-y.bundle] 增量恢复，增量序号: 2"));
  EXPECT_EQ(Refs(root + "/-out"), src.Refs());
}

struct CommandCase {
  const char* name;
  std::string mod;
  std::string format;
  std::string out;
};

TEST_F(RecoverTest, CommandChecksModeThenFormat) {
  const std::string start = Info("开始从备份数据中恢复，备份格式类型：[Bundle] ...");
  const CommandCase cases[] = {
      {"capital mode", "Recover", "bundle", Warn("抱歉，您输入的备份模式不正确，当前仅支持恢复模式，即 --mod recover")},
      {"empty mode", "", "", Warn("抱歉，您输入的备份模式不正确，当前仅支持恢复模式，即 --mod recover")},
      {"zip format", "recover", "zip", Warn("抱歉，您输入的备份类型不正确，当前仅支持 -f bundle")},
      {"capital format", "recover", "Bundle", Warn("抱歉，您输入的备份类型不正确，当前仅支持 -f bundle")},
      {"missing from", "recover", "bundle", start + Failed("文件来源路径 [] 不存在或无权限，请检查后重试")},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    pelmar::command::RunBackup({c.mod, c.format, "", root + "/out"});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.name;
  }
}

TEST_F(RecoverTest, CommandRecovers) {
  Source src(root + "/src");
  src.Step(root + "/b/r-full-1.bundle");
  src.Step(root + "/b/r-inc-1-a.bundle");
  ::testing::internal::CaptureStdout();
  pelmar::command::RunBackup({"recover", "bundle", root + "/b", root + "/out"});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, Info("开始从备份数据中恢复，备份格式类型：[Bundle] ...") +
                     Warn("恢复目录 [" + root + "/out] 不存在或无权限，尝试创建") +
                     Info("从备份 [" + root + "/b/r-full-1.bundle] 通过克隆初次恢复") +
                     Info("从备份 [" + root + "/b/r-inc-1-a.bundle] 增量恢复，增量序号: 1"));
  EXPECT_EQ(Refs(root + "/out"), src.Refs());
}

}  // namespace
