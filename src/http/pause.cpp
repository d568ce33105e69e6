/*
 * Keeps one process-wide table of pauses by key, so that a time limit recorded by one thread makes
 * the others wait too. PauseUntil writes an entry, CurrentPause reads it and drops it once
 * expired, and WaitOutPause loops over CurrentPause until none is left. The lock is taken afresh
 * for each table access and is not held while announcing or sleeping, so other threads can move a
 * pause meanwhile.
 */
#include "http/pause.h"

#include <map>
#include <mutex>

namespace pelmar::http {

namespace {

std::mutex g_pauses_lock;
std::uint64_t g_serial = 0;

std::map<std::string, Pause>& Pauses() {
  static std::map<std::string, Pause> pauses;
  return pauses;
}

// Worded as http::Do words a request its token stopped.
Err Stopped() {
  Error error("the transfer was stopped by an interrupt");
  error.cause = Cause::kStopped;
  return error;
}

}  // namespace

void PauseUntil(const std::string& key, std::chrono::system_clock::time_point until, int reason) {
  if (until <= std::chrono::system_clock::now()) return;
  std::lock_guard guard(g_pauses_lock);
  auto it = Pauses().find(key);
  // An equal or earlier moment leaves the entry and its serial alone, so several answers naming
  // the same time cause one announcement per waiting call.
  if (it != Pauses().end() && it->second.until >= until) return;
  Pauses()[key] = Pause{.until = until, .reason = reason, .serial = ++g_serial};
}

std::optional<Pause> CurrentPause(const std::string& key) {
  std::lock_guard guard(g_pauses_lock);
  auto it = Pauses().find(key);
  if (it == Pauses().end()) return std::nullopt;
  if (it->second.until <= std::chrono::system_clock::now()) {
    Pauses().erase(it);
    return std::nullopt;
  }
  return it->second;
}

Err WaitOutPause(const std::string& key, const base::StopToken& stop, const Sleeper& sleep,
                 const std::function<void(const Pause&)>& announce) {
  // Serials start at 1, so 0 stands for nothing announced yet.
  std::uint64_t announced = 0;
  while (true) {
    if (stop.ShouldStop()) return Stopped();
    auto pause = CurrentPause(key);
    if (!pause) return std::nullopt;
    if (pause->serial != announced) {
      announced = pause->serial;
      if (announce) announce(*pause);
    }
    // Rounded up, since 0.4 ms cut down to 0 would end the wait before the pause does.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(pause->until - std::chrono::system_clock::now());
    left = std::max(left, std::chrono::milliseconds(0));
    bool slept = sleep ? sleep(left, stop) : SleepOnToken(left, stop);
    if (!slept) return Stopped();
    // The wait ran its course: that pause is over. One announced meanwhile (a later reset) is
    // kept, and waited for in turn.
    std::lock_guard guard(g_pauses_lock);
    auto it = Pauses().find(key);
    if (it != Pauses().end() && it->second.serial == pause->serial) Pauses().erase(it);
  }
}

}  // namespace pelmar::http
