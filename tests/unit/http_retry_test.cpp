/*
 * Checks the retry decisions and the loop that acts on them, without a network. Tables give
 * NextRetryDelay a policy, the attempts already made, what the last attempt came to, a jitter and
 * a fixed time, and compare the exact wait, or nullopt when the call ends. ParseRetryAfter and
 * AnnouncedWait, which turn headers into waits, have tables of their own. WithRetries then runs on
 * scripted answers with a sleeper that records its pauses, so no retry waits in real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/retry.h"
#include "stop.h"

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

// The back-off is drawn from the upper half of the doubled base: 250 to 500 ms for the first
// retry, 1000 to 2000 ms for the third. Jitter 0.999 gives 250 + 0.999 * 250 = 499.75, and the
// fraction is dropped. attempts_made includes the first attempt, so 4 uses up this policy.
TEST(HttpRetry, DecisionTable) {
  const RetryPolicy policy;  // 4 attempts, 500 ms doubling, capped at 8 s, Retry-After up to 60 s
  struct Case {
    const char* name;
    int attempts_made;
    AttemptResult attempt;
    double jitter;
    std::optional<std::chrono::milliseconds> delay;  // nullopt: the call ends here
  };
  // Retry-After and the back-off combine as a maximum: 3 s beats 250 ms, while 0 s after three
  // attempts leaves 1000 ms standing. 60 s is accepted, but 61 s ends the call instead of being
  // shortened to the limit. An unreadable value has the effect of a missing header.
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

// The cap applies before the jitter: at 5000 ms the range is 2500 to 5000, so 0.999 gives 2500 +
// 2497.5, cut to 4997. 19 is the highest count of attempts that a policy of 20 still lets through.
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
  // A count of seconds is plain digits with optional white space around it; a sign, a fraction or
  // a unit makes the value unreadable. A count too large saturates instead of wrapping:
  // 9223372036854775 s still fits in 64 bits as milliseconds, one second more does not. A date
  // gone by reads as 0 ms, which is not the same as nullopt for unreadable text.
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
      // Dates beyond the system clock's reach in either direction are counted, not overflowed.
      {"Wed, 21 Oct 0015 07:20:07 GMT", 0ms},
      {"Fri, 31 Dec 9999 23:59:59 GMT", milliseconds((253402300799LL - 1445412480LL) * 1000)},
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
    // The 1500 us row has 59998.5 ms to go, which must come out as 59999.
    EXPECT_EQ(ParseRetryAfter(c.value, kNow + c.after_now), c.wait) << '"' << c.value << '"';
  }
}

// The wait a 429 announces for the host's gate and GitLab's retries: the later of Retry-After and a
// RateLimit-Reset still in the future.
TEST(HttpRetry, AnnouncedWaitTakesTheLaterOfBothHeaders) {
  using std::chrono::milliseconds;
  // AnnouncedWait takes no time argument, so the resets are built from the real clock. The
  // fraction of the second is cut off here, so a reset 20 s ahead is at most 20000 ms away at the
  // call; the lower bound of 18000 leaves room for a slow run.
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string soon = std::to_string(now + 20);
  struct Case {
    const char* name;
    pelmar::http::Headers headers;
    std::optional<milliseconds> low, high;  // bounds of the wait; nullopt: none announced
  };
  // A Retry-After date gone by still announces a wait, of 0 ms, while a reset gone by announces
  // none. Where Retry-After in seconds decides, both bounds are equal because the clock plays no
  // part.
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
    // Leaves the test on a mismatch, so that the bounds below are not read from an empty optional.
    ASSERT_EQ(wait.has_value(), c.low.has_value()) << c.name;
    if (!wait) continue;
    EXPECT_GE(*wait, *c.low) << c.name;
    EXPECT_LE(*wait, *c.high) << c.name;
  }
}

}  // namespace

namespace {

using pelmar::http::Backoff;
using pelmar::http::WithRetries;

// A policy in GitLab's shape: linear 5xx waits that ignore announcements, doubling 429 waits
// with added jitter, announcements that replace the back-off within limits, no retry of a
// transport failure but one free resend of an unanswered request.
RetryPolicy GitlabShaped() {
  // Linear waits multiply the range by the attempt count, so the third 5xx wait starts at 3 * 700
  // = 2100 ms. The 429 range has equal ends, which leaves the added part as its sole source of
  // jitter.
  RetryPolicy policy;
  policy.max_attempts = 6;
  policy.retry_transport_failures = false;
  policy.resend_unanswered = true;
  policy.server_error = Backoff{.low = 700ms, .high = 900ms, .linear = true, .cap = 600000ms, .heed_announced = false};
  policy.rate_limited = Backoff{.low = 100ms, .high = 100ms, .cap = 1600ms, .added = 300ms};
  policy.announced_replaces = true;
  policy.min_announced = 100ms;
  policy.max_retry_after = std::chrono::seconds(600);
  policy.read_rate_limit_reset = true;
  return policy;
}

TEST(HttpRetry, ShapedPolicyDecisionTable) {
  const RetryPolicy policy = GitlabShaped();
  const std::string reset_in_20s = std::to_string(1445412480 + 20);
  struct Case {
    const char* name;
    int attempts_made;
    AttemptResult attempt;
    double jitter;
    std::optional<std::chrono::milliseconds> delay;
  };
  // The fifth 5xx wait with jitter 0.5 is 5 * (700 + 0.5 * 200) = 4000 ms. A 429 gets its added
  // jitter on top of whichever wait was chosen: 100 + 0.5 * 300 = 250, or 7000 + 150 = 7150 when
  // announced. An announcement beyond the limit is shortened to 600 s here, where the default
  // policy ends the call.
  const std::vector<Case> cases = {
      {"5xx, first retry, least jitter", 1, Status(502), 0.0, 700ms},
      {"5xx, first retry, most jitter", 1, Status(502), 0.999, 899ms},
      {"5xx grows linearly", 3, Status(500), 0.0, 2100ms},
      {"5xx fifth retry", 5, Status(503), 0.5, 4000ms},
      {"no seventh attempt", 6, Status(503), 0.0, std::nullopt},
      {"5xx ignores Retry-After", 1, Status(503, "30"), 0.0, 700ms},
      {"transport failure is final", 1, Transport(), 0.0, std::nullopt},
      {"429 without announcement", 1, Status(429), 0.0, 100ms},
      {"429 adds its jitter", 1, Status(429), 0.5, 250ms},
      {"429 doubles", 3, Status(429), 0.0, 400ms},
      {"429 doubling stops at 1.6 s", 5, Status(429), 0.0, 1600ms},
      {"429 announced replaces the back-off", 3, Status(429, "7"), 0.0, 7000ms},
      {"429 announced keeps the added jitter", 1, Status(429, "7"), 0.5, 7150ms},
      {"429 announced too short is held at 100 ms", 1, Status(429, "0"), 0.0, 100ms},
      {"429 announced too long is held at ten minutes", 1, Status(429, "86400"), 0.0, 600000ms},
      {"429 RateLimit-Reset counts", 1, {.status = 429, .retry_after = "1", .rate_limit_reset = reset_in_20s}, 0.0,
       20000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextRetryDelay(policy, c.attempts_made, c.attempt, c.jitter, kNow), c.delay) << c.name;
  }
}

// The loop: attempts until the policy says stop, pauses through the sleeper, the free resend
// of an unanswered request, and a pause cut short ends the call with what it has.
TEST(HttpRetry, OneLoopForEveryClient) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<AttemptResult> answers;  // what each attempt comes to; the last repeats
    bool sleeper_says_stop;
    int attempts;
    size_t pauses;
  };
  AttemptResult closed = Transport();
  closed.closed_before_answer = true;
  // When the policy runs its course there is one pause fewer than attempts, as in 6 and 5. The
  // free resend adds an attempt but no pause. When the sleeper reports a stop, its pause is
  // counted but no attempt follows.
  const Case cases[] = {
      {"an answer ends it", GitlabShaped(), {Status(200)}, false, 1, 0},
      {"5xx until the count is spent", GitlabShaped(), {Status(500)}, false, 6, 5},
      {"a 429 then an answer", GitlabShaped(), {Status(429), Status(200)}, false, 2, 1},
      {"unanswered goes once more, unpaused", GitlabShaped(), {closed, Status(200)}, false, 2, 0},
      {"unanswered twice is final", GitlabShaped(), {closed}, false, 2, 0},
      {"without the free resend it is a transport failure", RetryPolicy{}, {closed}, false, 4, 3},
      {"a stop in the pause ends it", GitlabShaped(), {Status(503)}, true, 1, 1},
      {"a single attempt", RetryPolicy{.max_attempts = 1}, {Status(503)}, false, 1, 0},
  };
  for (const Case& c : cases) {
    int attempts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    // Returning false tells the loop that the pause was cut short. The waits are collected, but
    // the test compares just their number.
    pelmar::http::Sleeper sleeper = [&](std::chrono::milliseconds wait, const pelmar::base::StopToken&) {
      pauses.push_back(wait);
      return !c.sleeper_says_stop;
    };
    // The loop decides on what the callback writes to seen and hands back the callback's last
    // return value; returning the running count shows which attempt the result came from.
    int result = WithRetries(c.policy, pelmar::testing::ProcessToken(), sleeper, [&](AttemptResult& seen) {
      // The index stops at the last answer, so one entry is enough for a run of failures. answers
      // must not be empty, or size() - 1 would wrap.
      seen = c.answers[std::min(static_cast<size_t>(attempts), c.answers.size() - 1)];
      return ++attempts;
    });
    EXPECT_EQ(result, c.attempts) << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(pauses.size(), c.pauses) << c.name;
  }
}

}  // namespace
