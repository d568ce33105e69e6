#pragma once
// Working directories this tool made. A directory is marked when the tool creates it, in a
// registry kept outside it (<root>/.pelmar-cli/workdirs/), so that a later run may clear what an
// earlier one left behind while a directory made by anyone else is still refused by the fetch.

#include <string>

namespace pelmar::migration::repository {

enum class WorkDirState {
  Created,  // did not exist: made and marked
  Cleared,  // left behind by an earlier run of this tool: emptied, kept and marked
  Foreign,  // exists and was not made by this tool (or cannot be marked): left alone
};

// Gets a task's working directory ready for a fetch. root is the configured working directory
// (the registry's home), dir the task's directory inside it.
WorkDirState PrepareWorkDir(const std::string& root, const std::string& dir);

// Whether dir is marked as made by this tool, and is still that very directory.
bool IsOwnWorkDir(const std::string& root, const std::string& dir);

// Drops the mark of a directory that is gone.
void ForgetWorkDir(const std::string& root, const std::string& dir);

}  // namespace pelmar::migration::repository
