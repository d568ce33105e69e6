#pragma once
// Whole numbers written in decimal, as the platforms' answers and the task files write them.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace pelmar::base {

// A decimal integer with an optional leading sign and nothing else (no blanks, no suffix),
// within the range of the result type. The error reads `parsing "<text>": invalid syntax` or
// `... value out of range`.
Result<int32_t> ParseInt32(std::string_view text);
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace pelmar::base
