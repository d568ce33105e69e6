#pragma once
// Standard Base64 (with padding), for signatures and HTTP Basic credentials alike.

#include <string>
#include <string_view>

namespace pelmar::base {

std::string Base64(std::string_view data);

}  // namespace pelmar::base
