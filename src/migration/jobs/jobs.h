#pragma once
// Small helpers the migration jobs and the import run share.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "console/message.h"
#include "migration/task.h"

namespace pelmar::migration::jobs {

// A decimal integer with an optional leading sign and nothing else (no blanks, no suffix),
// within the range of the result type.
Result<int32_t> ParseInt32(std::string_view text);
Result<int64_t> ParseInt64(std::string_view text);

using base::RedactURL;

// Arms the job's closing line "> > > <name> [<to>] 任务失败 " or "... 任务成功 ", chosen by the outcome
// in `result` when the scope ends; arm it first so that it runs after every other armed action.
void ArmStatusLine(ExitActions& exits, const console::Console& out, const Err& result, const std::string& name,
                   const std::string& to);

}  // namespace pelmar::migration::jobs
