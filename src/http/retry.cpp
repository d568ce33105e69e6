#include "http/retry.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <random>
#include <thread>

#include "base/interrupt.h"

namespace pelmar::http {

bool RetryableStatus(long status) { return status == 429 || (status >= 500 && status <= 599); }

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    long long seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc::result_out_of_range) return std::chrono::seconds::max();
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  // The HTTP date form, e.g. "Wed, 21 Oct 2015 07:28:00 GMT".
  std::tm tm{};
  std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (when <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(when - now);
}

std::optional<std::chrono::milliseconds> NextRetryDelay(const RetryPolicy& policy, int attempts_made,
                                                        const AttemptResult& attempt, double jitter,
                                                        std::chrono::system_clock::time_point now) {
  if (base::StopRequested()) return std::nullopt;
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

bool PauseBeforeRetry(std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!base::StopRequested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  return false;
}

}  // namespace pelmar::http
