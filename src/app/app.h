#pragma once
// The command tree and start-up.

namespace pelmar::app {

// Parses the command line, loads the configuration, runs the action; returns the exit status.
int Execute(int argc, char** argv);

// The exit status an action asks for (0 unless set): a dry run that found a blocked row, a
// report that could not be written.
void SetActionExitStatus(int status);
int ActionExitStatus();

}  // namespace pelmar::app
