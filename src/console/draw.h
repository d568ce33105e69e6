#pragma once
// Bordered text tables for the task-file generation and listing.

#include <string>
#include <string_view>
#include <vector>

namespace pelmar::console {

// A header text as shown: upper case, "_" and a "." outside a number become blanks, trimmed.
std::string FormatHeader(std::string_view name);

// Splits words into lines joined by single spaces, each at most `limit` columns wide unless that
// costs more than an overlong line, with the least sum of squared slack over all lines but the last.
// No word may be wider than `limit`.
std::vector<std::string> WrapWords(const std::vector<std::string>& words, int limit);

// Renders the table (borders, formatted centred header, wrapped cells, numeric cells right-aligned).
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// Writes RenderTable(...) to standard output, in pieces of about 64 KiB for a long table.
void Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace pelmar::console
