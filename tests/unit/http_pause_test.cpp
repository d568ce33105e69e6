#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/stop.h"
#include "http/pause.h"
#include "stop.h"

namespace {

using namespace std::chrono_literals;
using pelmar::base::StopToken;
using pelmar::http::Pause;
using pelmar::http::PauseUntil;
using pelmar::http::WaitOutPause;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// A pause announced while a wait is on (a later reset) is waited for in turn and announced once;
// a pause only moves later; one already over is none.
TEST(HttpPause, LaterPausesAreWaitedForInTurnAndAnnouncedOnce) {
  const std::string key = "pause-test later";
  const auto first = system_clock::now() + 1h;
  PauseUntil(key, first, 1);
  PauseUntil(key, first - 30min, 2);  // earlier: ignored
  PauseUntil("pause-test other", system_clock::now() - 1s, 1);
  EXPECT_FALSE(pelmar::http::CurrentPause("pause-test other"));

  std::vector<int> announced;
  std::vector<milliseconds> slept;
  auto err = WaitOutPause(
      key, pelmar::testing::ProcessToken(),
      [&](milliseconds wait, const StopToken&) {
        slept.push_back(wait);
        if (slept.size() == 1) PauseUntil(key, first + 1h, 2);  // another task learns of a later reset
        return true;
      },
      [&](const Pause& pause) { announced.push_back(pause.reason); });
  EXPECT_FALSE(err);
  EXPECT_EQ(announced, (std::vector<int>{1, 2}));
  ASSERT_EQ(slept.size(), 2u);
  EXPECT_GT(slept[0], 59min);
  EXPECT_GT(slept[1], 119min);
  EXPECT_FALSE(pelmar::http::CurrentPause(key));
}

TEST(HttpPause, AStopEndsTheWaitAndKeepsThePause) {
  const std::string key = "pause-test stop";
  PauseUntil(key, system_clock::now() + 1h, 1);
  pelmar::base::StopSource source;
  auto err = WaitOutPause(
      key, source.Token(),
      [&](milliseconds wait, const StopToken& stop) {
        source.Request(2);
        return stop.SleepFor(wait);
      },
      nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->cause, pelmar::Cause::kStopped);
  EXPECT_TRUE(pelmar::http::CurrentPause(key));
}

}  // namespace
