#include "app/app.h"

namespace pelmar::app {

// Replaced by the command tree.
int Execute(int, char**) { return 0; }

}  // namespace pelmar::app
