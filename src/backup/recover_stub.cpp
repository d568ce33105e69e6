#include "backup/recover.h"

namespace pelmar::command {

// Replaced by the bundle recovery.
void RunBackup() {}

}  // namespace pelmar::command
