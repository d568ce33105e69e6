/*
 * Wraps the base integer parsers for the jobs and arms a job's closing status line.
 */
#include "migration/jobs/jobs.h"

#include "base/decimal.h"
#include "console/message.h"

namespace pelmar::migration::jobs {

Result<int32_t> ParseInt32(std::string_view text) { return base::ParseInt32(text); }
Result<int64_t> ParseInt64(std::string_view text) { return base::ParseInt64(text); }

void ArmStatusLine(ExitActions& exits, const console::Console& out, const Err& result, const std::string& name,
                   const std::string& to) {
  // The outcome is captured by reference and read when the action runs, so it must outlive it; the
  // console and names are copied.
  exits.Arm([&result, out, name, to] {
    if (result) {
      out.FailedPrintln(base::Sprintf("> > > %s [%s] 任务失败 ", name, to));
    } else {
      out.SuccessPrintln(base::Sprintf("> > > %s [%s] 任务成功 ", name, to));
    }
  });
}

}  // namespace pelmar::migration::jobs
