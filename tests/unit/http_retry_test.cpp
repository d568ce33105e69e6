#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"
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

// Both readers of Retry-After (the retry loops and the 429 gate) use this one parser.
TEST(HttpRetry, RetryAfterForms) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    std::optional<milliseconds> wait;
    std::chrono::microseconds after_now{0};  // how far past kNow "now" is
  };
  const Case cases[] = {
      {"0", 0ms},
      {"120", 120000ms},
      {" 5 ", 5000ms},
      {"\t7\r\n", 7000ms},
      {"9223372036854775", 9223372036854775000ms},  // the most seconds that count in milliseconds
      {"9223372036854776", milliseconds::max()},
      {"99999999999999999999999", milliseconds::max()},
      {"Wed, 21 Oct 2015 07:29:00 GMT", 60000ms},
      {"Wed, 21 Oct 2015 07:29:00 GMT", 59999ms, 1ms},
      {"Wed, 21 Oct 2015 07:29:00 GMT", 59999ms, 1500us},  // rounded up: never a moment early
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0ms},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0ms},
      {" Wed, 21 Oct 2015 07:29:00 GMT\t", 60000ms},
      {"Wed, 21 Oct 2015 07:29:00 GMT; later", 60000ms},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"5 s", std::nullopt},
      {"Wed, 21 Oct 2015 07:29:00", std::nullopt},
      {"21 Oct 2015 07:29:00 GMT", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, kNow + c.after_now), c.wait) << '"' << c.value << '"';
  }
}

// The wait a 429 announces for the host's gate and GitLab's retries: the later of Retry-After and a
// RateLimit-Reset still in the future.
TEST(HttpRetry, AnnouncedWaitTakesTheLaterOfBothHeaders) {
  using std::chrono::milliseconds;
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string soon = std::to_string(now + 20);
  struct Case {
    const char* name;
    pelmar::http::Headers headers;
    std::optional<milliseconds> low, high;  // bounds of the wait; nullopt: none announced
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt, std::nullopt},
      {"seconds", {{"Retry-After", "3"}}, 3000ms, 3000ms},
      {"garbage", {{"Retry-After", "soon"}}, std::nullopt, std::nullopt},
      {"a date gone by", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 0ms, 0ms},
      {"reset ahead", {{"RateLimit-Reset", soon}}, 18000ms, 20000ms},
      {"reset gone by", {{"RateLimit-Reset", std::to_string(now - 5)}}, std::nullopt, std::nullopt},
      {"reset later than Retry-After", {{"Retry-After", "1"}, {"RateLimit-Reset", soon}}, 18000ms, 20000ms},
      {"Retry-After later than reset", {{"Retry-After", "30"}, {"RateLimit-Reset", soon}}, 30000ms, 30000ms},
      {"reset in the year 5138", {{"RateLimit-Reset", "99999999999"}}, 90000000000000ms, 100000000000000ms},
      {"reset beyond any count", {{"RateLimit-Reset", "99999999999999999999"}}, milliseconds::max(),
       milliseconds::max()},
  };
  for (const auto& c : cases) {
    pelmar::http::Response response{.status = 429, .headers = c.headers};
    auto wait = pelmar::http::AnnouncedWait(response);
    ASSERT_EQ(wait.has_value(), c.low.has_value()) << c.name;
    if (!wait) continue;
    EXPECT_GE(*wait, *c.low) << c.name;
    EXPECT_LE(*wait, *c.high) << c.name;
  }
}

}  // namespace
