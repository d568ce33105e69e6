#pragma once
// The per-task report of an import run (or of a dry run): one record per project-list row,
// written as CSV, JSON or an HTML page (html_report.h) when the run ends, or later from journals.
// It carries the reasons the console's fixed lines leave out.

#include <string>
#include <vector>

#include "base/error.h"
#include "migration/html_report.h"
#include "migration/record.h"

namespace pelmar::report {

enum class Format { kCsv, kJson, kHtml };

// The format named by the file's extension (".csv", ".json" or ".html", any case); an error otherwise.
Result<Format> FormatOf(const std::string& path);

// Checks, before a run starts, that a report can be written to path: a known extension and an
// existing directory. Nothing is created.
Err CheckTarget(const std::string& path);

// The report's bytes: a header row and one row per record (CSV), an array of objects (JSON), or the
// page (HTML; source says where its rows come from). Passwords inside addresses are removed from
// the source and the reason.
std::string Render(const std::vector<migration::TaskRecord>& records, Format format, const PageSource& source = {});

// Writes the report to path, replacing it as a whole (a partly written report never remains).
Err Write(const std::string& path, const std::vector<migration::TaskRecord>& records,
          const PageSource& source = {});

}  // namespace pelmar::report
