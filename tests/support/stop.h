#pragma once
// The token a test's top hands down, as the application's actions do: the process's stop requests
// as ordinary work sees them.

#include "base/stop.h"
#include "transfer/session.h"

namespace pelmar::testing {

inline base::StopToken ProcessToken() { return base::ProcessStop().Token(); }
// Standard output, the process's stop requests, standard error.
inline transfer::Session ProcessSession() { return {.out = {}, .stop = ProcessToken()}; }

}  // namespace pelmar::testing
