// The --sizes file (an earlier dry run's report, CSV or JSON, possibly from another machine or
// edited by hand): any text is read or refused without a crash, every size taken is a whole number of
// bytes, and the order built from the sizes starts every row once, largest first.

#include <algorithm>

#include "fuzz_support.h"
#include "migration/order.h"

using namespace pelmar::fuzz;
namespace order = pelmar::order;
namespace report = pelmar::report;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(Text(data, size));
  for (auto format : {report::Format::kCsv, report::Format::kJson}) {
    auto known = order::ParseSizes("sizes", format, input);
    if (!known) {
      Expect(!known.error().text().empty(), "a refusal says why");
      continue;
    }
    std::vector<std::optional<int64_t>> sizes;
    for (const auto& entry : *known) {
      Expect(entry.bytes >= 0, "a size is never negative");
      sizes.push_back(entry.bytes);
    }
    sizes.push_back(std::nullopt);
    const std::vector<size_t> starts = order::LargestFirst(sizes);
    std::vector<size_t> sorted = starts;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) Expect(sorted[i] == i, "every row starts once");
    for (size_t i = 1; i + 1 < starts.size(); ++i) {
      Expect(*sizes[starts[i - 1]] >= *sizes[starts[i]], "larger rows start first");
    }
    Expect(!sizes[starts.back()], "a row of unknown size starts last");
  }
  return 0;
}
