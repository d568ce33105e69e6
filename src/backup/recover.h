#pragma once
// Rebuilding a bare repository from a full bundle and its incremental bundles, with `git`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar::command {

// What `backup` was asked for on the command line.
struct BackupRequest {
  std::string mode;    // --mod
  std::string format;  // --format
  std::string from;    // --from
  std::string to;      // --to
};

// The `backup` action: checks --mod, then --format, then recovers.
void RunBackup(const BackupRequest& request);

// Checks --format and, for "bundle", recovers from --from into --to.
void RunBackupRecover(const BackupRequest& request);

}  // namespace pelmar::command

namespace pelmar::recover {

// The found bundles by order key: 0 for the full bundle, the increment number otherwise.
struct Bundles {
  std::map<std::int64_t, std::string> List;

  // Stores name under index unless the index is taken (then warns and keeps the earlier one).
  void Push(std::int64_t index, const std::string& name);
  // The paths in ascending key order.
  std::vector<std::string> GetList() const;
};

// The order key of a bundle path: 0 for a full bundle, N > 0 for increment N (any 64-bit value),
// nullopt when ignored.
std::optional<std::int64_t> BundleIndex(const std::string& path);

// The whole recovery; every outcome is a console line.
void FromBundles(const std::string& backupPath, const std::string& recoverToPath);

// The bundle files directly inside backupPath, ordered full first, then increments by number.
std::vector<std::string> BundlesDiscover(const std::string& backupPath);

// Clones the first bundle into a new bare repository and drops the remote the clone recorded.
void CloneFromBundles(const std::string& recoverToPath, const std::vector<std::string>& bundles);

// Fetches every bundle after the first into the repository, stopping at the first failure.
void FetchFromBundles(const std::string& recoverToPath, const std::vector<std::string>& bundles);

// Removes every remote of the repository at recoverPath.
Err CleanGitRemote(const std::string& recoverPath);

}  // namespace pelmar::recover
