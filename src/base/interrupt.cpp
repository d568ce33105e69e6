#include "base/interrupt.h"

#include <atomic>

namespace pelmar::base {

namespace {

std::atomic<int> first_signal{0};
std::atomic<int> stop_count{0};

}  // namespace

bool StopRequested() { return stop_count.load(std::memory_order_acquire) > 0; }

int StopSignal() { return first_signal.load(std::memory_order_acquire); }

int StopCount() { return stop_count.load(std::memory_order_acquire); }

void RequestStop(int signal) {
  int expected = 0;
  first_signal.compare_exchange_strong(expected, signal, std::memory_order_acq_rel);
  stop_count.fetch_add(1, std::memory_order_acq_rel);
}

void ResetStopForTests() {
  first_signal.store(0, std::memory_order_release);
  stop_count.store(0, std::memory_order_release);
}

}  // namespace pelmar::base
