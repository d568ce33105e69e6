#pragma once
// The `status` action.

namespace pelmar::command {

// Answers `status --check`: "pelmar" (not yet available), "config" (the start-up load is the check).
void Status();

}  // namespace pelmar::command
