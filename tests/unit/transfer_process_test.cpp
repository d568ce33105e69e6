#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/interrupt.h"
#include "server.h"
#include "transfer/process.h"

namespace {

using pelmar::transfer::Output;
using pelmar::transfer::ProcessSpec;
namespace proc = pelmar::transfer;

TEST(Process, CapturesBothStreamsAndStatus) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"};
  spec.out = Output::Capture;
  spec.err = Output::Capture;
  auto result = proc::Run(spec);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->out, "out");
  EXPECT_EQ(result->err, "err");
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->Describe(), "exit status 3");
}

TEST(Process, MissingProgramIsAnError) {
  ProcessSpec spec;
  spec.argv = {"pelmar-no-such-program"};
  auto result = proc::Run(spec);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "exec: \"pelmar-no-such-program\": executable file not found in $PATH");
}

TEST(Process, RunsInDirectoryWithGivenEnvironmentAndNoInput) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "pwd; echo \"$ONLY\"; cat; echo end"};
  spec.cwd = "/tmp";
  spec.env = std::vector<std::string>{"ONLY=yes", "PATH=/usr/bin:/bin"};
  spec.out = Output::Capture;
  auto result = proc::Run(spec);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->out, "/tmp\nyes\nend\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"};
  spec.out = Output::Capture;
  spec.err = Output::Capture;
  auto result = proc::Run(spec);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out.size(), 1000000u);
  EXPECT_EQ(result->err.size(), 1000000u);
}

TEST(Process, MissingWorkingDirectoryIsAnError) {
  ProcessSpec spec;
  spec.argv = {"true"};
  spec.cwd = "/nonexistent/pelmar";
  auto result = proc::Run(spec);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("chdir /nonexistent/pelmar"), std::string::npos);
}

namespace base = pelmar::base;

// Whether a process is gone (or only waits to be reaped).
bool Gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    if (!(stat >> pid_text >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct StopGuard {
  StopGuard() { base::ResetStopForTests(); }
  ~StopGuard() { base::ResetStopForTests(); }
};

TEST(Process, ChildRunsInAProcessGroupOfItsOwn) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"};
  spec.out = Output::Capture;
  auto result = proc::Run(spec);
  ASSERT_TRUE(result) << result.error().text();
  auto newline = result->out.find('\n');
  EXPECT_EQ(result->out.substr(0, newline + 1), result->out.substr(newline + 1));
}

// A stop request ends the child and everything it started, also a child that ignores SIGTERM.
TEST(Process, StopRequestEndsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"plain", "sleep 60 & echo $! > \"$PIDFILE\"; wait"},
      {"ignores TERM", "trap '' TERM; sleep 60 & echo $! > \"$PIDFILE\"; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopGuard guard;
    pelmar::testing::TempDir tmp;
    const std::string pidfile = tmp.path() + "/pid";
    ProcessSpec spec;
    spec.argv = {"sh", "-c", c.script};
    spec.env = std::vector<std::string>{"PIDFILE=" + pidfile, "PATH=/usr/bin:/bin"};
    std::thread stopper([&] {
      while (!std::filesystem::exists(pidfile) || std::filesystem::file_size(pidfile) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      base::RequestStop(SIGINT);
    });
    auto result = proc::Run(spec);
    stopper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "收到中断信号 SIGINT，操作已中止");
    pid_t grandchild = 0;
    std::ifstream(pidfile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(Gone(grandchild));
  }
}

TEST(Process, NothingStartsAfterAStopExceptCleanUpBeforeASecondOne) {
  StopGuard guard;
  ProcessSpec spec;
  spec.argv = {"true"};
  base::RequestStop(SIGTERM);
  auto refused = proc::Run(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "收到中断信号 SIGTERM，操作已中止");
  {
    base::CleanupScope cleanup;
    EXPECT_TRUE(proc::Run(spec));
    base::RequestStop(SIGINT);
    EXPECT_FALSE(proc::Run(spec));
  }
}

TEST(Interrupt, ExitStatusAndSecretPaths) {
  StopGuard guard;
  EXPECT_EQ(base::StopExitStatus(), 0);
  base::RequestStop(SIGTERM);
  base::RequestStop(SIGINT);
  EXPECT_EQ(base::StopExitStatus(), 143);
  EXPECT_TRUE(base::Hurry());

  pelmar::testing::TempDir tmp;
  const std::string kept = tmp.path() + "/kept", left = tmp.path() + "/left";
  for (const auto& dir : {kept, left}) {
    std::filesystem::create_directories(dir + "/sub");
    std::ofstream(dir + "/sub/secret") << "x";
    base::RegisterSecretPath(dir);
  }
  base::UnregisterSecretPath(kept);
  base::RemoveSecretPaths();
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(left));
}

}  // namespace
