#include <gtest/gtest.h>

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

}  // namespace
