#pragma once
// The import run: one task per project-list row, then one summary line.

namespace pelmar::run {

// Entry point of `import --run`; reports on the console only.
void Run();

}  // namespace pelmar::run
