#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/interrupt.h"
#include "base/stop.h"
#include "server.h"

namespace pelmar::base {
namespace {

using namespace std::chrono_literals;

TEST(StopToken, WhatOrdinaryAndCleanUpWorkSeeAfterEachRequest) {
  struct Case {
    int requests;
    bool ordinaryStops, cleanupStops, requested, repeated;
  } cases[] = {
      {0, false, false, false, false},
      // The first Ctrl-C stops the work, but the rollback it causes goes on.
      {1, true, false, true, false},
      // The second one means: out now, rollback included.
      {2, true, true, true, true},
      {3, true, true, true, true},
  };
  for (const auto& c : cases) {
    StopSource source;
    for (int i = 0; i < c.requests; ++i) source.Request(i == 0 ? SIGTERM : SIGINT);
    const StopToken ordinary = source.Token();
    const StopToken cleanup = ordinary.ForCleanup();
    SCOPED_TRACE(c.requests);
    EXPECT_EQ(ordinary.ShouldStop(), c.ordinaryStops);
    EXPECT_EQ(cleanup.ShouldStop(), c.cleanupStops);
    EXPECT_EQ(ordinary.Requested(), c.requested);
    EXPECT_EQ(cleanup.Requested(), c.requested);
    EXPECT_EQ(ordinary.Repeated(), c.repeated);
    // The first request's signal is the one remembered.
    EXPECT_EQ(ordinary.Signal(), c.requests > 0 ? SIGTERM : 0);
  }
}

TEST(StopToken, SourcesAreIndependentAndResettable) {
  StopSource a, b;
  a.Request(SIGINT);
  EXPECT_TRUE(a.Token().ShouldStop());
  EXPECT_FALSE(b.Token().ShouldStop());
  a.Reset();
  EXPECT_FALSE(a.Token().Requested());
  EXPECT_EQ(a.Signal(), 0);
}

TEST(StopToken, SleepRunsItsCourseWithoutARequest) {
  StopSource source;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(source.Token().SleepFor(120ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
}

TEST(StopToken, SleepEndsEarlyAtARequest) {
  StopSource source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.Request(SIGINT);
  });
  const auto start = std::chrono::steady_clock::now();
  // An hour, cut short within a slice of the request.
  EXPECT_FALSE(source.Token().SleepFor(std::chrono::hours(1)));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(StopToken, ACleanUpSleepOutlastsTheFirstRequestButNotTheSecond) {
  StopSource source;
  source.Request(SIGINT);
  EXPECT_TRUE(source.Token().ForCleanup().SleepFor(10ms));
  source.Request(SIGINT);
  EXPECT_FALSE(source.Token().ForCleanup().SleepFor(std::chrono::hours(1)));
}

// Restores the process's stop source and handlers whatever a test did to them.
class ProcessStopTest : public ::testing::Test {
 protected:
  void SetUp() override { ProcessStop().Reset(); }
  void TearDown() override {
    RestoreStopHandlers();
    ProcessStop().Reset();
  }
};

TEST_F(ProcessStopTest, SignalsBecomeRequestsWhileTheHandlersAreInstalled) {
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  InstallStopHandlers();
  ASSERT_EQ(raise(SIGTERM), 0);  // would end the process without the handler
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(ProcessStop().Count(), 2);
  EXPECT_EQ(ProcessStop().Signal(), SIGTERM);
  EXPECT_TRUE(ProcessStop().Token().ShouldStop());
  EXPECT_EQ(StopExitStatus(), 128 + SIGTERM);
  RestoreStopHandlers();
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(ProcessStopTest, NoRequestNoExitStatus) { EXPECT_EQ(StopExitStatus(), 0); }

TEST(SecretPaths, WhatIsStillRegisteredIsRemovedAndNothingElse) {
  pelmar::testing::TempDir tmp;
  const std::string kept = tmp.path() + "/kept";
  const std::string secret = tmp.path() + "/secret";
  const std::string removedByOwner = tmp.path() + "/removed-by-owner";
  for (const auto& dir : {kept, secret, removedByOwner}) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/credentials") << "x";
  }
  RegisterSecretPath(secret);
  RegisterSecretPath(removedByOwner);
  UnregisterSecretPath(removedByOwner);  // its owner removed it and said so
  RemoveSecretPaths();
  EXPECT_FALSE(std::filesystem::exists(secret));
  EXPECT_TRUE(std::filesystem::exists(removedByOwner));
  EXPECT_TRUE(std::filesystem::exists(kept));
  // Once removed, a path is forgotten: a second sweep has nothing to do.
  std::filesystem::create_directories(secret);
  RemoveSecretPaths();
  EXPECT_TRUE(std::filesystem::exists(secret));
}

}  // namespace
}  // namespace pelmar::base
