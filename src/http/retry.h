#pragma once
// When a read-only or removing call to a service is tried again: the decision table (transport
// failures, 429 and 5xx are worth another attempt; everything else is final), exponential
// back-off with jitter, and Retry-After. Each request layer runs its own loop with these, so
// that every attempt is a newly built and newly signed request; it pauses between attempts with
// its call's StopToken::SleepFor, so that a stop request ends the retries.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::http {

struct RetryPolicy {
  int max_attempts = 4;                        // the first one included
  std::chrono::milliseconds base_delay{500};   // before the second attempt, doubled for each later one
  std::chrono::milliseconds max_delay{8000};   // cap of the doubled delay
  std::chrono::seconds max_retry_after{60};    // a longer Retry-After ends the retries instead
};

// What one attempt came to.
struct AttemptResult {
  bool transport_failure = false;         // no HTTP answer at all (connect, TLS, stall, closed)
  long status = 0;                        // the answer's status when there was one
  std::optional<std::string> retry_after; // the answer's Retry-After header, as sent
};

// 429 and every 5xx status.
bool RetryableStatus(long status);

// The wait a Retry-After value asks for: delta seconds, or until an HTTP date ("Wed, 21 Oct 2015
// 07:28:00 GMT"; one in the past is 0). White space around the value is ignored, and so is
// anything after the date's "GMT". A number too large to count in milliseconds is the longest
// wait there is. Nullopt when the value is neither form.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// The wait before the next attempt, or nullopt when the call ends with this attempt's result.
// attempts_made counts the attempts so far (1 after the first); jitter is in [0, 1) and scales
// the back-off between half and all of its value. A Retry-After longer than the back-off
// replaces it; one beyond max_retry_after ends the retries.
std::optional<std::chrono::milliseconds> NextRetryDelay(const RetryPolicy& policy, int attempts_made,
                                                        const AttemptResult& attempt, double jitter,
                                                        std::chrono::system_clock::time_point now);

// A random jitter in [0, 1).
double RandomJitter();

}  // namespace pelmar::http
