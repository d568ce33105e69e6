// Announced waits: Retry-After (seconds or an HTTP date) and RateLimit-Reset read any text as a
// wait of zero or more, or as none, and the retry decision built on them never faults.

#include <chrono>

#include "fuzz_support.h"
#include "http/retry.h"

using namespace pelmar::fuzz;
namespace http = pelmar::http;
using std::chrono::milliseconds;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(Text(data, size));
  // A fixed clock makes a saved input give the same waits on every run, also when the text is an
  // HTTP date.
  const auto now = std::chrono::system_clock::from_time_t(1445412480);
  auto wait = http::ParseRetryAfter(text, now);
  Expect(!wait || *wait >= milliseconds(0), "a Retry-After wait is never negative");
  auto announced = http::Announced(text, text, now);
  Expect(!announced || *announced >= milliseconds(0), "an announced wait is never negative");
  // When Retry-After yields a wait, the combined announcement must exist and be no shorter; a wait
  // read from the second header may only lengthen it.
  Expect(!wait || (announced && *announced >= *wait), "the announcement is the later of both headers");

  http::RetryPolicy plain;
  http::RetryPolicy replacing{.max_retry_after = std::chrono::seconds(600)};
  replacing.announced_replaces = true;
  replacing.read_rate_limit_reset = true;
  replacing.rate_limited = http::Backoff{.low = milliseconds(100), .high = milliseconds(100), .added = milliseconds(300)};
  // The same text stands in both headers, so one input exercises both readers.
  http::AttemptResult seen{.status = 429, .retry_after = text, .rate_limit_reset = text};
  for (double jitter : {0.0, 0.5, 0.999}) {
    auto delay = http::NextRetryDelay(plain, 1, seen, jitter, now);
    Expect(!delay || *delay <= std::max<milliseconds>(plain.max_delay, plain.max_retry_after),
           "a wait stays within the policy's limits");
    auto held = http::NextRetryDelay(replacing, 1, seen, jitter, now);
    // The bound is the 600 s limit plus the 300 ms that the rate-limited backoff may add: 600000 +
    // 300 = 600300 ms. Here a delay is also required, since the status is 429.
    Expect(held && *held <= milliseconds(600300), "a replacing announcement is held within its limits");
  }
  return 0;
}
