// Journal lines read back into records (a report built from the journals of other machines): any
// line is taken or left without a crash, what is taken writes back and reads again unchanged, and
// nothing in a record becomes markup on the HTML page.

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "migration/html_report.h"
#include "migration/journal.h"

using namespace pelmar::fuzz;
namespace migration = pelmar::migration;

namespace {

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = Text(data, size);
  std::vector<migration::TaskRecord> records;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    auto line = nlohmann::json::parse(input.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (line.is_discarded()) continue;
    migration::TaskRecord record = migration::RecordFromJson(line);
    const std::string written = migration::RecordToJson(record);
    auto again = nlohmann::json::parse(written, nullptr, false);
    Expect(!again.is_discarded(), "a written record is JSON");
    Expect(migration::RecordToJson(migration::RecordFromJson(again)) == written, "a written record reads back");
    records.push_back(std::move(record));
  }
  migration::JournalContents journal;
  journal.records = records;
  records = migration::MergeRecords({journal, journal});
  pelmar::report::PageSource source;
  source.generated = {};
  const std::string page = pelmar::report::RenderHtml(records, source);
  Expect(Count(page, "<script") == 1 && Count(page, "</script") == 1, "the page has its own script only");
  Expect(Count(page, "<img") == 0 && Count(page, "<iframe") == 0, "no markup from a record");
  return 0;
}
