#pragma once
// Stop requests and the token that work carries to see them. The process has one source, fed by
// SIGINT and SIGTERM (base/interrupt installs the handlers); the process runner, the HTTP transport,
// the retry loops and the task loop read a token handed to them and wind down like on any other
// failure, so rollback and clean-up run on the ordinary paths.

#include <atomic>
#include <chrono>

namespace pelmar::base {

class StopToken;

// Counts stop requests and remembers the signal of the first.
class StopSource {
 public:
  StopSource() = default;
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // Records a request; async-signal-safe.
  void Request(int signal);
  // How many requests arrived.
  int Count() const { return count_.load(std::memory_order_acquire); }
  // The signal of the first request, or 0 when none arrived.
  int Signal() const { return signal_.load(std::memory_order_acquire); }
  // Forgets every request (tests).
  void Reset();

  // The token of ordinary work: the first request stops it.
  StopToken Token() const;

 private:
  std::atomic<int> signal_{0};
  std::atomic<int> count_{0};
};

// The process's source, set by SIGINT and SIGTERM.
StopSource& ProcessStop();

// A view of a source's requests for one piece of work. Cheap to copy; carried in a task's context,
// a process spec and an HTTP request. There is no default token: work is handed the one of whoever
// asked for it, and only a command's top takes the process's (ProcessStop().Token()).
class StopToken {
 public:
  // This work must stop now. Ordinary work stops at the first request; clean-up work (see
  // ForCleanup) only at the second.
  bool ShouldStop() const { return source_->Count() >= needed_; }
  // A stop was requested for the run, whether or not this piece of work stops for it yet.
  bool Requested() const { return source_->Count() > 0; }
  // A second request arrived: the user wants out now, rollback included.
  bool Repeated() const { return source_->Count() > 1; }
  // The signal of the first request, or 0.
  int Signal() const { return source_->Signal(); }

  // The same requests as seen by clean-up work (a rollback, the removal of what a task left) that
  // the first request must not cut short.
  StopToken ForCleanup() const { return StopToken(*source_, 2); }

  // Waits `duration` in short slices; false when the work had to stop before it was over.
  bool SleepFor(std::chrono::milliseconds duration) const;

 private:
  friend class StopSource;
  StopToken(const StopSource& source, int needed) : source_(&source), needed_(needed) {}

  const StopSource* source_;
  int needed_;
};

// The exit status of a process stopped by the first request of the process source: 128 + its
// signal, else 0.
int StopExitStatus();

}  // namespace pelmar::base
