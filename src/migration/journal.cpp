#include "migration/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <tuple>
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/path.h"
#include "base/text.h"

namespace pelmar::migration {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A row as journals and reports name it: number in the project list, source, target.
using RowKey = std::tuple<size_t, std::string, std::string>;

std::string ErrnoText(int code) { return std::strerror(code); }

// A write error in the journal's own words.
Err WriteLine(int fd, const std::string& data) {
  if (int err = base::WriteAll(fd, data)) return Error("write: " + ErrnoText(err));
  return std::nullopt;
}

// Makes a new directory entry durable: without this a crash can lose a freshly created journal.
void SyncDirectory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Keeps what a sync needs to know of the line's row: the repository's verified refs and what was
// added to it, the word on the source, the sync pass.
void ReadSyncFields(const json& value, const std::pair<std::string, std::string>& task, bool succeeded,
                    JournalContents& contents) {
  auto text = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (std::string frozen = text("source_frozen"); frozen == "frozen" || frozen == "unfrozen") {
    contents.frozen[task] = frozen;
  }
  const std::string pass = text("sync_pass");
  if (!pass.empty()) contents.last_pass = pass;
  auto id = value.find("target_id");
  if (id == value.end() || !id->is_number_integer() || id->get<int64_t>() <= 0) return;
  const int64_t target_id = id->get<int64_t>();
  if (succeeded) {
    contents.succeeded_id[task] = target_id;
    contents.succeeded_pass[task] = pass;
  }
  CopyState& copy = contents.copies[task][target_id];
  if (auto refs = value.find("verified_refs"); refs != value.end() && refs->is_object()) {
    RefPairs pairs;
    for (const auto& [name, oid] : refs->items()) {
      if (oid.is_string()) pairs.emplace_back(name, oid.get<std::string>());
    }
    copy.verified = std::move(pairs);
  }
  auto gather = [&](const char* key, std::set<std::string>& into) {
    auto list = value.find(key);
    if (list == value.end() || !list->is_array()) return;
    for (const auto& item : *list) {
      if (item.is_string()) into.insert(item.get<std::string>());
    }
  };
  gather("hooks_added", copy.hooks);
  gather("protected_added", copy.protected_branches);
  gather("member_names_added", copy.members);
}

}  // namespace

std::string RecordToJson(const TaskRecord& record) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  for (const auto& field : RecordFields()) {
    if ((field.views & kJournal) == 0) continue;
    const FieldValue value = field.value(record);
    if (field.omit_empty && IsEmptyValue(value)) continue;
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::vector<SkippedMember>>) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& member : value) list.push_back({{"name", member.name}, {"reason", member.reason}});
            line[field.name] = std::move(list);
          } else if constexpr (std::is_same_v<T, std::optional<RefPairs>>) {
            nlohmann::ordered_json refs = nlohmann::ordered_json::object();
            if (value) {
              for (const auto& [name, oid] : *value) refs[name] = oid;
            }
            line[field.name] = std::move(refs);
          } else {
            line[field.name] = value;  // a list of texts becomes a JSON array
          }
        },
        value);
  }
  // Invalid UTF-8 from a program's error text must not make the line unwritable.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& text) {
  // Exactly "YYYY-MM-DDTHH:MM:SS.mmmZ".
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t width) -> std::optional<int> {
    int value = 0;
    for (size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2), minute = number(14, 2),
       second = number(17, 2), millis = number(20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // The clock counts nanoseconds in 64 bits: years past 2261 (or before 1678) would overflow it, and
  // no journal of this tool was written before 1970.
  if (*year < 1970 || *year > 2261) return std::nullopt;
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + std::chrono::milliseconds(*millis);
}

TaskRecord RecordFromJson(const json& line) {
  TaskRecord record;
  if (!line.is_object()) return record;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = line.find(key); it != line.end() && it->is_string()) out = it->get<std::string>();
  };
  auto flag = [&](const char* key, bool& out) {
    if (auto it = line.find(key); it != line.end() && it->is_boolean()) out = it->get<bool>();
  };
  auto count = [&](const char* key, auto& out) {
    using T = std::decay_t<decltype(out)>;
    if (auto it = line.find(key); it != line.end() && it->is_number_integer()) {
      // Beyond what the field holds (a huge unsigned one included) it is left out.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return;
      }
      const int64_t value = it->get<int64_t>();
      if (value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          value <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(value);
      }
    }
  };
  auto time = [&](const char* key, std::chrono::system_clock::time_point& out) {
    std::string value;
    text(key, value);
    if (auto parsed = ParseTime(value)) out = *parsed;
  };
  if (auto it = line.find("row"); it != line.end() && it->is_number_unsigned()) record.row = it->get<size_t>();
  text("source", record.source);
  text("target", record.target);
  text("result", record.result);
  text("failed_job", record.failed_job);
  text("reason", record.reason);
  flag("created", record.created);
  flag("rolled_back", record.rolled_back);
  count("target_id", record.target_id);
  time("start", record.start);
  time("end", record.end);
  count("branches", record.branches);
  count("tags", record.tags);
  count("branches_verified", record.branches_verified);
  count("tags_verified", record.tags_verified);
  count("members_added", record.members_added);
  if (auto it = line.find("members_skipped"); it != line.end() && it->is_array()) {
    for (const auto& member : *it) {
      if (!member.is_object()) continue;
      auto name = member.find("name");
      if (name == member.end() || !name->is_string()) continue;
      SkippedMember skipped;
      skipped.name = *name;
      if (auto why = member.find("reason"); why != member.end() && why->is_string()) skipped.reason = *why;
      record.members_skipped.push_back(std::move(skipped));
    }
  }
  count("webhooks", record.webhooks);
  count("protected_branches", record.protected_branches);
  count("lfs_objects", record.lfs_objects);
  count("lfs_bytes", record.lfs_bytes);
  count("bytes_pushed", record.bytes_pushed);
  flag("synced", record.synced);
  count("refs_created", record.refs_created);
  count("refs_updated", record.refs_updated);
  count("refs_deleted", record.refs_deleted);
  auto texts = [&](const char* key, std::vector<std::string>& out) {
    if (auto it = line.find(key); it != line.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (item.is_string()) out.push_back(item.get<std::string>());
      }
    }
  };
  texts("conflicts", record.conflicts);
  texts("refs_applied", record.refs_applied);
  count("bytes_fetched", record.bytes_fetched);
  text("source_frozen", record.source_frozen);
  count("mirror_bytes", record.mirror_bytes);
  text("sync_pass", record.sync_pass);
  if (auto it = line.find("verified_refs"); it != line.end() && it->is_object()) {
    RefPairs refs;
    for (const auto& [name, oid] : it->items()) {
      if (oid.is_string()) refs.emplace_back(name, oid.get<std::string>());
    }
    record.verified_refs = std::move(refs);
  }
  texts("hooks_added", record.hooks_added);
  texts("protected_added", record.protected_added);
  texts("member_names_added", record.member_names_added);
  return record;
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
      if (auto err = WriteLine(fd, "\n")) return Fail(err->text());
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
  if (auto err = WriteLine(fd_, RecordToJson(record) + "\n")) return Error(path_.string() + ": " + err->text());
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
  std::map<RowKey, size_t> rows;  // -> index in contents.records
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
    TaskRecord record = RecordFromJson(value);
    const RowKey key{record.row, record.source, record.target};
    if (auto seen = rows.find(key); seen != rows.end()) {
      contents.records[seen->second] = std::move(record);
    } else {
      rows.emplace(key, contents.records.size());
      contents.records.push_back(std::move(record));
    }
    const std::string result = value["result"].get<std::string>();
    auto flag = [&](const char* key) { return value.contains(key) && value[key].is_boolean() && value[key].get<bool>(); };
    ReadSyncFields(value, task, result == "succeeded", contents);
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

std::vector<TaskRecord> MergeRecords(const std::vector<JournalContents>& journals) {
  std::map<RowKey, TaskRecord> rows;
  // The time a line was written: the end of a finished task, the start of a running one.
  auto written = [](const TaskRecord& record) { return std::max(record.start, record.end); };
  for (const auto& journal : journals) {
    for (const auto& record : journal.records) {
      RowKey key{record.row, record.source, record.target};
      auto [it, added] = rows.try_emplace(std::move(key), record);
      if (!added && written(record) >= written(it->second)) it->second = record;
    }
  }
  std::vector<TaskRecord> merged;
  merged.reserve(rows.size());
  for (auto& [key, record] : rows) merged.push_back(std::move(record));
  // The map's order is (row, source, target); the report lists a row's targets together.
  std::stable_sort(merged.begin(), merged.end(), [](const TaskRecord& a, const TaskRecord& b) {
    return std::tie(a.row, a.target, a.source) < std::tie(b.row, b.target, b.source);
  });
  return merged;
}

std::optional<std::pair<int64_t, CopyState>> SucceededCopy(const JournalContents& journal, const std::string& source,
                                                            const std::string& target) {
  const std::pair<std::string, std::string> key{base::RedactURL(source), target};
  auto id = journal.succeeded_id.find(key);
  if (id == journal.succeeded_id.end()) return std::nullopt;
  CopyState state;
  if (auto copies = journal.copies.find(key); copies != journal.copies.end()) {
    if (auto copy = copies->second.find(id->second); copy != copies->second.end()) state = copy->second;
  }
  return std::make_pair(id->second, std::move(state));
}

bool SucceededInPass(const JournalContents& journal, const std::string& source, const std::string& target,
                     const std::string& pass) {
  auto found = journal.succeeded_pass.find({base::RedactURL(source), target});
  return !pass.empty() && found != journal.succeeded_pass.end() && found->second == pass;
}

bool RecordedAsFrozen(const JournalContents& journal, const std::string& source, const std::string& target) {
  auto found = journal.frozen.find({base::RedactURL(source), target});
  return found != journal.frozen.end() && found->second == "frozen";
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
