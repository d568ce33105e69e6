#include "migration/jobs/repository/workdir.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace pelmar::migration::repository {

namespace {

namespace fs = std::filesystem;

fs::path Absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path.empty() ? "." : path, ec);
  if (ec) abs = path;
  return abs.lexically_normal();
}

// One mark per directory, named by a hash of its absolute path; the file holds the path itself,
// so a collision is told apart.
fs::path MarkPath(const std::string& root, const fs::path& dir) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : dir.string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIx64, hash);
  return Absolute(root) / ".pelmar-cli" / "workdirs" / name;
}

// The identity of the directory itself: a directory removed and made again by someone else at
// the same path is not ours. Inode numbers are reused at once, so the birth time counts too
// where the file system keeps one.
std::string Identity(const fs::path& dir) {
  struct statx info {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 ||
      !S_ISDIR(info.stx_mode)) {
    return "";
  }
  // Formatted in one go: chains of operator+ on temporaries trip a false overflow warning in g++ 12.
  if (info.stx_mask & STATX_BTIME) {
    return fmt::format("{}:{} {} {}.{}", info.stx_dev_major, info.stx_dev_minor, static_cast<uintmax_t>(info.stx_ino),
                       static_cast<long long>(info.stx_btime.tv_sec), info.stx_btime.tv_nsec);
  }
  return fmt::format("{}:{} {}", info.stx_dev_major, info.stx_dev_minor, static_cast<uintmax_t>(info.stx_ino));
}

bool Mark(const std::string& root, const fs::path& dir) {
  const std::string identity = Identity(dir);
  if (identity.empty()) return false;
  const fs::path mark = MarkPath(root, dir);
  std::error_code ec;
  fs::create_directories(mark.parent_path(), ec);
  if (ec) return false;
  std::ofstream out(mark, std::ios::binary | std::ios::trunc);
  out << identity << "\n" << dir.string() << "\n";
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

bool IsOwnWorkDir(const std::string& root, const std::string& dir) {
  const fs::path abs = Absolute(dir);
  std::ifstream in(MarkPath(root, abs), std::ios::binary);
  if (!in) return false;
  std::string identity, path;
  std::getline(in, identity);
  std::getline(in, path);
  return !identity.empty() && path == abs.string() && identity == Identity(abs);
}

void ForgetWorkDir(const std::string& root, const std::string& dir) {
  std::error_code ec;
  fs::remove(MarkPath(root, Absolute(dir)), ec);
}

WorkDirState PrepareWorkDir(const std::string& root, const std::string& dir) {
  const fs::path abs = Absolute(dir);
  std::error_code ec;
  if (fs::symlink_status(abs, ec).type() != fs::file_type::not_found) {
    if (!IsOwnWorkDir(root, dir)) return WorkDirState::Foreign;
    // Emptied in place: the directory keeps its identity, and with it its mark.
    for (const auto& entry : fs::directory_iterator(abs, ec)) {
      std::error_code remove_ec;
      fs::remove_all(entry.path(), remove_ec);
    }
    if (ec || !fs::is_empty(abs, ec)) return WorkDirState::Foreign;
    return WorkDirState::Cleared;
  }
  fs::create_directories(abs, ec);
  if (ec) return WorkDirState::Foreign;
  if (!Mark(root, abs)) return WorkDirState::Foreign;
  return WorkDirState::Created;
}

}  // namespace pelmar::migration::repository
