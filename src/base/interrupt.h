#pragma once
// The signal side of stop requests: SIGINT and SIGTERM become requests of the process's stop
// source (base/stop.h) while the handlers are installed. And the temporary files that hold
// credentials, which must not outlive an interrupted run.

#include <string>

#include "base/stop.h"

namespace pelmar::base {

// Makes SIGINT and SIGTERM record a stop request of ProcessStop() instead of ending the process;
// the previous dispositions come back with RestoreStopHandlers.
void InstallStopHandlers();
void RestoreStopHandlers();

// Temporary files and directories that hold credentials. Whoever makes one registers it and
// unregisters it after removing it; RemoveSecretPaths removes whatever is still registered, so
// that no such file outlives an interrupted run.
void RegisterSecretPath(const std::string& path);
void UnregisterSecretPath(const std::string& path);
void RemoveSecretPaths();

}  // namespace pelmar::base
