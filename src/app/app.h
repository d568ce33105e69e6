#pragma once
// The command tree and start-up.

#include "base/fatal.h"

namespace pelmar::app {

// Parses the command line, loads the configuration, runs the action; returns the exit status.
int Execute(int argc, char** argv);

// Ends a command with a fatal condition the library handed up: the text on standard error after
// the local date and time ("2006/01/02 15:04:05 text"), once standard output is flushed; returns
// the command's exit status, 1.
int EndWithFatal(const base::Fatal& fatal);

}  // namespace pelmar::app
