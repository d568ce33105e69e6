#pragma once
// What one task's transfers print to, obey and show their progress on: handed down to the git
// client and the LFS carry-over, which hand it on to every process they start.

#include <functional>
#include <string_view>

#include "base/stop.h"
#include "console/message.h"

namespace pelmar::transfer {

// What one task's transfers print to, obey and show their progress on.
struct Session {
  console::Console out{};        // the task's console lines
  base::StopToken stop;          // the task's stop token
  std::function<void(std::string_view)> progress{};  // git's live progress; empty: standard error
};

}  // namespace pelmar::transfer
