#pragma once
// Flag descriptions shared by the command tree, its help texts and the shell completion scripts.

#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar::app {

enum class FlagKind { String, Bool };

struct FlagSpec {
  std::string name;    // long name without dashes
  char shorthand = 0;  // one-letter form, 0 when none
  FlagKind kind = FlagKind::String;
  std::string usage;
  std::string* text = nullptr;  // filled by a string flag
  bool* boolean = nullptr;      // filled by a boolean flag
};

using FlagList = std::vector<FlagSpec>;

// The persistent --config flag of the root.
FlagSpec ConfigFlag();

// The command name from a use text ("help [command]" -> "help").
std::string CommandName(const std::string& use);

struct CompletionCommand {
  std::string name;
  std::string short_text;
  FlagList flags;  // its own flags, help included
};

// A completion script for "bash", "zsh" or "fish" that completes command names and the flags of each
// command (root flags, persistent flags, the command's own); an error for any other shell.
Result<std::string> CompletionScript(const std::string& shell, const std::string& program, const FlagList& root_flags,
                                     const FlagList& persistent_flags, const std::vector<CompletionCommand>& commands);

}  // namespace pelmar::app
