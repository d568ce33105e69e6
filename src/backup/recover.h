#pragma once
// Rebuilding a bare repository from a full bundle and its incremental bundles, with `git`.

namespace pelmar::command {

// The `backup` action: checks --mod, then --format, then recovers.
void RunBackup();

}  // namespace pelmar::command
