#pragma once
// Rollback: the removal of a target repository that a task created and could not finish, so that
// nothing is left half-made and the row can simply run again. The data job arms it once it found
// the new repository, the creation job when its own checks fail, and the row runner covers what
// no job reached.

#include <string>

#include "migration/context.h"
#include "pelmar/pelmar.h"

namespace pelmar::migration {

// Deletes the target repository and reports the outcome on the task's console; never fails the
// caller. `warning` opens it (empty: the data job's own words). A first stop request does not cut
// it short; after a second one it is skipped with a line that asks for the removal by hand. Marks
// the context's removal as tried.
void RollBack(TaskContext& ctx, target::API& client, const std::string& pid, const std::string& orgID,
              const std::string& warning = "");

// The rollback of a repository that the task created but whose id it does not know: looks it up
// by its path, then as above.
void RollBackByPath(TaskContext& ctx, target::API& client, const std::string& path, const std::string& orgID,
                    const std::string& warning = "");

}  // namespace pelmar::migration
