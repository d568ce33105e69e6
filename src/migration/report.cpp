#include "migration/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/path.h"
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

// A spreadsheet opening the CSV must not run a cell as a formula: a text cell that starts like
// one is prefixed with an apostrophe, the usual neutral form.
std::string CsvText(const std::string& text) {
  if (!text.empty() && std::strchr("=+-@\t\r", text.front()) != nullptr) return "'" + text;
  return text;
}

std::string SkippedText(const std::vector<migration::SkippedMember>& members) {
  std::string out;
  for (const auto& member : members) {
    if (!out.empty()) out += "; ";
    out += member.name + ": " + member.reason;
  }
  return out;
}

std::string CsvCell(const migration::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return CsvText(v);
        } else if constexpr (std::is_same_v<T, std::vector<migration::SkippedMember>>) {
          return CsvText(SkippedText(v));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string out;
          for (const auto& item : v) out += (out.empty() ? "" : " ") + item;
          return CsvText(out);
        } else if constexpr (std::is_same_v<T, std::optional<migration::RefPairs>>) {
          std::string out;
          for (const auto& [name, oid] : v.value_or(migration::RefPairs{})) out += (out.empty() ? "" : " ") + name + "=" + oid;
          return CsvText(out);
        } else if constexpr (std::is_same_v<T, double>) {
          return Sprintf("%.3f", v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "";
        } else {
          return std::to_string(v);
        }
      },
      value);
}

nlohmann::ordered_json JsonValue(const migration::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<migration::SkippedMember>>) {
          nlohmann::ordered_json list = nlohmann::ordered_json::array();
          for (const auto& member : v) list.push_back({{"name", member.name}, {"reason", member.reason}});
          return list;
        } else if constexpr (std::is_same_v<T, std::optional<migration::RefPairs>>) {
          nlohmann::ordered_json refs = nlohmann::ordered_json::object();
          for (const auto& [name, oid] : v.value_or(migration::RefPairs{})) refs[name] = oid;
          return refs;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::round(v * 1000) / 1000;
        } else {
          return v;
        }
      },
      value);
}

// The fields a report of these records carries: the inventory only in a dry run's report, whose
// records all carry a verdict; the sync columns only when the run synced, froze or kept a mirror.
unsigned ReportViews(const std::vector<TaskRecord>& records) {
  const bool dry = !records.empty() && std::all_of(records.begin(), records.end(), [](const TaskRecord& r) {
    return r.verdict != migration::Verdict::kNone;
  });
  unsigned views = dry ? migration::kReport | migration::kInventory : migration::kReport;
  if (migration::ReportsSync(records)) views |= migration::kSyncReport;
  return views;
}

// The fields a report of these records carries, in order: those of its views, and each
// kReportIfAny field that some record fills.
std::vector<const migration::RecordField*> ReportFields(const std::vector<TaskRecord>& records) {
  const unsigned views = ReportViews(records);
  std::vector<const migration::RecordField*> fields;
  for (const auto& field : migration::RecordFields()) {
    if ((field.views & views) || migration::CarriedIfAny(field, records)) fields.push_back(&field);
  }
  return fields;
}

// A report goes out a row or an object at a time, so a long list is never held a second time
// (as cells or JSON values) on top of the records.
using Sink = std::function<void(std::string_view)>;

void RenderCsv(const std::vector<TaskRecord>& records, const Sink& sink) {
  const auto fields = ReportFields(records);
  csv::Row header;
  for (const auto* field : fields) header.push_back(field->name);
  sink(csv::Format({header}));
  for (const auto& record : records) {
    csv::Row row;
    for (const auto* field : fields) row.push_back(CsvCell(field->value(record)));
    sink(csv::Format({row}));
  }
}

// The same bytes as dumping the whole array with an indent of 2: each object dumped alone, its
// lines moved in by two (a string's own line ends are escaped, so every raw one is layout).
void RenderJson(const std::vector<TaskRecord>& records, const Sink& sink) {
  if (records.empty()) {
    sink("[]\n");
    return;
  }
  const auto fields = ReportFields(records);
  sink("[\n");
  bool first = true;
  for (const auto& record : records) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto* field : fields) object[field->name] = JsonValue(field->value(record));
    // Invalid UTF-8 in a source or an error text must not make the report unwritable.
    const std::string text = object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string indented = first ? "  " : ",\n  ";
    first = false;
    for (char c : text) {
      indented += c;
      if (c == '\n') indented += "  ";
    }
    sink(indented);
  }
  sink("\n]\n");
}

void RenderTo(const std::vector<TaskRecord>& records, Format format, const Sink& sink) {
  if (format == Format::kCsv) {
    RenderCsv(records, sink);
  } else {
    RenderJson(records, sink);
  }
}

}  // namespace

Result<Format> FormatOf(const std::string& path) {
  const std::string ext = Lower(fs::path(path).extension().string());
  if (ext == ".csv") return Format::kCsv;
  if (ext == ".json") return Format::kJson;
  if (ext == ".html") return Format::kHtml;
  return Fail(Sprintf("报告文件 %s 的格式无法识别，仅支持扩展名 .csv、.json 或 .html", path));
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

std::string Render(const std::vector<TaskRecord>& records, Format format, const PageSource& source) {
  if (format == Format::kHtml) return RenderHtml(records, source);
  std::string out;
  RenderTo(records, format, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

Err Write(const std::string& path, const std::vector<TaskRecord>& records, const PageSource& source) {
  auto format = FormatOf(path);
  if (!format) return format.error();
  // Written beside the final name and renamed over it, so a reader never sees half a report.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error(Sprintf("写入报告文件 %s 失败：%s", path, std::strerror(errno)));
  constexpr size_t kFlushAt = 64 * 1024;
  std::string buffer;
  int err = 0;
  auto sink = [&](std::string_view piece) {
    if (err != 0) return;
    buffer.append(piece);
    if (buffer.size() < kFlushAt) return;
    err = base::WriteAll(fd, buffer);
    buffer.clear();
  };
  if (*format == Format::kHtml) {
    sink(RenderHtml(records, source));
  } else {
    RenderTo(records, *format, sink);
  }
  if (err == 0) err = base::WriteAll(fd, buffer);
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
