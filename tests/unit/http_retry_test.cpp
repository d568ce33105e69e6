#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "http/retry.h"

namespace {

using namespace std::chrono_literals;
using pelmar::http::AttemptResult;
using pelmar::http::NextRetryDelay;
using pelmar::http::ParseRetryAfter;
using pelmar::http::RetryPolicy;

// A fixed "now": Wed, 21 Oct 2015 07:28:00 GMT.
const auto kNow = std::chrono::system_clock::from_time_t(1445412480);

AttemptResult Transport() {
  AttemptResult result;
  result.transport_failure = true;
  return result;
}
AttemptResult Status(long status, std::optional<std::string> retry_after = std::nullopt) {
  return {.status = status, .retry_after = std::move(retry_after)};
}

TEST(HttpRetry, DecisionTable) {
  const RetryPolicy policy;  // 4 attempts, 500 ms doubling, capped at 8 s, Retry-After up to 60 s
  struct Case {
    const char* name;
    int attempts_made;
    AttemptResult attempt;
    double jitter;
    std::optional<std::chrono::milliseconds> delay;  // nullopt: the call ends here
  };
  const std::vector<Case> cases = {
      {"transport failure, first retry, least jitter", 1, Transport(), 0.0, 250ms},
      {"transport failure, first retry, most jitter", 1, Transport(), 0.999, 499ms},
      {"second retry doubles", 2, Transport(), 0.0, 500ms},
      {"third retry doubles again", 3, Status(503), 0.0, 1000ms},
      {"no fifth attempt", 4, Transport(), 0.0, std::nullopt},
      {"429 is retried", 1, Status(429), 0.5, 375ms},
      {"500 is retried", 1, Status(500), 0.0, 250ms},
      {"599 is retried", 1, Status(599), 0.0, 250ms},
      {"an answer is final", 1, Status(200), 0.0, std::nullopt},
      {"404 is final", 1, Status(404), 0.0, std::nullopt},
      {"400 is final", 1, Status(400), 0.0, std::nullopt},
      {"408 is final", 1, Status(408), 0.0, std::nullopt},
      {"600 is final", 1, Status(600), 0.0, std::nullopt},
      {"Retry-After longer than the back-off wins", 1, Status(503, "3"), 0.0, 3000ms},
      {"Retry-After shorter than the back-off is the floor only", 3, Status(429, "0"), 0.0, 1000ms},
      {"Retry-After as a date", 1, Status(503, "Wed, 21 Oct 2015 07:28:07 GMT"), 0.0, 7000ms},
      {"Retry-After date in the past", 1, Status(503, "Wed, 21 Oct 2015 07:00:00 GMT"), 0.0, 250ms},
      {"Retry-After at the limit", 1, Status(503, "60"), 0.0, 60000ms},
      {"Retry-After beyond the limit ends the call", 1, Status(429, "61"), 0.0, std::nullopt},
      {"Retry-After unreadable is ignored", 1, Status(503, "soon"), 0.0, 250ms},
      {"Retry-After huge", 1, Status(503, "99999999999999999999999"), 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextRetryDelay(policy, c.attempts_made, c.attempt, c.jitter, kNow), c.delay) << c.name;
  }
}

TEST(HttpRetry, BackOffIsCapped) {
  RetryPolicy policy{.max_attempts = 20, .base_delay = 1000ms, .max_delay = 5000ms};
  EXPECT_EQ(NextRetryDelay(policy, 10, Transport(), 0.999, kNow), 4997ms);
  EXPECT_EQ(NextRetryDelay(policy, 19, Transport(), 0.0, kNow), 2500ms);
}

TEST(HttpRetry, AStopRequestEndsRetriesAndPauses) {
  pelmar::base::ResetStopForTests();
  pelmar::base::RequestStop(SIGINT);
  EXPECT_EQ(NextRetryDelay(RetryPolicy{}, 1, Transport(), 0.0, kNow), std::nullopt);
  EXPECT_FALSE(pelmar::http::PauseBeforeRetry(std::chrono::hours(1)));
  pelmar::base::ResetStopForTests();
  EXPECT_TRUE(pelmar::http::PauseBeforeRetry(1ms));
}

TEST(HttpRetry, RetryAfterForms) {
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> seconds;
  };
  for (const Case& c : {Case{"0", 0s}, Case{"120", 120s}, Case{" 5 ", 5s}, Case{"Wed, 21 Oct 2015 07:29:00 GMT", 60s},
                        Case{"", std::nullopt}, Case{"-1", std::nullopt}, Case{"1.5", std::nullopt},
                        Case{"Wed, 21 Oct 2015 07:29:00", std::nullopt}, Case{"tomorrow", std::nullopt}}) {
    EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.seconds) << c.value;
  }
}

}  // namespace
