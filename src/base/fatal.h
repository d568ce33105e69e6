#pragma once
// A condition under which a command cannot go on: an address that cannot be parsed, a task file
// that cannot be read. The library never ends the process; it hands the condition up as a value,
// and app/ prints its line and ends the command with status 1.

#include <string>

namespace pelmar::base {

struct Fatal {
  std::string text;  // app/ writes it on standard error after the local date and time
};

}  // namespace pelmar::base
