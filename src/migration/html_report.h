#pragma once
// The report as one self-contained HTML page: totals, the tasks finished over time, the slowest and
// the largest tasks, the failures grouped by job and reason, sync conflicts and frozen sources, and
// a table of every row. No request leaves the page (its policy forbids any): styles, the small
// sorting and filtering script and the SVG charts are all inline, and the page reads in full
// without the script. Every text from a record is escaped.

#include <chrono>
#include <string>
#include <vector>

#include "migration/record.h"

namespace pelmar::report {

// What the page says about where its rows come from.
struct PageSource {
  std::vector<std::string> journals;  // the journals the rows were read from; empty: this run
  // Every row of the project list is known (a run, or journals read with the project list).
  bool all_rows_known = true;
  std::chrono::system_clock::time_point generated = std::chrono::system_clock::now();
};

// The page's bytes.
std::string RenderHtml(const std::vector<migration::TaskRecord>& records, const PageSource& source = {});

// Text made safe for HTML text and quoted attribute values.
std::string EscapeHtml(const std::string& text);

}  // namespace pelmar::report
