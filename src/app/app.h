#pragma once
// The command tree and start-up.

namespace pelmar::app {

// Parses the command line, loads the configuration, runs the action; returns the exit status.
int Execute(int argc, char** argv);

}  // namespace pelmar::app
