#pragma once
// Bordered text tables for the task-file generation and listing.

#include <string>
#include <vector>

namespace pelmar::draw {

// Renders the table (borders, formatted centred header, wrapped cells, numeric cells right-aligned).
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// Writes RenderTable(...) to standard output in one write.
void Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace pelmar::draw
