#include "migration/record.h"

#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace pelmar::migration {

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

template <typename T>
FieldValue Known(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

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

std::string ResultText(const TaskRecord& record) {
  switch (record.verdict) {
    case Verdict::kNone:
      return record.result;
    case Verdict::kPass:
    case Verdict::kNotice:
      return "succeeded";
    case Verdict::kBlocked:
      return "blocked";
    case Verdict::kSkipped:
      return "skipped";
  }
  return record.result;
}

bool FellShort(const TaskRecord& record) { return record.result == "failed" || record.result == "interrupted"; }

double Seconds(const TaskRecord& record) {
  if (record.start == std::chrono::system_clock::time_point{} || record.end < record.start) return 0;
  return std::chrono::duration<double>(record.end - record.start).count();
}

const std::vector<RecordField>& RecordFields() {
  using R = const TaskRecord&;
  // The journal keeps what --resume needs (creation, id, times) and, so that a report can be built
  // from journals alone, everything the report shows (where it is not 0 or empty, so that a line
  // says no more than it must); the report what an administrator reads (counts, members, duration).
  // Both share the leading identification and outcome.
  static const std::vector<RecordField> fields = {
      {"row", kJournal | kReport, [](R r) -> FieldValue { return static_cast<int64_t>(r.row); }},
      {"source", kJournal | kReport, [](R r) -> FieldValue { return base::RedactURL(r.source); }},
      {"target", kJournal | kReport, [](R r) -> FieldValue { return r.target; }},
      {"result", kJournal | kReport, [](R r) -> FieldValue { return ResultText(r); }},
      {"failed_job", kJournal | kReport, [](R r) -> FieldValue { return r.failed_job; }},
      {"reason", kJournal | kReport, [](R r) -> FieldValue { return RedactText(r.reason); }},
      {"created", kJournal, [](R r) -> FieldValue { return r.created; }},
      {"rolled_back", kJournal, [](R r) -> FieldValue { return r.rolled_back; }},
      {"target_id", kJournal, [](R r) -> FieldValue { return r.target_id; }},
      {"start", kJournal, [](R r) -> FieldValue { return FormatTime(r.start); }},
      {"end", kJournal, [](R r) -> FieldValue { return FormatTime(r.end); }},
      {"branches", kJournal | kReport, [](R r) -> FieldValue { return int64_t{r.branches}; }},
      {"tags", kJournal | kReport, [](R r) -> FieldValue { return int64_t{r.tags}; }},
      {"branches_verified", kJournal | kReport, [](R r) -> FieldValue { return int64_t{r.branches_verified}; }, true},
      {"tags_verified", kJournal | kReport, [](R r) -> FieldValue { return int64_t{r.tags_verified}; }, true},
      {"members_added", kJournal | kReport, [](R r) -> FieldValue { return int64_t{r.members_added}; }, true},
      {"members_skipped", kJournal | kReport, [](R r) -> FieldValue { return r.members_skipped; }, true},
      {"webhooks", kJournal | kReport, [](R r) -> FieldValue { return int64_t{r.webhooks}; }, true},
      {"protected_branches", kJournal | kReport, [](R r) -> FieldValue { return int64_t{r.protected_branches}; }, true},
      {"lfs_objects", kJournal | kReport, [](R r) -> FieldValue { return r.lfs_objects; }, true},
      {"lfs_bytes", kJournal | kReport, [](R r) -> FieldValue { return r.lfs_bytes; }, true},
      {"seconds", kReport, [](R r) -> FieldValue { return Seconds(r); }},
      // Syncs, kept mirrors and pushed bytes: in the journal only where they say something, so
      // the lines of a plain run stay as they were.
      {"bytes_pushed", kJournal | kSyncReport, [](R r) -> FieldValue { return r.bytes_pushed; }, true},
      {"synced", kJournal | kSyncReport, [](R r) -> FieldValue { return r.synced; }, true},
      {"refs_created", kJournal | kSyncReport, [](R r) -> FieldValue { return int64_t{r.refs_created}; }, true},
      {"refs_updated", kJournal | kSyncReport, [](R r) -> FieldValue { return int64_t{r.refs_updated}; }, true},
      {"refs_deleted", kJournal | kSyncReport, [](R r) -> FieldValue { return int64_t{r.refs_deleted}; }, true},
      {"conflicts", kJournal | kSyncReport, [](R r) -> FieldValue { return r.conflicts; }, true},
      {"refs_applied", kJournal | kSyncReport, [](R r) -> FieldValue { return r.refs_applied; }, true},
      {"bytes_fetched", kJournal | kSyncReport, [](R r) -> FieldValue { return r.bytes_fetched; }, true},
      {"source_frozen", kJournal | kSyncReport, [](R r) -> FieldValue { return r.source_frozen; }, true},
      {"mirror_bytes", kJournal | kSyncReport, [](R r) -> FieldValue { return r.mirror_bytes; }, true},
      {"sync_pass", kJournal, [](R r) -> FieldValue { return r.sync_pass; }, true},
      {"verified_refs", kJournal, [](R r) -> FieldValue { return r.verified_refs; }, true},
      {"hooks_added", kJournal, [](R r) -> FieldValue { return r.hooks_added; }, true},
      {"protected_added", kJournal, [](R r) -> FieldValue { return r.protected_added; }, true},
      {"member_names_added", kJournal, [](R r) -> FieldValue { return r.member_names_added; }, true},
      {"repository_size", kInventory, [](R r) -> FieldValue { return Known(r.inventory.repository_size); }},
      {"lfs_size", kInventory, [](R r) -> FieldValue { return Known(r.inventory.lfs_size); }},
      {"last_activity", kInventory, [](R r) -> FieldValue {
         if (r.inventory.last_activity.empty()) return nullptr;
         return r.inventory.last_activity;
       }},
      {"archived", kInventory, [](R r) -> FieldValue { return Known(r.inventory.archived); }},
      {"members_own", kInventory, [](R r) -> FieldValue { return Known(r.inventory.members_own); }},
      {"members_inherited", kInventory, [](R r) -> FieldValue { return Known(r.inventory.members_inherited); }},
      {"inherited_not_carried", kInventory,
       [](R r) -> FieldValue { return Known(r.inventory.inherited_not_carried); }},
  };
  return fields;
}

bool IsEmptyValue(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::optional<RefPairs>>) {
          return !v.has_value();
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<SkippedMember>> ||
                             std::is_same_v<T, std::vector<std::string>>) {
          return v.empty();
        } else {
          return v == T{};
        }
      },
      value);
}

bool ReportsSync(const std::vector<TaskRecord>& records) {
  for (const auto& record : records) {
    if (record.synced || !record.source_frozen.empty() || record.mirror_bytes > 0) return true;
  }
  return false;
}

}  // namespace pelmar::migration
