#include "app/import.h"

namespace pelmar::command {

// Replaced by the import command.
void Import() {}
void ImportList() {}
void ImportGen() {}
void RunImport() {}

}  // namespace pelmar::command
