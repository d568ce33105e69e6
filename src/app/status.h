#pragma once
// The `status` action.

#include <string>

namespace pelmar::command {

// Answers `status --check`: "pelmar" (not yet available), "config" (the start-up load is the check).
// Returns the exit status.
int Status(const std::string& check);

}  // namespace pelmar::command
