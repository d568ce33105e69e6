/*
 * Reads a task file whole, parses it as CSV and prints it as a table under the caller's headings.
 * Projects and Users differ only in those headings and in the message texts they hand to Show,
 * which does the work. Each failure is printed and ends the listing there, so no table appears for
 * a file that cannot be read or parsed.
 */
#include "taskfile/list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "console/draw.h"
#include "console/message.h"
#include "taskfile/csv.h"

namespace pelmar::list {

namespace {

// Format strings for one kind of file. The first two take the path and then the error text;
// read_from takes a path alone.
struct Texts {
  const char* open_failed;
  const char* parse_failed;
  const char* read_from;
};

// Lowers a leading capital unless a second capital follows it: "No such file or directory" becomes
// "no such file or directory", while a text opening with an acronym stays as it is.
std::string SystemText(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The whole file's bytes, or the system's error in the form "open <path>: <reason>".
Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + SystemText(errno), Cause::kCannotOpen);
  std::string data;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + SystemText(err), Cause::kCannotRead);
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The absolute, lexically cleaned form of path, relative to the current directory.
Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(ec.message());
  // Normalising resolves "." and ".." but keeps a trailing slash: "/a/b/../c/" becomes "/a/c/",
  // and the loop then trims it to "/a/c". The size check keeps the root "/" whole.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void Show(const std::string& path, const std::vector<std::string>& header, const Texts& texts) {
  auto data = ReadAll(path);
  if (!data) {
    // A file that opens but cannot be read is reported like any other reading failure.
    if (data.error().cause == Cause::kCannotRead) {
      console::FailedPrintln(base::Sprintf(texts.parse_failed, path, data.error().text()));
    } else {
      console::FailedPrintln(base::Sprintf(texts.open_failed, path, data.error().text()));
    }
    return;
  }
  auto rows = csv::Parse(*data);
  if (!rows) {
    console::FailedPrintln(base::Sprintf(texts.parse_failed, path, rows.error().text()));
    return;
  }
  console::Table(header, *rows);
  if (auto abs = Absolute(path)) {
    console::InfoPrintln(base::Sprintf(texts.read_from, *abs));
  } else {
    // Without an absolute form, the path is shown as the caller gave it; the table above has
    // already been printed.
    console::FailedPrintln(base::Sprintf(texts.read_from, path));
  }
}

}  // namespace

void Projects(const std::string& orgID, const std::string& projectsListFilePath) {
  static const Texts texts = {"无法打开仓库列表文件 [%s] ，失败原因 : %s", "无法读取仓库列表文件 [%s] ，失败原因 : %s",
                              "Projects 文件读取自: %s \n"};
  Show(projectsListFilePath, {"源仓库路径", "目标仓库路径 (" + orgID + ") "}, texts);
}

void Users(const std::string& userMapPath) {
  static const Texts texts = {"无法打开成员映射列表文件 [%s] ，失败原因 : %s",
                              "无法读取成员映射列表文件 [%s] ，失败原因 : %s", "成员映射文件读取自: %s \n"};
  Show(userMapPath, {"源平台用户", "目标平台用户"}, texts);
}

}  // namespace pelmar::list
