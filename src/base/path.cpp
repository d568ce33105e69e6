/*
 * Helpers for descriptors, the environment and paths that hand failure back as a value: an errno,
 * an empty optional or an Error. HomeDir reads $HOME through GetEnv before it asks the password
 * database. JoinInside works on the text of the paths alone and does not look at the disk.
 */
#include "base/path.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pelmar::base {

namespace fs = std::filesystem;

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<fs::path> HomeDir() {
  // An empty $HOME counts as unset.
  if (auto home = GetEnv("HOME"); home && !home->empty()) return fs::path(*home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return Fail("$HOME is not defined");
}

Result<fs::path> JoinInside(const fs::path& base, const std::string& relative) {
  fs::path rel(relative);
  if (relative.empty() || rel.is_absolute()) {
    return Fail("path \"" + relative + "\" is not a relative path");
  }
  // Cleaning first exposes hidden climbs: "a/../../b" becomes "../b" and is refused, while
  // "a/../b" becomes "b" and passes.
  fs::path cleaned = rel.lexically_normal();
  // Only a path that stays below its base after cleaning may be used.
  if (cleaned.empty() || cleaned == "." || *cleaned.begin() == "..") {
    return Fail("path \"" + relative + "\" leaves its base directory");
  }
  // lexically_normal keeps a trailing slash, so "a/b/" is cut to "a/b" here.
  std::string text = cleaned.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (base.empty()) return fs::path(text);
  return (base / text).lexically_normal();
}

}  // namespace pelmar::base
