#pragma once
// Small checks on configuration values used before an import.

#include <string>
#include <string_view>
#include <vector>

#include "conf/config.h"

namespace pelmar::check {

// True when `key` names (exactly, case-sensitive) a field of Remote that is a non-empty string or is
// not a string at all; false for an unknown name or an empty string field.
bool StringFieldIsNotEmpty(std::string_view key, const conf::Remote& input);

// The source platforms from which task files can be generated.
const std::vector<std::string>& ValidCodeHostingPlatform();

// True when `platform` equals an entry of ValidCodeHostingPlatform() exactly.
bool IsCodeHostingPlatform(std::string_view platform);

}  // namespace pelmar::check
