#pragma once
// Small path and environment helpers shared by every layer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::base {

// The user's home directory ($HOME, else the password database), or an error when neither tells.
Result<std::filesystem::path> HomeDir();

// Joins base and a relative path from outside input and cleans the result lexically.
// Fails unless the result lies strictly inside base (base itself, "..", absolute paths are refused).
// An empty base stands for the current directory.
Result<std::filesystem::path> JoinInside(const std::filesystem::path& base, const std::string& relative);

// Writes all of data to the descriptor, going on after interruptions; 0, or the errno that stopped it.
// Only write(2): safe in a child between fork and exec.
int WriteAll(int fd, std::string_view data);

// The value of an environment variable, or nullopt when it is unset.
std::optional<std::string> GetEnv(const char* name);

}  // namespace pelmar::base
