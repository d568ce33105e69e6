#include "migration/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/text.h"
#include "migration/journal.h"
#include "taskfile/csv.h"

namespace pelmar::report {

namespace {

namespace fs = std::filesystem;
using base::Sprintf;
using migration::TaskRecord;

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

double Seconds(const TaskRecord& record) {
  if (record.start == std::chrono::system_clock::time_point{} || record.end < record.start) return 0;
  return std::chrono::duration<double>(record.end - record.start).count();
}

// A spreadsheet opening the CSV must not run a cell as a formula: a text cell that starts like
// one is prefixed with an apostrophe, the usual neutral form.
std::string CsvText(const std::string& text) {
  if (!text.empty() && std::strchr("=+-@\t\r", text.front()) != nullptr) return "'" + text;
  return text;
}

std::string SkippedText(const TaskRecord& record) {
  std::string out;
  for (const auto& member : record.members_skipped) {
    if (!out.empty()) out += "; ";
    out += member.name + ": " + member.reason;
  }
  return out;
}

std::string RenderCsv(const std::vector<TaskRecord>& records) {
  csv::Rows rows;
  rows.push_back({"row", "source", "target", "result", "failed_job", "reason", "branches", "tags",
                  "branches_verified", "tags_verified", "members_added", "members_skipped", "webhooks",
                  "protected_branches", "lfs_objects", "lfs_bytes", "seconds"});
  for (const auto& r : records) {
    rows.push_back({std::to_string(r.row), CsvText(base::RedactURL(r.source)), CsvText(r.target), r.result,
                    r.failed_job, CsvText(migration::RedactText(r.reason)), std::to_string(r.branches), std::to_string(r.tags),
                    std::to_string(r.branches_verified), std::to_string(r.tags_verified),
                    std::to_string(r.members_added), CsvText(SkippedText(r)), std::to_string(r.webhooks),
                    std::to_string(r.protected_branches), std::to_string(r.lfs_objects),
                    std::to_string(r.lfs_bytes), Sprintf("%.3f", Seconds(r))});
  }
  return csv::Format(rows);
}

std::string RenderJson(const std::vector<TaskRecord>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
    for (const auto& member : r.members_skipped) {
      skipped.push_back({{"name", member.name}, {"reason", member.reason}});
    }
    out.push_back({{"row", r.row},
                   {"source", base::RedactURL(r.source)},
                   {"target", r.target},
                   {"result", r.result},
                   {"failed_job", r.failed_job},
                   {"reason", migration::RedactText(r.reason)},
                   {"branches", r.branches},
                   {"tags", r.tags},
                   {"branches_verified", r.branches_verified},
                   {"tags_verified", r.tags_verified},
                   {"members_added", r.members_added},
                   {"members_skipped", skipped},
                   {"webhooks", r.webhooks},
                   {"protected_branches", r.protected_branches},
                   {"lfs_objects", r.lfs_objects},
                   {"lfs_bytes", r.lfs_bytes},
                   {"seconds", std::round(Seconds(r) * 1000) / 1000}});
  }
  // Invalid UTF-8 in a source or an error text must not make the report unwritable.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

Result<Format> FormatOf(const std::string& path) {
  const std::string ext = Lower(fs::path(path).extension().string());
  if (ext == ".csv") return Format::kCsv;
  if (ext == ".json") return Format::kJson;
  return Fail(Sprintf("报告文件 %s 的格式无法识别，仅支持扩展名 .csv 或 .json", path));
}

Err CheckTarget(const std::string& path) {
  if (auto format = FormatOf(path); !format) return format.error();
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Error(Sprintf("报告文件 %s 所在的目录不存在", path));
  if (fs::is_directory(path, ec)) return Error(Sprintf("报告文件 %s 是一个目录", path));
  return std::nullopt;
}

std::string Render(const std::vector<TaskRecord>& records, Format format) {
  return format == Format::kCsv ? RenderCsv(records) : RenderJson(records);
}

Err Write(const std::string& path, const std::vector<TaskRecord>& records) {
  auto format = FormatOf(path);
  if (!format) return format.error();
  const std::string data = Render(records, *format);
  // Written beside the final name and renamed over it, so a reader never sees half a report.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error(Sprintf("写入报告文件 %s 失败：%s", path, std::strerror(errno)));
  int err = WriteAll(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return Error(Sprintf("写入报告文件 %s 失败：%s", path, std::strerror(err)));
  }
  return std::nullopt;
}

}  // namespace pelmar::report
