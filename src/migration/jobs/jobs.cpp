#include "migration/jobs/jobs.h"

#include "console/message.h"

#include <charconv>

namespace pelmar::migration::jobs {

namespace {

template <typename T>
Result<T> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes "-" but not "+"; a "+" may only stand in front of digits.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') digits = {};
  }
  if (digits.empty()) return Fail("parsing \"" + std::string(text) + "\": invalid syntax");
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing \"" + std::string(text) + "\": value out of range");
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail("parsing \"" + std::string(text) + "\": invalid syntax");
  }
  return value;
}

}  // namespace

Result<int32_t> ParseInt32(std::string_view text) { return ParseDecimal<int32_t>(text); }
Result<int64_t> ParseInt64(std::string_view text) { return ParseDecimal<int64_t>(text); }

void ArmStatusLine(ExitActions& exits, const console::Console& out, const Err& result, const std::string& name,
                   const std::string& to) {
  exits.Arm([&result, out, name, to] {
    if (result) {
      out.FailedPrintln(base::Sprintf("> > > %s [%s] 任务失败 ", name, to));
    } else {
      out.SuccessPrintln(base::Sprintf("> > > %s [%s] 任务成功 ", name, to));
    }
  });
}

}  // namespace pelmar::migration::jobs
