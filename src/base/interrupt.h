#pragma once
// The process-wide stop request. SIGINT and SIGTERM set it (once the handlers are installed);
// the process runner, the HTTP transport and the task loop read it and wind down like on any
// other failure, so rollback and clean-up run on the ordinary paths.

namespace pelmar::base {

// Whether a stop was requested (by a signal or by RequestStop).
bool StopRequested();
// The signal of the first stop request (SIGINT, SIGTERM), or 0 when none arrived.
int StopSignal();
// How many stop requests arrived; a second one means "hurry": skip rollback, keep only the
// removal of files that hold credentials.
int StopCount();
// Records a stop request; async-signal-safe.
void RequestStop(int signal);
// Forgets every stop request (tests only).
void ResetStopForTests();

}  // namespace pelmar::base
