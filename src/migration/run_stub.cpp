#include "migration/run.h"

// Replaced by the import run.
namespace pelmar::run {

void Run() {}

}  // namespace pelmar::run
