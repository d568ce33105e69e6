#pragma once
// The process-wide stop request. SIGINT and SIGTERM set it (once the handlers are installed);
// the process runner, the HTTP transport and the task loop read it and wind down like on any
// other failure, so rollback and clean-up run on the ordinary paths.

#include <string>

#include "base/stop.h"

namespace pelmar::base {

// Whether work should stop now: a stop was requested (by a signal or by RequestStop). Inside a
// CleanupScope on this thread only a second request counts, so a rollback started after the
// first Ctrl-C can still talk to the service.
bool StopRequested();
// Whether any stop request arrived, clean-up scopes notwithstanding.
bool Interrupted();
// The signal of the first stop request (SIGINT, SIGTERM), or 0 when none arrived.
int StopSignal();
// How many stop requests arrived; a second one means "hurry": skip rollback, keep only the
// removal of files that hold credentials.
int StopCount();
// Whether a second stop request arrived.
bool Hurry();
// Records a stop request; async-signal-safe.
void RequestStop(int signal);
// Forgets every stop request (tests only).
void ResetStopForTests();
// The reason given to work that was cut short, e.g. "收到中断信号 SIGINT，操作已中止".
std::string StopReason();

// While alive, work on this thread is clean-up (rollback, removal of what a task left) that the
// first stop request must not cut short.
class CleanupScope {
 public:
  CleanupScope();
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;
  ~CleanupScope();
};

// Makes SIGINT and SIGTERM record a stop request instead of ending the process; the previous
// dispositions come back with RestoreStopHandlers.
void InstallStopHandlers();
void RestoreStopHandlers();

// Temporary files and directories that hold credentials. Whoever makes one registers it and
// unregisters it after removing it; RemoveSecretPaths removes whatever is still registered, so
// that no such file outlives an interrupted run.
void RegisterSecretPath(const std::string& path);
void UnregisterSecretPath(const std::string& path);
void RemoveSecretPaths();

}  // namespace pelmar::base
