#include "http/retry.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>

#include "base/text.h"

namespace pelmar::http {

bool RetryableStatus(long status) { return status == 429 || (status >= 500 && status <= 599); }

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  if (auto seconds = base::ParseDigits(value)) {
    constexpr auto kMostSeconds = static_cast<std::uint64_t>(milliseconds::max().count() / 1000);
    if (*seconds > kMostSeconds) return milliseconds::max();
    return milliseconds(static_cast<milliseconds::rep>(*seconds) * 1000);
  }
  const std::string text = base::TrimSpace(value);
  std::tm tm{};
  if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return std::nullopt;
  const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (when <= now) return milliseconds(0);
  // Rounded up: the wait ends at the announced moment, never before it.
  return std::chrono::ceil<milliseconds>(when - now);
}

std::optional<std::chrono::milliseconds> NextRetryDelay(const RetryPolicy& policy, int attempts_made,
                                                        const AttemptResult& attempt, double jitter,
                                                        std::chrono::system_clock::time_point now) {
  if (attempts_made >= policy.max_attempts) return std::nullopt;
  if (!attempt.transport_failure && !RetryableStatus(attempt.status)) return std::nullopt;

  // base * 2^(n-1), capped, then scaled into [half, whole) so that callers spread out.
  auto backoff = policy.base_delay;
  for (int i = 1; i < attempts_made && backoff < policy.max_delay; ++i) backoff *= 2;
  backoff = std::min(backoff, policy.max_delay);
  jitter = std::clamp(jitter, 0.0, 1.0);
  auto delay = std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(backoff.count()) * (0.5 + 0.5 * jitter)));

  if (!attempt.transport_failure && attempt.retry_after) {
    if (auto asked = ParseRetryAfter(*attempt.retry_after, now)) {
      if (*asked > policy.max_retry_after) return std::nullopt;
      delay = std::max<std::chrono::milliseconds>(delay, *asked);
    }
  }
  return delay;
}

double RandomJitter() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace pelmar::http
