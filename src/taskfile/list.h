#pragma once
// Shows a task file as a console table, followed by the absolute path it was read from.

#include <string>

namespace pelmar::list {

// Lists the project list; the second header names the target organisation.
void Projects(const std::string& orgID, const std::string& projectsListFilePath);

// Lists the user map.
void Users(const std::string& userMapPath);

}  // namespace pelmar::list
