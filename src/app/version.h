#pragma once
// The program's version.

#include <string>
#include <string_view>

namespace pelmar::version {

inline constexpr std::string_view Version = "0.23.9";

// The version line shown by `pelmar-cli version`.
std::string Say();

}  // namespace pelmar::version
