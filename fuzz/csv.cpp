// The task-file CSV dialect: parsing never fails other than with an error value, every record has
// the width of the first, and what Format writes reads back as the same rows.

#include <algorithm>

#include "fuzz_support.h"
#include "taskfile/csv.h"

using pelmar::csv::Rows;
using namespace pelmar::fuzz;

namespace {

// Rows that the dialect cannot carry unchanged, by design: a CR LF inside a quoted field reads back
// as LF, and a record of one empty field is written as an empty line, which readers skip.
bool Representable(const Rows& rows) {
  for (const auto& row : rows) {
    if (row.size() == 1 && row[0].empty()) return false;
    for (const auto& cell : row) {
      if (cell.find('\r') != std::string::npos) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rows = pelmar::csv::Parse(Text(data, size));
  if (!rows) {
    Expect(rows.error().text().find("line ") != std::string::npos, "a parse error names its line");
    return 0;
  }
  for (const auto& row : *rows) {
    Expect(row.size() == rows->front().size(), "every record has the width of the first");
  }
  if (!Representable(*rows)) return 0;
  std::string written = pelmar::csv::Format(*rows);
  auto again = pelmar::csv::Parse(written);
  Expect(again.has_value(), "written rows parse again");
  Expect(*again == *rows, "written rows read back unchanged");
  Expect(pelmar::csv::Format(*again) == written, "writing is stable");
  return 0;
}
