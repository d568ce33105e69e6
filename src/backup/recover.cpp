#include "backup/recover.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "base/stop.h"
#include "base/text.h"
#include "console/message.h"
#include "transfer/git_env.h"
#include "transfer/process.h"

namespace pelmar::command {

void RunBackup(const BackupRequest& request) {
  if (request.mode == "recover") {
    RunBackupRecover(request);
    return;
  }
  console::WarningPrintln("抱歉，您输入的备份模式不正确，当前仅支持恢复模式，即 --mod recover");
}

void RunBackupRecover(const BackupRequest& request) {
  if (request.format == "bundle") {
    console::InfoPrintln("开始从备份数据中恢复，备份格式类型：[Bundle] ...");
    recover::FromBundles(request.from, request.to);
    return;
  }
  console::WarningPrintln("抱歉，您输入的备份类型不正确，当前仅支持 -f bundle");
}

}  // namespace pelmar::command

namespace pelmar::recover {

namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

// A path from the user as git must see it: never mistaken for an option (a leading "-") nor for a
// remote address ("host:path" or "transport::address"), which git assumes for a relative path with
// a colon before any slash. An explicit "./" keeps every relative path a local one.
std::string GitPath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  if (path.starts_with("./") || path.starts_with("../")) return path;
  return "./" + path;
}

// Runs `git args...` in `cwd` (none: this process's directory) the way every git child is run:
// through GitRunner, with its environment and without credentials, since a recovery only reads local
// files. The environment refuses the file transport, which a bundle is read with; the bundles here are
// the user's own files, so these commands allow it on their command line. What git prints is
// collected and dropped; the error text is the runner's description of the failure.
Result<transfer::ProcessResult> RunGitIn(const std::optional<std::string>& cwd, std::vector<std::string> args) {
  transfer::GitRunner git(nullptr, "", transfer::Session{.out = {}, .stop = base::ProcessStop().Token()});
  if (Err err = git.Prepare()) return std::unexpected(*err);
  std::vector<std::string> argv = {"git"};
  for (auto& a : args) argv.push_back(std::move(a));
  transfer::ProcessSpec spec = git.Spec(std::move(argv));
  if (cwd) spec.cwd = *cwd;
  auto result = git.RunSpec(spec);
  if (result && !result->ok()) return Fail(result->Describe());
  return result;
}

Err RunGit(std::vector<std::string> args) {
  auto result = RunGitIn(std::nullopt, std::move(args));
  if (!result) return result.error();
  return std::nullopt;
}

// The setting that lets git read a bundle (see RunGitIn).
constexpr const char* kReadBundles = "protocol.file.allow=always";

// Go-style decimal with an optional sign; nullopt unless the whole text is a number in range.
std::optional<std::int64_t> Atoi(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void Bundles::Push(std::int64_t index, const std::string& name) {
  if (List.contains(index)) {
    console::WarningPrintln(base::Sprintf("发现重复的备份文件，跳过 [%s]", name));
    return;
  }
  List[index] = name;
}

std::vector<std::string> Bundles::GetList() const {
  std::vector<std::string> out;
  out.reserve(List.size());
  for (const auto& [index, name] : List) out.push_back(name);
  return out;
}

std::optional<std::int64_t> BundleIndex(const std::string& path) {
  constexpr std::string_view kInc = "-inc-";
  size_t inc = path.rfind(kInc);
  if (inc == std::string::npos) {
    if (path.find("-full-") != std::string::npos) return 0;
    return std::nullopt;
  }
  size_t start = inc + kInc.size();
  size_t dash = path.find('-', start);
  if (dash == std::string::npos) return std::nullopt;
  auto number = Atoi(std::string_view(path).substr(start, dash - start));
  if (!number || *number <= 0) return std::nullopt;
  return *number;
}

std::vector<std::string> BundlesDiscover(const std::string& backupPath) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(backupPath, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    const auto& entry = *it;
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() == fs::file_type::directory) continue;
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".bundle")) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());

  Bundles bundles;
  for (const auto& name : names) {
    std::string path = (fs::path(backupPath) / name).lexically_normal().string();
    if (auto index = BundleIndex(path)) bundles.Push(*index, path);
  }
  return bundles.GetList();
}

Err CleanGitRemote(const std::string& recoverPath) {
  auto listed = RunGitIn(recoverPath, {"remote"});
  if (!listed) return listed.error();
  for (const auto& piece : base::Split(listed->out, '\n')) {
    if (piece.empty()) continue;
    std::string name = base::TrimSpace(piece);
    std::string dir = "--git-dir=" + recoverPath;
    Err err = RunGit({"--work-tree=" + recoverPath, dir, "remote", "remove", "--", name});
    if (err) {
      console::WarningPrintln(base::Sprintf("清理远程仓库地址失败: %s", err->text()));
      return err;
    }
  }
  return std::nullopt;
}

void CloneFromBundles(const std::string& recoverToPath, const std::vector<std::string>& bundles) {
  if (bundles.empty()) {
    console::FailedPrintln("没有找到备份文件");
    return;
  }
  const std::string& first = bundles.front();
  console::InfoPrintln(base::Sprintf("从备份 [%s] 通过克隆初次恢复", first));
  if (RunGit({"-c", kReadBundles, "clone", "--bare", "--", GitPath(first), GitPath(recoverToPath)})) {
    console::FailedPrintln(base::Sprintf("从备份 [%s] 恢复失败", first));
    return;
  }
  if (Err err = CleanGitRemote(recoverToPath)) {
    console::WarningPrintln(base::Sprintf("清理远程仓库地址失败: %s", err->text()));
  }
}

void FetchFromBundles(const std::string& recoverToPath, const std::vector<std::string>& bundles) {
  for (size_t i = 1; i < bundles.size(); ++i) {
    const std::string& path = bundles[i];
    console::InfoPrintln(base::Sprintf("从备份 [%s] 增量恢复，增量序号: %d", path, static_cast<int>(i)));
    Err err = RunGit({"-c", kReadBundles, "--work-tree=" + recoverToPath, "--git-dir=" + recoverToPath,
                      "fetch", "--", GitPath(path), "refs/*:refs/*"});
    if (err) {
      console::FailedPrintln(base::Sprintf("从备份 [%s] 恢复失败", path));
      return;
    }
  }
}

void FromBundles(const std::string& backupPath, const std::string& recoverToPath) {
  struct stat st {};
  if (!Exists(backupPath, &st)) {
    console::FailedPrintln(base::Sprintf("文件来源路径 [%s] 不存在或无权限，请检查后重试", backupPath));
    return;
  }
  if (::stat(backupPath.c_str(), &st) != 0) {
    console::FailedPrintln(base::Sprintf("从 %s 读取备份文件失败", backupPath));
    return;
  }
  std::vector<std::string> bundles;
  if (S_ISDIR(st.st_mode)) {
    bundles = BundlesDiscover(backupPath);
    if (bundles.empty()) {
      console::FailedPrintln("没有找到任何备份文件，或者备份文件不符合规范");
      return;
    }
    if (bundles.size() == 1) {
      CloneFromBundles(recoverToPath, bundles);
      return;
    }
  } else {
    bundles.push_back(backupPath);
  }
  struct stat target {};
  if (!Exists(recoverToPath, &target)) {
    console::WarningPrintln(base::Sprintf("恢复目录 [%s] 不存在或无权限，尝试创建", recoverToPath));
    CloneFromBundles(recoverToPath, bundles);
  }
  FetchFromBundles(recoverToPath, bundles);
}

}  // namespace pelmar::recover
