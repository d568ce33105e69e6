#pragma once
// The program's version.

#include <string>
#include <string_view>

namespace pelmar::version {

// The project version the build was configured with (one source: the build's project version).
extern const std::string_view Version;

// The version line shown by `pelmar-cli version`.
std::string Say();

}  // namespace pelmar::version
