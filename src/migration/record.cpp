#include "migration/record.h"

#include <cstdio>
#include <ctime>
#include <type_traits>
#include <utility>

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

std::string_view OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kNone:
      return "";
    case Outcome::kRunning:
      return "running";
    case Outcome::kSucceeded:
      return "succeeded";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kSkipped:
      return "skipped";
    case Outcome::kInterrupted:
      return "interrupted";
    case Outcome::kNotStarted:
      return "not started";
  }
  return "";
}

std::optional<Outcome> ParseOutcome(std::string_view text) {
  for (Outcome outcome : {Outcome::kNone, Outcome::kRunning, Outcome::kSucceeded, Outcome::kFailed,
                          Outcome::kSkipped, Outcome::kInterrupted, Outcome::kNotStarted}) {
    if (OutcomeText(outcome) == text) return outcome;
  }
  return std::nullopt;
}

std::string ResultText(const TaskRecord& record) {
  switch (record.verdict) {
    case Verdict::kNone:
      return std::string(OutcomeText(record.result));
    case Verdict::kPass:
    case Verdict::kNotice:
      return std::string(OutcomeText(Outcome::kSucceeded));
    case Verdict::kBlocked:
      return "blocked";
    case Verdict::kSkipped:
      return std::string(OutcomeText(Outcome::kSkipped));
  }
  return std::string(OutcomeText(record.result));
}

bool FellShort(const TaskRecord& record) {
  return record.result == Outcome::kFailed || record.result == Outcome::kInterrupted;
}

double Seconds(const TaskRecord& record) {
  if (record.start == std::chrono::system_clock::time_point{} || record.end < record.start) return 0;
  return std::chrono::duration<double>(record.end - record.start).count();
}

namespace {

using R = const TaskRecord&;

// A member as the views write it: counts as 64-bit integers, everything else as it is.
template <auto Member>
FieldValue Get(R record) {
  using T = std::remove_cvref_t<decltype(record.*Member)>;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return static_cast<int64_t>(record.*Member);
  } else {
    return record.*Member;
  }
}

// The member back from what Get wrote; a count beyond what the member holds is left out.
template <auto Member>
void Set(TaskRecord& record, const FieldValue& value) {
  using T = std::remove_cvref_t<decltype(record.*Member)>;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const auto* number = std::get_if<int64_t>(&value);
    if (number == nullptr || !std::in_range<T>(*number)) return;
    record.*Member = static_cast<T>(*number);
  } else if constexpr (std::is_same_v<T, std::optional<RefPairs>>) {
    // A value that says nothing (no refs known) is not read as an empty set of refs.
    if (const auto* refs = std::get_if<T>(&value); refs != nullptr && refs->has_value()) record.*Member = *refs;
  } else {
    if (const auto* same = std::get_if<T>(&value)) record.*Member = *same;
  }
}

// A field whose view value is the member itself; `omit_empty` as in RecordField.
template <auto Member>
RecordField Field(const char* name, unsigned views, bool omit_empty = false) {
  return RecordField{name, views, &Get<Member>, omit_empty, &Set<Member>};
}

// A time written as FormatTime writes it.
template <auto Member>
RecordField TimeField(const char* name, unsigned views) {
  return RecordField{name, views, [](R r) -> FieldValue { return FormatTime(r.*Member); }, false,
                     [](TaskRecord& r, const FieldValue& value) {
                       const auto* text = std::get_if<std::string>(&value);
                       if (text == nullptr) return;
                       if (auto time = ParseTime(*text)) r.*Member = *time;
                     }};
}

// A text the views write cleaned of passwords; read back as it was written.
template <auto Member, auto Clean>
RecordField CleanedText(const char* name, unsigned views) {
  return RecordField{name, views, [](R r) -> FieldValue { return Clean(r.*Member); }, false, &Set<Member>};
}

// What the dry run learnt: written by the report of a dry run, never read back.
template <auto Member>
RecordField InventoryField(const char* name) {
  return RecordField{name, kInventory, [](R r) -> FieldValue { return Known(r.inventory.*Member); }};
}

}  // namespace

const std::vector<RecordField>& RecordFields() {
  using T = TaskRecord;
  // The journal keeps what --resume needs (creation, id, times) and, so that a report can be built
  // from journals alone, everything the report shows (where it is not 0 or empty, so that a line
  // says no more than it must); the report what an administrator reads (counts, members, duration).
  // Both share the leading identification and outcome.
  static const std::vector<RecordField> fields = {
      {"row", kJournal | kReport, &Get<&T::row>, false,
       [](TaskRecord& r, const FieldValue& value) {
         // Row numbers start at 1; a negative one is not a row.
         if (const auto* number = std::get_if<int64_t>(&value); number != nullptr && *number >= 0) {
           r.row = static_cast<size_t>(*number);
         }
       }},
      CleanedText<&T::source, &base::RedactURL>("source", kJournal | kReport),
      Field<&T::target>("target", kJournal | kReport),
      {"result", kJournal | kReport, [](R r) -> FieldValue { return ResultText(r); }, false,
       [](TaskRecord& r, const FieldValue& value) {
         // A word this build does not know (a newer build's) reads as no outcome.
         const auto* text = std::get_if<std::string>(&value);
         if (text != nullptr) r.result = ParseOutcome(*text).value_or(Outcome::kNone);
       }},
      Field<&T::failed_job>("failed_job", kJournal | kReport),
      CleanedText<&T::reason, &RedactText>("reason", kJournal | kReport),
      Field<&T::created>("created", kJournal),
      Field<&T::rolled_back>("rolled_back", kJournal),
      Field<&T::target_id>("target_id", kJournal),
      TimeField<&T::start>("start", kJournal),
      TimeField<&T::end>("end", kJournal),
      Field<&T::branches>("branches", kJournal | kReport),
      Field<&T::tags>("tags", kJournal | kReport),
      Field<&T::branches_verified>("branches_verified", kJournal | kReport, true),
      Field<&T::tags_verified>("tags_verified", kJournal | kReport, true),
      Field<&T::members_added>("members_added", kJournal | kReport, true),
      Field<&T::members_skipped>("members_skipped", kJournal | kReport, true),
      Field<&T::webhooks>("webhooks", kJournal | kReport, true),
      Field<&T::protected_branches>("protected_branches", kJournal | kReport, true),
      Field<&T::lfs_objects>("lfs_objects", kJournal | kReport, true),
      Field<&T::lfs_bytes>("lfs_bytes", kJournal | kReport, true),
      {"seconds", kReport, [](R r) -> FieldValue { return Seconds(r); }},
      // Syncs, kept mirrors and pushed bytes: in the journal only where they say something, so
      // the lines of a plain run stay as they were.
      Field<&T::bytes_pushed>("bytes_pushed", kJournal | kSyncReport, true),
      Field<&T::synced>("synced", kJournal | kSyncReport, true),
      Field<&T::refs_created>("refs_created", kJournal | kSyncReport, true),
      Field<&T::refs_updated>("refs_updated", kJournal | kSyncReport, true),
      Field<&T::refs_deleted>("refs_deleted", kJournal | kSyncReport, true),
      Field<&T::conflicts>("conflicts", kJournal | kSyncReport, true),
      Field<&T::refs_applied>("refs_applied", kJournal | kSyncReport, true),
      Field<&T::bytes_fetched>("bytes_fetched", kJournal | kSyncReport, true),
      Field<&T::source_frozen>("source_frozen", kJournal | kSyncReport, true),
      Field<&T::mirror_bytes>("mirror_bytes", kJournal | kSyncReport, true),
      Field<&T::sync_pass>("sync_pass", kJournal, true),
      Field<&T::verified_refs>("verified_refs", kJournal, true),
      Field<&T::hooks_added>("hooks_added", kJournal, true),
      Field<&T::protected_added>("protected_added", kJournal, true),
      Field<&T::member_names_added>("member_names_added", kJournal, true),
      Field<&T::notices>("notices", kJournal | kReportIfAny, true),
      Field<&T::refs_excluded>("refs_excluded", kJournal | kReportIfAny, true),
      InventoryField<&Inventory::repository_size>("repository_size"),
      InventoryField<&Inventory::lfs_size>("lfs_size"),
      {"last_activity", kInventory, [](R r) -> FieldValue {
         if (r.inventory.last_activity.empty()) return nullptr;
         return r.inventory.last_activity;
       }},
      InventoryField<&Inventory::archived>("archived"),
      InventoryField<&Inventory::members_own>("members_own"),
      InventoryField<&Inventory::members_inherited>("members_inherited"),
      InventoryField<&Inventory::inherited_not_carried>("inherited_not_carried"),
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

bool CarriedIfAny(const RecordField& field, const std::vector<TaskRecord>& records) {
  if (!(field.views & kReportIfAny)) return false;
  for (const auto& record : records) {
    if (!IsEmptyValue(field.value(record))) return true;
  }
  return false;
}

bool ReportsSync(const std::vector<TaskRecord>& records) {
  for (const auto& record : records) {
    if (record.synced || !record.source_frozen.empty() || record.mirror_bytes > 0) return true;
  }
  return false;
}

}  // namespace pelmar::migration
