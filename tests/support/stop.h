#pragma once
// The token a test's top hands down, as the application's actions do: the process's stop requests
// as ordinary work sees them.

#include "base/stop.h"

namespace pelmar::testing {

inline base::StopToken ProcessToken() { return base::ProcessStop().Token(); }

}  // namespace pelmar::testing
