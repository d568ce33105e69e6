#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/interrupt.h"
#include "base/stop.h"
#include "server.h"
#include "transfer/process.h"
#include "stop.h"

namespace {

using pelmar::transfer::Output;
using pelmar::transfer::ProcessSpec;
namespace proc = pelmar::transfer;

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

TEST(Process, CapturesBothStreamsAndStatus) {
  ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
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

TEST(Process, RunsInDirectoryWithGivenEnvironmentAndNoInput) {
  ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"sh", "-c", "pwd; echo \"$ONLY\"; cat; echo end"};
  spec.cwd = "/tmp";
  spec.env = std::vector<std::string>{"ONLY=yes", "PATH=/usr/bin:/bin"};
  spec.out = Output::Capture;
  auto result = proc::Run(spec);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->out, "/tmp\nyes\nend\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"};
  spec.out = Output::Capture;
  spec.err = Output::Capture;
  auto result = proc::Run(spec);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out.size(), 1000000u);
  EXPECT_EQ(result->err.size(), 1000000u);
}

// A child that cannot start is an error in these exact words (callers show them to users), and
// nothing is left running or unreaped.
TEST(Process, ChildThatCannotStartIsAnErrorInTheseWords) {
  pelmar::testing::TempDir tmp;
  const std::string script = tmp.path() + "/no-interpreter", file = tmp.path() + "/file";
  std::ofstream(script) << "\x7f" "ELF not really\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::ofstream(file) << "x";
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
    std::string error;
  } cases[] = {
      {"pelmar-no-such-program", {}, "exec: \"pelmar-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/pelmar-tool", {}, "fork/exec /nonexistent/pelmar-tool: no such file or directory"},
      {script, {}, "fork/exec " + script + ": Exec format error"},
      {"true", "/nonexistent/pelmar", "chdir /nonexistent/pelmar: No such file or directory"},
      {"true", file, "chdir " + file + ": Not a directory"},
  };
  for (const auto& c : cases) {
    ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
    spec.argv = {c.program};
    if (c.cwd) spec.cwd = *c.cwd;
    auto result = proc::Run(spec);
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error().text(), c.error);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child that could not start was reaped";
}

// Only the three standard streams reach the child, also a descriptor opened without close-on-exec.
TEST(Process, ChildGetsOnlyTheStandardStreams) {
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaked = 57;  // high, so the listing's own directory descriptor cannot take its number
  ASSERT_EQ(::dup2(opened, leaked), leaked);
  ::close(opened);
  ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"sh", "-c", "for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done"};
  spec.out = Output::Capture;
  auto result = proc::Run(spec);
  ::close(leaked);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->out.starts_with("0\n1\n2\n")) << result->out;
  EXPECT_EQ(result->out.find("\n57\n"), std::string::npos) << result->out;
}

// The bits of a signal set in /proc/PID/status ("SigBlk:\t0000000000010000") for one line.
uint64_t SignalBits(const std::string& status, const std::string& field) {
  auto at = status.find(field + ":\t");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

// The child gets the default disposition of the signals the tool handles or ignores (git must die of a
// broken pipe and of TERM), and the starting thread's signal mask, not the all-blocked one the runner
// holds while it starts the child.
TEST(Process, ChildStartsWithDefaultSignalsAndTheThreadsMask) {
  struct sigaction ignore = {}, old_pipe = {}, old_usr2 = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR2, &ignore, &old_usr2);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"cat", "/proc/self/status"};
  spec.out = Output::Capture;
  auto result = proc::Run(spec);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(result) << result.error().text();
  auto bit = [](int sig) { return uint64_t{1} << (sig - 1); };
  uint64_t blocked = SignalBits(result->out, "SigBlk"), ignored = SignalBits(result->out, "SigIgn");
  EXPECT_EQ(blocked & ~bit(SIGUSR1), 0u) << std::hex << blocked;
  EXPECT_NE(blocked & bit(SIGUSR1), 0u);
  EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGINT) | bit(SIGTERM)), 0u) << std::hex << ignored;
  EXPECT_NE(ignored & bit(SIGUSR2), 0u) << "other ignored signals stay ignored, as across exec";
}

// Should the tool die without stopping its child (SIGKILL, a crash), the child goes too.
TEST(Process, ChildDiesWithTheTool) {
  pelmar::testing::TempDir tmp;
  const std::string pidfile = tmp.path() + "/pid";
  pid_t tool = ::fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) {
    ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
    spec.argv = {"sh", "-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 60", pidfile};
    proc::Run(spec);
    ::_exit(0);
  }
  pid_t child = 0;
  for (int i = 0; i < 200 && child == 0; ++i) {
    std::ifstream in(pidfile);
    if (!(in >> child)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
  ASSERT_GT(child, 0) << "the child never started";
  EXPECT_TRUE(Gone(child));
}

namespace base = pelmar::base;

// Forgets the process's stop requests before and after a test that makes some.
struct StopGuard {
  StopGuard() { base::ProcessStop().Reset(); }
  ~StopGuard() { base::ProcessStop().Reset(); }
};

TEST(Process, ChildRunsInAProcessGroupOfItsOwn) {
  ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"sh", "-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"};
  spec.out = Output::Capture;
  auto result = proc::Run(spec);
  ASSERT_TRUE(result) << result.error().text();
  auto newline = result->out.find('\n');
  EXPECT_EQ(result->out.substr(0, newline + 1), result->out.substr(newline + 1));
}

// A stop request on the ProcessSpec's token ends the child and everything it started, also a child that
// ignores SIGTERM.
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
    base::StopSource source;
    pelmar::testing::TempDir tmp;
    const std::string pidfile = tmp.path() + "/pid";
    ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
    spec.argv = {"sh", "-c", c.script};
    spec.env = std::vector<std::string>{"PIDFILE=" + pidfile, "PATH=/usr/bin:/bin"};
    spec.stop = source.Token();
    std::thread stopper([&] {
      while (!std::filesystem::exists(pidfile) || std::filesystem::file_size(pidfile) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      source.Request(SIGINT);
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
  base::StopSource source;
  ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"true"};
  spec.stop = source.Token();
  source.Request(SIGTERM);
  auto refused = proc::Run(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "收到中断信号 SIGTERM，操作已中止");

  ProcessSpec cleanup = spec;
  cleanup.stop = source.Token().ForCleanup();
  EXPECT_TRUE(proc::Run(cleanup));
  source.Request(SIGINT);
  auto second = proc::Run(cleanup);
  ASSERT_FALSE(second);
  // The reason names the first request's signal.
  EXPECT_EQ(second.error().text(), "收到中断信号 SIGTERM，操作已中止");
}

// A clean-up child keeps running through the first request and is stopped at the second.
TEST(Process, CleanUpRunsThroughTheFirstRequestOnly) {
  base::StopSource source;
  pelmar::testing::TempDir tmp;
  const std::string started = tmp.path() + "/started";
  ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"sh", "-c", "touch \"$MARK\"; sleep 1; echo done"};
  spec.env = std::vector<std::string>{"MARK=" + started, "PATH=/usr/bin:/bin"};
  spec.out = Output::Capture;
  spec.stop = source.Token().ForCleanup();
  auto wait_and = [&](std::function<void()> act) {
    return std::thread([&, act] {
      while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      act();
    });
  };
  std::thread first = wait_and([&] { source.Request(SIGINT); });
  auto finished = proc::Run(spec);
  first.join();
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->out, "done\n");

  std::filesystem::remove(started);
  spec.argv = {"sh", "-c", "touch \"$MARK\"; sleep 60"};
  std::thread second = wait_and([&] { source.Request(SIGTERM); });
  const auto begun = std::chrono::steady_clock::now();
  auto stopped = proc::Run(spec);
  second.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "收到中断信号 SIGINT，操作已中止");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
}

// The runner obeys the token it is given, not the process's requests: a task with its own source
// is not stopped by another's, and the default token is the process's.
TEST(Process, ObeysItsOwnTokenAndByDefaultTheProcesss) {
  StopGuard guard;
  base::StopSource source;
  ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"true"};
  base::ProcessStop().Request(SIGINT);
  EXPECT_FALSE(proc::Run(spec)) << "the default token sees the process's request";
  spec.stop = source.Token();
  EXPECT_TRUE(proc::Run(spec)) << "a private token does not";
}

// The copy of a Tee stream goes to the ProcessSpec's tee function, and then not to standard error; without
// a function it goes to standard error.
TEST(Process, TeeGoesToTheSpecsFunctionInsteadOfStandardError) {
  ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"sh", "-c", "printf 'Counting: 50%%\\r' >&2; printf 'Counting: 100%%\\n' >&2; printf out"};
  spec.out = Output::Capture;
  spec.err = Output::Tee;
  std::string seen;
  spec.tee = [&seen](std::string_view bytes) { seen.append(bytes); };
  ::testing::internal::CaptureStderr();
  auto result = proc::Run(spec);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(seen, "Counting: 50%\rCounting: 100%\n");
  EXPECT_EQ(result->err, seen) << "still collected";
  EXPECT_EQ(result->out, "out");
  EXPECT_EQ(err, "") << "standard error got none of it";

  // A function that drops the bytes: nothing anywhere but in the result.
  spec.tee = [](std::string_view) {};
  ::testing::internal::CaptureStderr();
  result = proc::Run(spec);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->err, "Counting: 50%\rCounting: 100%\n");

  spec.tee = {};
  ::testing::internal::CaptureStderr();
  result = proc::Run(spec);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Counting: 50%\rCounting: 100%\n");
  ASSERT_TRUE(result);
}

TEST(Interrupt, ExitStatusAndSecretPaths) {
  StopGuard guard;
  EXPECT_EQ(base::StopExitStatus(), 0);
  base::ProcessStop().Request(SIGTERM);
  base::ProcessStop().Request(SIGINT);
  EXPECT_EQ(base::StopExitStatus(), 143);
  EXPECT_TRUE(base::ProcessStop().Token().Repeated());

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
