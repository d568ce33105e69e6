#pragma once
// When a call to a service is tried again, and how long to wait first: one decision table
// (transport failures, 429 and 5xx are worth another attempt; everything else is final), one
// back-off with jitter from one random engine, one reading of an announced wait (Retry-After, and
// GitLab's RateLimit-Reset where asked). Each client states its counts and waits as a RetryPolicy
// and runs its attempts through WithRetries, so that every attempt is a newly built (and newly
// signed) request; the pauses obey the call's StopToken, so that a stop request ends the retries.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/stop.h"

namespace pelmar::http {

struct Response;

// One back-off: the wait before attempt n+1 is drawn from [low, high) times n (linear) or times
// 2^(n-1) (doubling), the range's top held at `cap` (and its bottom in proportion); the jitter
// adds up to `added` more. `heed_announced`: an announced wait counts (see RetryPolicy).
struct Backoff {
  std::chrono::milliseconds low{250};
  std::chrono::milliseconds high{500};
  bool linear = false;
  std::chrono::milliseconds cap{8000};
  std::chrono::milliseconds added{0};
  bool heed_announced = true;
};

struct RetryPolicy {
  int max_attempts = 4;                        // the first one included
  std::chrono::milliseconds base_delay{500};   // before the second attempt, doubled for each later one
  std::chrono::milliseconds max_delay{8000};   // cap of the doubled delay
  std::chrono::seconds max_retry_after{60};    // a longer Retry-After ends the retries instead

  // Beyond the plain doubling above (the target layers' policy), what a client may state:
  bool retry_transport_failures = true;        // false: no answer at all is final
  // A request whose kept-alive connection closed before any answer goes once more, on a new
  // connection, without counting as an attempt.
  bool resend_unanswered = false;
  // 5xx (and transport failures); unset: [base_delay / 2, base_delay) doubling up to max_delay.
  std::optional<Backoff> server_error{};
  std::optional<Backoff> rate_limited{};       // 429; unset: as server_error
  // An announced wait: with `announced_replaces`, it is held within [min_announced,
  // max_retry_after] and replaces the back-off (the back-off's `added` jitter still counts);
  // otherwise the wait is at least the announcement and one beyond max_retry_after ends the
  // retries.
  bool announced_replaces = false;
  std::chrono::milliseconds min_announced{0};
  bool read_rate_limit_reset = false;          // GitLab's RateLimit-Reset counts as an announcement
};

// What one attempt came to.
struct AttemptResult {
  bool transport_failure = false;         // no HTTP answer at all (connect, TLS, stall, closed)
  bool closed_before_answer = false;      // of those: a kept-alive connection closed before any answer
  long status = 0;                        // the answer's status when there was one
  std::optional<std::string> retry_after{}; // the answer's Retry-After header, as sent
  std::optional<std::string> rate_limit_reset{};  // the answer's RateLimit-Reset header, as sent
};

// What an exchange came to, for the retry decision.
AttemptResult Observe(const Result<Response>& exchange);

// 429 and every 5xx status.
bool RetryableStatus(long status);

// The wait a Retry-After value asks for: delta seconds, or until an HTTP date ("Wed, 21 Oct 2015
// 07:28:00 GMT"; one in the past is 0). White space around the value is ignored, and so is
// anything after the date's "GMT". A number too large to count in milliseconds is the longest
// wait there is. Nullopt when the value is neither form.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// The wait an answer announces: the later of Retry-After (read by ParseRetryAfter) and, when
// given, RateLimit-Reset (epoch seconds, counted only while in the future); none when neither is
// given or readable.
std::optional<std::chrono::milliseconds> Announced(const std::optional<std::string>& retry_after,
                                                   const std::optional<std::string>& rate_limit_reset,
                                                   std::chrono::system_clock::time_point now);

// The wait before the next attempt, or nullopt when the call ends with this attempt's result.
// attempts_made counts the attempts so far (1 after the first); jitter is in [0, 1).
std::optional<std::chrono::milliseconds> NextRetryDelay(const RetryPolicy& policy, int attempts_made,
                                                        const AttemptResult& attempt, double jitter,
                                                        std::chrono::system_clock::time_point now);

// A random jitter in [0, 1), from the process's one engine for jitter (one per thread).
double RandomJitter();
// A random whole number in [low, high) from the same engine; low when the range is empty.
long long RandomBetween(long long low, long long high);

// Waits before a retry; false when the token said stop first. Tests replace it so that no test
// really sleeps.
using Sleeper = std::function<bool(std::chrono::milliseconds, const base::StopToken&)>;
bool SleepOnToken(std::chrono::milliseconds wait, const base::StopToken& stop);

// The one retry loop: `attempt(seen)` sends one newly built request and fills `seen`; it runs
// again while the policy allows and the pause was not cut short by `stop`. The call ends with the
// last attempt's result.
template <typename Attempt>
auto WithRetries(const RetryPolicy& policy, const base::StopToken& stop, const Sleeper& sleep, Attempt&& attempt)
    -> decltype(attempt(std::declval<AttemptResult&>())) {
  bool resent = false;
  for (int made = 1;; ++made) {
    AttemptResult seen;
    auto result = attempt(seen);
    if (policy.resend_unanswered && seen.closed_before_answer && !resent) {
      resent = true;
      --made;
      continue;
    }
    auto delay = NextRetryDelay(policy, made, seen, RandomJitter(), std::chrono::system_clock::now());
    if (!delay || !(sleep ? sleep(*delay, stop) : SleepOnToken(*delay, stop))) return result;
  }
}

}  // namespace pelmar::http
