#pragma once
// The order in which a run starts its rows: list order, or with --order size the largest
// repositories first, so that at --jobs N the biggest copy does not start last and leave the run
// waiting on it alone. Sizes come from an earlier dry run's report (--sizes), else from the source
// (GitLab's statistics; a local repository measured on disk).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "migration/plan.h"
#include "migration/report.h"

namespace pelmar::order {

// What a local repository takes on disk, in bytes: its git data, and its Git LFS objects
// (lfs/objects inside the git directory). Unknown when the directory cannot be read.
struct LocalSize {
  std::optional<int64_t> repository;
  std::optional<int64_t> lfs;
};
LocalSize MeasureLocal(const std::string& dir);

// When a local repository last changed, for the dry run's inventory: the newest committer date of
// the commits its branches and tags point at (an annotated tag through to its commit), in UTC as
// GitLab writes a project's last activity ("2024-11-02T17:41:12.000Z"). Empty when there is no such
// commit or the repository cannot be read.
std::string LocalLastActivity(const std::string& dir, const base::StopToken& stop);

// One row of a dry run's report whose size is known: its source (as the report shows it, without
// a password) and target, and its git data plus LFS objects in bytes.
struct KnownSize {
  std::string source;
  std::string target;
  int64_t bytes = 0;
};

// The known sizes in an earlier dry run's report (.csv or .json, as --report writes them); rows of
// unknown size are left out. An error, in words for the console, when the file cannot be read or
// is no such report.
Result<std::vector<KnownSize>> ReadSizes(const std::string& path);

// The same from the report's text, read as `format` (CSV or JSON; HTML has no sizes to read back);
// `path` only names the file in the errors.
Result<std::vector<KnownSize>> ParseSizes(const std::string& path, report::Format format, const std::string& data);

// Each row's size from a report's entries, matched by source and target; none where the report
// has no entry for the row.
std::vector<std::optional<int64_t>> MatchSizes(const std::vector<run::ImportProjectInstance>& rows,
                                               const std::vector<KnownSize>& known);

// Each row's size as its source reports it: GitLab's statistics (asked on `threads` threads), a
// local repository measured on disk, nothing for a generic git host.
std::vector<std::optional<int64_t>> SourceSizes(const run::Plan& plan, int threads);

// Row indices to start in: known sizes largest first (equal sizes in list order), then the rows of
// unknown size in list order.
std::vector<size_t> LargestFirst(const std::vector<std::optional<int64_t>>& sizes);

}  // namespace pelmar::order
