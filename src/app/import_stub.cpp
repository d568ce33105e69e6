#include "app/import.h"

// Replaced by the import command.
namespace pelmar::command {

void Import() {}
void ImportList() {}
void ImportGen() {}
void RunImport() {}

}  // namespace pelmar::command
