/*
 * Turns SIGINT and SIGTERM into stop requests and keeps a mutex-guarded list of credential paths
 * to delete. The two halves share no state. The signal handler stays away from the list, since
 * locking a mutex inside a handler could deadlock.
 */
#include "base/interrupt.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace pelmar::base {

namespace {

struct sigaction saved_int {};
struct sigaction saved_term {};
bool installed = false;

void OnStopSignal(int signal) { ProcessStop().Request(signal); }

std::mutex& SecretMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& SecretPaths() {
  static std::vector<std::string> paths;
  return paths;
}

}  // namespace

void InstallStopHandlers() {
  // A second install would save OnStopSignal as the previous handler, and the restore would then
  // leave it in place.
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking wait returns early and the caller looks at the stop request.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, &saved_int);
  sigaction(SIGTERM, &action, &saved_term);
  installed = true;
}

void RestoreStopHandlers() {
  if (!installed) return;
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
  installed = false;
}

void RegisterSecretPath(const std::string& path) {
  std::lock_guard lock(SecretMutex());
  SecretPaths().push_back(path);
}

void UnregisterSecretPath(const std::string& path) {
  std::lock_guard lock(SecretMutex());
  auto& paths = SecretPaths();
  auto found = std::find(paths.begin(), paths.end(), path);
  // Erases one entry, so a path registered twice stays listed until a second call; an unknown path
  // is ignored.
  if (found != paths.end()) paths.erase(found);
}

void RemoveSecretPaths() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(SecretMutex());
    // Swapping empties the list under the lock, so the deletions run without holding it.
    paths.swap(SecretPaths());
  }
  for (const auto& path : paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace pelmar::base
