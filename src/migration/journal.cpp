#include "migration/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/text.h"

namespace pelmar::migration {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ErrnoText(int code) { return std::strerror(code); }

Err WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write: " + ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// Makes a new directory entry durable: without this a crash can lose a freshly created journal.
void SyncDirectory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point time) {
  if (time == std::chrono::system_clock::time_point{}) return "";
  const auto since = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

// Every address inside a free text loses its password, not only one that starts the text:
// reasons are error texts that may quote addresses anywhere, inside quotes or brackets.
std::string RedactText(const std::string& text) {
  std::string out;
  size_t done = 0;
  size_t at = 0;
  while ((at = text.find("://", at)) != std::string::npos) {
    size_t start = at;
    while (start > done && IsSchemeChar(text[start - 1])) --start;
    size_t end = text.find_first_of(" \t\r\n\"'<>", at);
    if (end == std::string::npos) end = text.size();
    if (start == at) {  // no scheme in front: not an address
      at += 3;
      continue;
    }
    out += text.substr(done, start - done);
    out += base::RedactURL(text.substr(start, end - start));
    done = end;
    at = end;
  }
  out += text.substr(done);
  return out;
}

std::string RecordToJson(const TaskRecord& record) {
  // In the order a reader scans a line.
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["row"] = record.row;
  line["source"] = base::RedactURL(record.source);
  line["target"] = record.target;
  line["result"] = record.result;
  line["failed_job"] = record.failed_job;
  line["reason"] = RedactText(record.reason);
  line["created"] = record.created;
  line["rolled_back"] = record.rolled_back;
  line["target_id"] = record.target_id;
  line["start"] = FormatTime(record.start);
  line["end"] = FormatTime(record.end);
  line["branches"] = record.branches;
  line["tags"] = record.tags;
  // Invalid UTF-8 from a program's error text must not make the line unwritable.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path DefaultJournalPath(const std::string& workDir) {
  return fs::path(workDir.empty() ? "." : workDir) / ".pelmar-cli" / "journal.jsonl";
}

Result<Journal> Journal::Open(const fs::path& path) {
  std::error_code ec;
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Fail("mkdir " + dir.string() + ": " + ec.message());
  }
  const bool existed = fs::exists(path, ec);
  // Records hold no secret, yet they describe an organisation's repositories: owner only.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + path.string() + ": " + ErrnoText(errno));
  Journal journal(fd, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail("stat " + path.string() + ": " + ErrnoText(errno));
  if (!S_ISREG(info.st_mode)) return Fail("open " + path.string() + ": not a regular file");
  if (info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
      if (auto err = WriteAll(fd, "\n")) return Fail(err->text());
    }
  }
  if (!existed) SyncDirectory(dir);
  return journal;
}

Journal::Journal(Journal&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

Journal& Journal::operator=(Journal&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

Err Journal::Append(const TaskRecord& record) {
  if (fd_ < 0) return Error("journal is not open");
  // One write call per line: a concurrent reader or a crash sees a line whole or torn at its end.
  if (auto err = WriteAll(fd_, RecordToJson(record) + "\n")) return Error(path_.string() + ": " + err->text());
  if (::fsync(fd_) != 0) return Error("fsync " + path_.string() + ": " + ErrnoText(errno));
  return std::nullopt;
}

Result<JournalContents> ReadJournal(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path.string() + ": " + ErrnoText(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string data = buffer.str();
  JournalContents contents;
  size_t number = 0;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    const bool whole = end != std::string::npos;
    if (!whole) end = data.size();
    const std::string line = data.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.empty()) continue;
    ++contents.lines;
    // A line without its line end was cut short by a crash, even when it happens to parse.
    json value = whole ? json::parse(line, nullptr, false) : json();
    if (!whole || value.is_discarded() || !value.is_object() || !value.contains("source") ||
        !value["source"].is_string() || !value.contains("target") || !value["target"].is_string() ||
        !value.contains("result") || !value["result"].is_string()) {
      contents.bad_lines.push_back(number);
      continue;
    }
    std::pair<std::string, std::string> task{value["source"].get<std::string>(), value["target"].get<std::string>()};
    const std::string result = value["result"].get<std::string>();
    auto flag = [&](const char* key) { return value.contains(key) && value[key].is_boolean() && value[key].get<bool>(); };
    if (result == "succeeded") {
      contents.succeeded.insert(task);
      contents.left_behind.erase(task);
    } else if (flag("created")) {
      // The latest creation decides: removed again, or still standing with this id. A record
      // without a creation leaves what an earlier one said.
      const bool known = value.contains("target_id") && value["target_id"].is_number_integer() &&
                         value["target_id"].get<int64_t>() > 0;
      if (flag("rolled_back") || !known) {
        contents.left_behind.erase(task);
      } else {
        contents.left_behind[task] = value["target_id"].get<int64_t>();
      }
    }
  }
  return contents;
}

bool RecordedAsSucceeded(const JournalContents& journal, const std::string& source, const std::string& target) {
  return journal.succeeded.contains({base::RedactURL(source), target});
}

std::optional<int64_t> LeftBehind(const JournalContents& journal, const std::string& source,
                                  const std::string& target) {
  auto it = journal.left_behind.find({base::RedactURL(source), target});
  if (it == journal.left_behind.end()) return std::nullopt;
  return it->second;
}

}  // namespace pelmar::migration
