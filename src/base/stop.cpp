#include "base/stop.h"

#include <algorithm>
#include <thread>

namespace pelmar::base {

void StopSource::Request(int signal) {
  int expected = 0;
  signal_.compare_exchange_strong(expected, signal, std::memory_order_acq_rel);
  count_.fetch_add(1, std::memory_order_acq_rel);
}

void StopSource::Reset() {
  signal_.store(0, std::memory_order_release);
  count_.store(0, std::memory_order_release);
}

StopToken StopSource::Token() const { return StopToken(*this, 1); }

StopSource& ProcessStop() {
  static StopSource source;
  return source;
}

bool StopToken::SleepFor(std::chrono::milliseconds duration) const {
  // Short slices: a stop request is seen within one of them, whatever the wait.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!ShouldStop()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, until - now));
  }
  return false;
}

int StopExitStatus() {
  const int signal = ProcessStop().Signal();
  return signal > 0 ? 128 + signal : 0;
}

}  // namespace pelmar::base
