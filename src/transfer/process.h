#pragma once
// The one way to run a child process: an argv vector (never a shell), no standard input. The child
// gets a process group of its own, is killed should this process die first, inherits only its three
// standard streams, and starts with the default handling of the signals this process catches; it is
// started without copying this process (no fork), however large the tool has grown.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"

namespace pelmar::transfer {

// What happens to one output stream of the child.
enum class Output {
  Discard,  // to /dev/null
  Capture,  // collected into ProcessResult
  Inherit,  // straight to this process's stream
  Tee,      // collected, and also copied to ProcessSpec::tee as it arrives
};

struct ProcessSpec {
  std::vector<std::string> argv{};                  // argv[0] is looked up on PATH unless it holds a "/"
  std::optional<std::filesystem::path> cwd{};       // working directory of the child
  std::optional<std::vector<std::string>> env{};    // full "NAME=value" list; nullopt inherits ours
  Output out = Output::Discard;
  Output err = Output::Discard;
  // The stop requests the child obeys: nothing starts once the token says stop, and a running child
  // is stopped with its whole process group (TERM, then KILL after a grace period or at a second
  // request). Every spec names it: the task's token, or at a command's top the process's.
  base::StopToken stop;
  // Where the copy of a Tee stream goes as it arrives: empty means this process's standard error; a
  // parallel run passes a function (its status block, or one that drops the bytes).
  std::function<void(std::string_view)> tee{};
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // captured standard output
  std::string err;     // captured standard error

  bool ok() const { return exit_code == 0; }
  // "exit status N" or "signal: N", the way the failure is described to users.
  std::string Describe() const;
};

// Starts the child, waits for it, and returns how it ended. Fails only when it cannot be started
// (for instance `exec: "git": executable file not found in $PATH`).
Result<ProcessResult> Run(const ProcessSpec& spec);

// Runs the child and turns a non-zero ending into an error carrying ProcessResult::Describe().
Result<ProcessResult> RunChecked(const ProcessSpec& spec);

// The absolute path of a program on PATH, or an error in the words above.
Result<std::string> LookPath(const std::string& program);

// This process's environment as a "NAME=value" list.
std::vector<std::string> CurrentEnvironment();

// Sets or replaces NAME in an environment list.
void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value);

// Removes NAME from an environment list.
void UnsetEnv(std::vector<std::string>& env, const std::string& name);

}  // namespace pelmar::transfer
