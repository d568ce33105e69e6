#pragma once
// Small helpers the migration jobs and the import run share.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace pelmar::migration::jobs {

// A decimal integer with an optional leading sign and nothing else (no blanks, no suffix),
// within the range of the result type.
Result<int32_t> ParseInt32(std::string_view text);
Result<int64_t> ParseInt64(std::string_view text);

using base::RedactURL;

}  // namespace pelmar::migration::jobs
