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

// A journal value as a field of the same kind as `like` holds it; none when it is of another kind
// (a value of the wrong type is left out rather than guessed).
std::optional<FieldValue> FromJson(const json& value, const FieldValue& like) {
  return std::visit(
      [&](const auto& kind) -> std::optional<FieldValue> {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          if (!value.is_number_integer()) return std::nullopt;
          // Beyond what a count holds (a huge unsigned one) it is left out.
          if (value.is_number_unsigned() &&
              value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
          }
          return value.get<int64_t>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!value.is_boolean()) return std::nullopt;
          return value.get<bool>();
        } else if constexpr (std::is_same_v<T, double>) {
          if (!value.is_number()) return std::nullopt;
          return value.get<double>();
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) return std::nullopt;
          return value.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (!value.is_array()) return std::nullopt;
          std::vector<std::string> texts;
          for (const auto& item : value) {
            if (item.is_string()) texts.push_back(item.get<std::string>());
          }
          return texts;
        } else if constexpr (std::is_same_v<T, std::vector<SkippedMember>>) {
          if (!value.is_array()) return std::nullopt;
          std::vector<SkippedMember> members;
          for (const auto& member : value) {
            if (!member.is_object()) continue;
            auto name = member.find("name");
            if (name == member.end() || !name->is_string()) continue;
            SkippedMember skipped;
            skipped.name = name->get<std::string>();
            if (auto why = member.find("reason"); why != member.end() && why->is_string()) {
              skipped.reason = why->get<std::string>();
            }
            members.push_back(std::move(skipped));
          }
          return members;
        } else if constexpr (std::is_same_v<T, std::optional<RefPairs>>) {
          if (!value.is_object()) return std::nullopt;
          RefPairs refs;
          for (const auto& item : value.items()) {
            const json& oid = item.value();
            if (oid.is_string()) refs.emplace_back(item.key(), oid.get<std::string>());
          }
          return std::optional<RefPairs>(std::move(refs));
        } else {
          return std::nullopt;  // unknown: nothing to read
        }
      },
      like);
}

// Keeps what a sync needs to know of the record's row: the repository's verified refs and what was
// added to it, the word on the source, the sync pass.
void KeepSyncFields(const TaskRecord& record, const std::pair<std::string, std::string>& task,
                    JournalContents& contents) {
  if (record.source_frozen == "frozen" || record.source_frozen == "unfrozen") {
    contents.frozen[task] = record.source_frozen;
  }
  if (!record.sync_pass.empty()) contents.last_pass = record.sync_pass;
  if (record.target_id <= 0) return;
  if (record.result == Outcome::kSucceeded) {
    contents.succeeded_id[task] = record.target_id;
    contents.succeeded_pass[task] = record.sync_pass;
  }
  CopyState& copy = contents.copies[task][record.target_id];
  if (record.verified_refs) copy.verified = record.verified_refs;
  copy.hooks.insert(record.hooks_added.begin(), record.hooks_added.end());
  copy.protected_branches.insert(record.protected_added.begin(), record.protected_added.end());
  copy.members.insert(record.member_names_added.begin(), record.member_names_added.end());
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

TaskRecord RecordFromJson(const json& line) {
  TaskRecord record;
  if (!line.is_object()) return record;
  const auto& fields = RecordFields();
  // The kind of value a field writes is the kind it reads back: what it writes for an empty record.
  static const std::vector<FieldValue> kinds = [&] {
    std::vector<FieldValue> of;
    for (const auto& field : fields) of.push_back(field.value(TaskRecord{}));
    return of;
  }();
  for (size_t i = 0; i < fields.size(); ++i) {
    const RecordField& field = fields[i];
    if ((field.views & kJournal) == 0 || field.read == nullptr) continue;
    auto it = line.find(field.name);
    if (it == line.end()) continue;
    if (auto value = FromJson(*it, kinds[i])) field.read(record, *value);
  }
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
    TaskRecord record = RecordFromJson(value);
    const std::pair<std::string, std::string> task{record.source, record.target};
    KeepSyncFields(record, task, contents);
    if (record.result == Outcome::kSucceeded) {
      contents.succeeded.insert(task);
      contents.left_behind.erase(task);
    } else if (record.created) {
      // The latest creation decides: removed again, or still standing with this id. A record
      // without a creation leaves what an earlier one said.
      if (record.rolled_back || record.target_id <= 0) {
        contents.left_behind.erase(task);
      } else {
        contents.left_behind[task] = record.target_id;
      }
    }
    const RowKey key{record.row, record.source, record.target};
    if (auto seen = rows.find(key); seen != rows.end()) {
      contents.records[seen->second] = std::move(record);
    } else {
      rows.emplace(key, contents.records.size());
      contents.records.push_back(std::move(record));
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
