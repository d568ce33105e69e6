#pragma once
// A pause that every request of one group keeps, whichever task's answer announced it: a
// service's rate limit counts all parallel tasks of a run alike (one token, one budget), so once
// an answer says the budget is spent, or asks for a retry after a while, nobody sends before that
// time. Unlike the per-host gate of http.h (a 429 holds the other workers, the holder waits on its
// own terms), the task that learnt of the pause keeps it too, and the waits go through the
// caller's Sleeper, so that tests replace the clock and a stop request ends them at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/stop.h"
#include "http/retry.h"

namespace pelmar::http {

struct Pause {
  std::chrono::system_clock::time_point until{};
  int reason = 0;          // the caller's own tag for why (it chooses the console line)
  std::uint64_t serial = 0;  // tells one pause from the next, so each is announced once
};

// Pauses the group `key` until `until` (a pause only ever moves later; a later one takes its
// reason). A moment already past is no pause.
void PauseUntil(const std::string& key, std::chrono::system_clock::time_point until, int reason);

// The group's pause while it lasts.
std::optional<Pause> CurrentPause(const std::string& key);

// Waits until the group's pause is over: `sleep` for what is left of it, `announce` first (once
// for each pause this call waits on). A sleep that ran its course ends that pause, even when a
// test's Sleeper did not really wait. Fails with the cause kStopped, without waiting further,
// when the token says stop.
Err WaitOutPause(const std::string& key, const base::StopToken& stop, const Sleeper& sleep,
                 const std::function<void(const Pause&)>& announce);

}  // namespace pelmar::http
