#pragma once
// Bordered text tables for the task-file generation and listing.

#include <string>
#include <string_view>
#include <vector>

namespace pelmar::draw {

// A header text as shown: upper case, "_" and a "." outside a number become blanks, trimmed.
std::string FormatHeader(std::string_view name);

// Renders the table (borders, formatted centred header, wrapped cells, numeric cells right-aligned).
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// Writes RenderTable(...) to standard output in one write.
void Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace pelmar::draw
