#pragma once
// The `import` action and its three modes.

namespace pelmar::command {

void Import();       // picks --list, else --gen, else --run
void ImportList();
void ImportGen();
void RunImport();

}  // namespace pelmar::command
