/*
 * Works out whether a failed call gets another attempt and how long to wait before it. Observe
 * boils an exchange down to an AttemptResult; NextRetryDelay checks that against the policy, takes
 * a back-off delay from Draw and combines it with the wait that Announced reads from the headers.
 * The current time and the jitter are passed in, so these decisions repeat for the same inputs;
 * the randomness itself comes from Engine.
 */
#include "http/retry.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>

#include "base/text.h"
#include "http/http.h"

namespace pelmar::http {

namespace {

using std::chrono::milliseconds;

// From `now` until a moment given in whole seconds since the epoch; none once it has come. A
// moment too far off to count in milliseconds is the longest wait there is.
std::optional<milliseconds> UntilEpochSecond(std::uint64_t epoch, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = duration_cast<milliseconds>(now.time_since_epoch());
  const auto whole = duration_cast<seconds>(since);
  if (whole.count() < 0 || epoch <= static_cast<std::uint64_t>(whole.count())) return std::nullopt;
  const std::uint64_t ahead = epoch - static_cast<std::uint64_t>(whole.count());
  constexpr auto kMostSeconds = static_cast<std::uint64_t>(milliseconds::max().count() / 1000);
  if (ahead > kMostSeconds) return milliseconds::max();
  // With now at 100.250 s and epoch 103, 3 whole seconds lie ahead and the fraction already
  // elapsed comes off: 3000 - 250 = 2750 ms.
  return milliseconds(static_cast<milliseconds::rep>(ahead) * 1000) - (since - whole);
}

std::mt19937_64& Engine() {
  // One engine per thread, seeded on first use, so drawing needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// The back-off's wait before attempt `made + 1` for a jitter in [0, 1).
milliseconds Draw(const Backoff& backoff, int made, double jitter) {
  milliseconds high = backoff.high;
  if (backoff.linear) {
    // Dividing the cap first avoids overflowing the product: with high 500 and cap 8000, attempt
    // 17 exceeds 8000 / 500 = 16 and takes the cap.
    high = high.count() > 0 && made > backoff.cap / high ? backoff.cap : high * made;
  } else {
    for (int i = 1; i < made && high < backoff.cap; ++i) high *= 2;
  }
  high = std::min(high, backoff.cap);
  // The bottom keeps the ratio of low to high: 250 and 500 after 3 doubling attempts give a top of
  // 2000 and a bottom of 2000 * 250 / 500 = 1000, so jitter 0.5 waits 1500 ms. The test keeps a
  // zero high from dividing by zero.
  const milliseconds low =
      backoff.high.count() > 0 ? milliseconds(high.count() * backoff.low.count() / backoff.high.count()) : high;
  auto spread = static_cast<milliseconds::rep>(static_cast<double>((high - low).count()) * jitter);
  auto added = static_cast<milliseconds::rep>(static_cast<double>(backoff.added.count()) * jitter);
  return low + milliseconds(spread) + milliseconds(added);
}

}  // namespace

AttemptResult Observe(const Result<Response>& exchange) {
  AttemptResult seen;
  if (!exchange) {
    seen.transport_failure = true;
    seen.closed_before_answer = exchange.error().cause == Cause::kClosedBeforeAnswer;
    return seen;
  }
  seen.status = exchange->status;
  seen.retry_after = exchange->Header("Retry-After");
  seen.rate_limit_reset = exchange->Header("RateLimit-Reset");
  return seen;
}

bool RetryableStatus(long status) { return status == 429 || (status >= 500 && status <= 599); }

std::optional<milliseconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  if (auto seconds = base::ParseDigits(value)) {
    constexpr auto kMostSeconds = static_cast<std::uint64_t>(milliseconds::max().count() / 1000);
    if (*seconds > kMostSeconds) return milliseconds::max();
    return milliseconds(static_cast<milliseconds::rep>(*seconds) * 1000);
  }
  const std::string text = base::TrimSpace(value);
  std::tm tm{};
  if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return std::nullopt;
  // Counted in whole seconds first: a date centuries away (year 15, year 9999) is beyond what the
  // system clock's nanoseconds can hold, so it never becomes a time_point.
  const auto since = now.time_since_epoch();
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(since);
  // timegm reads the parsed fields as UTC, where mktime would apply the local time zone.
  const long long ahead = static_cast<long long>(timegm(&tm)) - static_cast<long long>(now_seconds.count());
  constexpr long long kMostSeconds = milliseconds::max().count() / 1000 - 1;
  if (ahead > kMostSeconds) return milliseconds::max();
  // Rounded up: the wait ends at the announced moment, never before it.
  const long long wait = ahead * 1000 - std::chrono::floor<milliseconds>(since - now_seconds).count();
  if (wait <= 0) return milliseconds(0);
  return milliseconds(wait);
}

std::optional<milliseconds> Announced(const std::optional<std::string>& retry_after,
                                      const std::optional<std::string>& rate_limit_reset,
                                      std::chrono::system_clock::time_point now) {
  std::optional<milliseconds> announced;
  auto announce = [&](milliseconds wait) { announced = announced ? std::max(*announced, wait) : wait; };
  if (retry_after) {
    if (auto wait = ParseRetryAfter(*retry_after, now)) announce(*wait);
  }
  if (rate_limit_reset) {
    if (auto epoch = base::ParseDigits(*rate_limit_reset)) {
      // A reset already past announces nothing, whereas a past Retry-After date counts as an
      // announced wait of 0.
      if (auto until = UntilEpochSecond(*epoch, now)) announce(*until);
    }
  }
  return announced;
}

std::optional<milliseconds> NextRetryDelay(const RetryPolicy& policy, int attempts_made, const AttemptResult& attempt,
                                           double jitter, std::chrono::system_clock::time_point now) {
  if (attempts_made >= policy.max_attempts) return std::nullopt;
  // A transport failure carries status 0, which RetryableStatus would reject, so the policy's own
  // flag decides for it.
  if (attempt.transport_failure ? !policy.retry_transport_failures : !RetryableStatus(attempt.status)) {
    return std::nullopt;
  }
  const Backoff plain{.low = policy.base_delay / 2, .high = policy.base_delay, .cap = policy.max_delay};
  // A 429 without its own back-off falls through to server_error and then to the plain doubling,
  // the same path a transport failure takes.
  const Backoff& backoff = attempt.status == 429 && policy.rate_limited ? *policy.rate_limited
                           : policy.server_error                       ? *policy.server_error
                                                                       : plain;
  jitter = std::clamp(jitter, 0.0, 1.0);
  milliseconds delay = Draw(backoff, attempts_made, jitter);
  if (attempt.transport_failure || !backoff.heed_announced) return delay;
  auto asked = Announced(attempt.retry_after, policy.read_rate_limit_reset ? attempt.rate_limit_reset : std::nullopt,
                         now);
  if (!asked) return delay;
  const milliseconds most = policy.max_retry_after;
  if (policy.announced_replaces) {
    auto added = static_cast<milliseconds::rep>(static_cast<double>(backoff.added.count()) * jitter);
    // std::clamp requires min_announced to be no greater than max_retry_after. The jitter is added
    // afterwards, so the wait may pass the maximum: 90 s asked against a limit of 60 s, with 1000
    // ms added at jitter 0.5, gives 60500 ms.
    return std::clamp(*asked, policy.min_announced, most) + milliseconds(added);
  }
  // An announcement of 61 s against a limit of 60 s ends the call here; a shorter one can only
  // lengthen the back-off.
  if (*asked > most) return std::nullopt;
  return std::max(delay, *asked);
}

double RandomJitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(Engine()); }

long long RandomBetween(long long low, long long high) {
  if (high <= low) return low;
  // The distribution includes both its ends, hence high - 1: bounds 0 and 3 give 0, 1 or 2.
  return std::uniform_int_distribution<long long>(low, high - 1)(Engine());
}

bool SleepOnToken(milliseconds wait, const base::StopToken& stop) { return stop.SleepFor(wait); }

}  // namespace pelmar::http
