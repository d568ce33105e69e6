/*
 * Turns row sizes into a start order. Sizes arrive by one of two routes: a report goes through
 * ReadSizes, ParseSizes and the CSV or JSON reader into KnownSize entries that MatchSizes pairs
 * with the rows, or SourceSizes asks the source or measures the disk. Both routes give one slot
 * per row, at the row's index, where an empty slot means unknown and not zero; LargestFirst sorts
 * the indices of such a list. LocalLastActivity stands apart from this path and yields a date, not
 * a size.
 */
#include "migration/order.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json_depth.h"
#include "base/stop.h"
#include "base/text.h"
#include "migration/report.h"
#include "taskfile/csv.h"
#include "transfer/git_env.h"

namespace pelmar::order {

namespace {

namespace fs = std::filesystem;
using base::Sprintf;

// Git data plus LFS objects; sizes as large as a report or a server may claim do not overflow.
int64_t Total(int64_t git_bytes, std::optional<int64_t> lfs_bytes) {
  // An unknown or negative LFS size counts as 0, which also keeps the subtraction below from
  // overflowing. With lfs = 10 and git_bytes = INT64_MAX - 5 the sum would not fit, so the result
  // stops at INT64_MAX.
  const int64_t lfs = std::max<int64_t>(0, lfs_bytes.value_or(0));
  return git_bytes > INT64_MAX - lfs ? INT64_MAX : git_bytes + lfs;
}

// Bytes of the regular files below dir, symbolic links not followed; unknown when dir is missing.
std::optional<int64_t> BytesBelow(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  int64_t total = 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (!fs::is_regular_file(it->symlink_status(ec))) continue;
    auto size = it->file_size(ec);
    if (!ec) total += static_cast<int64_t>(size);
  }
  return total;
}

// A report's CSV writes a text cell that starts like a spreadsheet formula with an apostrophe in
// front; read back, the apostrophe goes.
std::string CsvValue(const std::string& cell) {
  // "'=x" becomes "=x", while "'abc" stays as it is because no formula character follows the
  // apostrophe. MatchSizes compares whole strings, so a leftover apostrophe would leave the row
  // without its size.
  if (cell.size() >= 2 && cell[0] == '\'' && std::strchr("=+-@\t\r", cell[1]) != nullptr) return cell.substr(1);
  return cell;
}

// A size cell: empty is unknown; anything but a whole number of bytes is an error.
Result<std::optional<int64_t>> SizeCell(const std::string& text) {
  if (text.empty()) return std::optional<int64_t>();
  auto digits = base::ParseDigits(text);
  // The error carries only the cell's text; FromCsv puts it into a message with the file and the
  // row.
  if (!digits || *digits > static_cast<uint64_t>(INT64_MAX)) return Fail(text);
  return std::optional<int64_t>(static_cast<int64_t>(*digits));
}

std::unexpected<Error> UnknownFormat(const std::string& path) {
  return Fail(Sprintf("仓库大小文件 %s 的格式无法识别，仅支持扩展名 .csv 或 .json", path));
}

Result<std::vector<KnownSize>> FromCsv(const std::string& path, const std::string& data) {
  auto rows = csv::Parse(data);
  if (!rows) return Fail(Sprintf("仓库大小文件 %s 无法解析：%s", path, rows.error().text()));
  if (rows->empty()) return Fail(Sprintf("仓库大小文件 %s 是空文件", path));
  const csv::Row& header = rows->front();
  // Columns are found by their header name, so their order in the file does not matter.
  auto column = [&](const char* name) -> std::optional<size_t> {
    auto at = std::find(header.begin(), header.end(), name);
    if (at == header.end()) return std::nullopt;
    return static_cast<size_t>(at - header.begin());
  };
  auto source = column("source");
  auto target = column("target");
  auto size = column("repository_size");
  auto lfs = column("lfs_size");
  // lfs_size is not demanded here: without that column the LFS part is unknown, and Total adds
  // nothing for it.
  for (auto [name, at] : {std::pair{"source", source}, {"target", target}, {"repository_size", size}}) {
    if (!at) return Fail(Sprintf("仓库大小文件 %s 不是预检查（--dry-run）的报告：缺少 %s 列", path, name));
  }
  std::vector<KnownSize> known;
  for (size_t i = 1; i < rows->size(); ++i) {
    const csv::Row& row = (*rows)[i];
    auto bytes = SizeCell(row[*size]);
    auto lfs_bytes = lfs ? SizeCell(row[*lfs]) : Result<std::optional<int64_t>>(std::optional<int64_t>());
    if (!bytes || !lfs_bytes) {
      // The header is row 1, so index 1, the first data row, is reported as row 2.
      return Fail(Sprintf("仓库大小文件 %s 第 %d 行的大小 %s 不是整数", path, i + 1,
                          !bytes ? bytes.error().text() : lfs_bytes.error().text()));
    }
    // Both cells have been checked by now, so a malformed LFS size fails the file even on a row
    // whose repository size is empty.
    if (!*bytes) continue;
    known.push_back({CsvValue(row[*source]), CsvValue(row[*target]), Total(**bytes, *lfs_bytes)});
  }
  return known;
}

Result<std::vector<KnownSize>> FromJson(const std::string& path, const std::string& data) {
  using json = nlohmann::json;
  if (base::JsonDeeperThan(data)) return Fail(Sprintf("仓库大小文件 %s 无法解析：嵌套过深", path));
  // With exceptions turned off, invalid text yields a discarded value, which the next line turns
  // into an error.
  json doc = json::parse(data, nullptr, false);
  if (doc.is_discarded()) return Fail(Sprintf("仓库大小文件 %s 无法解析：不是有效的 JSON", path));
  if (!doc.is_array()) return Fail(Sprintf("仓库大小文件 %s 无法解析：顶层不是记录列表", path));
  std::vector<KnownSize> known;
  // An empty list is accepted as a report without rows. Otherwise at least one record must have
  // the repository_size key; a null value is enough, as it says the size was asked for but is
  // unknown.
  bool sized = doc.empty();
  for (size_t i = 0; i < doc.size(); ++i) {
    const json& record = doc[i];
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = record.find(key);
      if (it == record.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // Unknown is null (or absent); a size is a whole number of bytes.
    auto bytes = [&](const char* key, bool& bad) -> std::optional<int64_t> {
      auto it = record.find(key);
      if (it == record.end() || it->is_null()) return std::nullopt;
      // An unsigned number above INT64_MAX turns negative in the conversion to int64_t, so the
      // sign test rejects it along with real negatives.
      if (!it->is_number_integer() || it->get<int64_t>() < 0) {
        bad = true;
        return std::nullopt;
      }
      return it->get<int64_t>();
    };
    if (!record.is_object() || !text("source") || !text("target")) {
      return Fail(Sprintf("仓库大小文件 %s 第 %d 条记录缺少 source 或 target", path, i + 1));
    }
    if (record.contains("repository_size")) sized = true;
    bool bad = false;
    auto size = bytes("repository_size", bad);
    auto lfs = bytes("lfs_size", bad);
    if (bad) return Fail(Sprintf("仓库大小文件 %s 第 %d 条记录的大小不是整数", path, i + 1));
    if (size) known.push_back({*text("source"), *text("target"), Total(*size, lfs)});
  }
  if (!sized) {
    return Fail(Sprintf("仓库大小文件 %s 不是预检查（--dry-run）的报告：缺少 repository_size 字段", path));
  }
  return known;
}

}  // namespace

// Leaves both sizes unset when the directory cannot be walked; a repository without an LFS
// directory gets an LFS size of 0 instead.
LocalSize MeasureLocal(const std::string& dir) {
  std::error_code ec;
  // A working tree keeps its git data in .git; without such a directory, dir itself is measured,
  // as for a bare repository.
  fs::path git_dir = fs::path(dir) / ".git";
  if (!fs::is_directory(git_dir, ec)) git_dir = dir;
  LocalSize size;
  auto total = BytesBelow(git_dir);
  if (!total) return size;
  size.lfs = BytesBelow(git_dir / "lfs" / "objects").value_or(0);
  // The walk over the git directory has counted the LFS objects too. With 1000 bytes in all and
  // 300 of them LFS, repository becomes 700, and Total later adds up to 1000 again rather than
  // 1300.
  size.repository = *total - *size.lfs;
  return size;
}

std::string LocalLastActivity(const std::string& dir, const base::StopToken& stop) {
  auto git_dir = transfer::GitDirOf(dir);
  if (!git_dir) return "";
  transfer::GitRunner git(nullptr, *git_dir, transfer::Session{.out = {}, .stop = stop});
  if (git.Prepare()) return "";
  // Per ref the date of the commit it names, or (annotated tag) of the commit the tag names; a ref to
  // anything else has neither.
  auto listed = git.Run({"git", "for-each-ref", "--format=%(committerdate:unix) %(*committerdate:unix)",
                         "refs/heads/", "refs/tags/"});
  if (!listed || !listed->ok()) return "";
  std::optional<uint64_t> newest;
  for (const auto& line : base::Split(listed->out, '\n')) {
    // A line holds up to two dates, of which a ref normally fills one; a field that does not parse
    // as digits is passed over.
    for (const auto& field : base::Split(line, ' ')) {
      auto seconds = base::ParseDigits(field);
      if (seconds && (!newest || *seconds > *newest)) newest = seconds;
    }
  }
  constexpr uint64_t kLastOfYear9999 = 253402300799;  // past it the text would not have four digits of year
  if (!newest || *newest > kLastOfYear9999) return "";
  const std::time_t when = static_cast<std::time_t>(*newest);
  std::tm utc{};
  if (::gmtime_r(&when, &utc) == nullptr) return "";
  char text[32];
  // Git gives whole seconds, so the milliseconds are a fixed .000: 1730569272 becomes
  // 2024-11-02T17:41:12.000Z.
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc) == 0) return "";
  return text;
}

Result<std::vector<KnownSize>> ReadSizes(const std::string& path) {
  // An HTML report is for people: it holds no sizes to read back.
  auto format = report::FormatOf(path);
  if (!format || *format == report::Format::kHtml) return UnknownFormat(path);
  std::error_code ec;
  // On Linux a stream can open a directory and fail only when read, so this case gets its own
  // message first.
  if (fs::is_directory(path, ec)) return Fail(Sprintf("无法读取仓库大小文件 %s：这是一个目录", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Sprintf("无法读取仓库大小文件 %s：%s", path, std::strerror(errno)));
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return Fail(Sprintf("无法读取仓库大小文件 %s：%s", path, std::strerror(errno)));
  return ParseSizes(path, *format, data.str());
}

Result<std::vector<KnownSize>> ParseSizes(const std::string& path, report::Format format, const std::string& data) {
  switch (format) {
    case report::Format::kCsv:
      return FromCsv(path, data);
    case report::Format::kJson:
      return FromJson(path, data);
    case report::Format::kHtml:
      break;
  }
  return UnknownFormat(path);
}

std::vector<std::optional<int64_t>> MatchSizes(const std::vector<run::ImportProjectInstance>& rows,
                                               const std::vector<KnownSize>& known) {
  std::map<std::pair<std::string, std::string>, int64_t> by_row;
  // emplace keeps the first entry when a source and target pair occurs more than once in the
  // report.
  for (const auto& entry : known) by_row.emplace(std::pair{entry.source, entry.target}, entry.bytes);
  std::vector<std::optional<int64_t>> sizes;
  sizes.reserve(rows.size());
  for (const auto& row : rows) {
    // The report shows a source without its password.
    auto found = by_row.find({base::RedactURL(row.Source), row.Target});
    sizes.push_back(found == by_row.end() ? std::nullopt : std::optional<int64_t>(found->second));
  }
  return sizes;
}

std::vector<std::optional<int64_t>> SourceSizes(const run::Plan& plan, int threads) {
  std::vector<std::optional<int64_t>> sizes(plan.rows.size());
  // Local repositories are measured one after another on the calling thread; `threads` has no
  // effect on them.
  if (plan.platform == source::Platform::kLocal) {
    for (size_t i = 0; i < plan.rows.size(); ++i) {
      auto size = MeasureLocal(plan.rows[i].Source);
      if (size.repository) sizes[i] = Total(*size.repository, size.lfs);
    }
    return sizes;
  }
  if (!plan.source) return sizes;
  // One look-up per row: spread over the run's workers, as the tasks themselves will be.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic counter hands each index to a single worker, so the workers write to different
    // elements of `sizes` and need no lock. A stop request is checked before each look-up; rows
    // not reached by then stay unknown, as does a row whose look-up fails.
    for (size_t i = next++; i < plan.rows.size() && !plan.settings.stop.Requested(); i = next++) {
      auto project = plan.source->GetProject(plan.rows[i].Source);
      if (project && project->RepositorySize) sizes[i] = Total(*project->RepositorySize, project->LFSObjectsSize);
    }
  };
  // The calling thread is one of the workers: 8 threads for 3 rows gives a count of 3, so two
  // threads are started. Zero or fewer threads count as one, and with no rows none is started.
  const size_t count = std::min<size_t>(static_cast<size_t>(std::max(1, threads)), plan.rows.size());
  std::vector<std::thread> pool;
  for (size_t t = 1; t < count; ++t) pool.emplace_back(worker);
  worker();
  // The workers hold references to the local variables here, so they must all end before the
  // function returns.
  for (auto& thread : pool) thread.join();
  return sizes;
}

std::vector<size_t> LargestFirst(const std::vector<std::optional<int64_t>>& sizes) {
  std::vector<size_t> order(sizes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // Two unknown sizes compare as equal, which keeps the ordering consistent and lets the stable
    // sort leave them in list order. Sizes {5, unknown, 9, 5} give the order {2, 0, 3, 1}.
    if (!sizes[a] || !sizes[b]) return sizes[a].has_value() && !sizes[b].has_value();
    return *sizes[a] > *sizes[b];
  });
  return order;
}

}  // namespace pelmar::order
