/*
 * Parses a whole text as a signed decimal through one template, instantiated for 32 and 64 bits.
 */
#include "base/decimal.h"

#include <charconv>
#include <string>

namespace pelmar::base {

namespace {

template <typename T>
Result<T> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes "-" but not "+"; a "+" may only stand in front of digits.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // Emptying the digits sends "+-5" to the syntax error below; from_chars would otherwise accept
    // the "-5" left over.
    if (!digits.empty() && digits.front() == '-') digits = {};
  }
  if (digits.empty()) return Fail("parsing \"" + std::string(text) + "\": invalid syntax");
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing \"" + std::string(text) + "\": value out of range");
  }
  // A stop before the end means trailing characters: "12a" yields 12 but leaves "a", so it fails.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail("parsing \"" + std::string(text) + "\": invalid syntax");
  }
  return value;
}

}  // namespace

Result<int32_t> ParseInt32(std::string_view text) { return ParseDecimal<int32_t>(text); }
Result<int64_t> ParseInt64(std::string_view text) { return ParseDecimal<int64_t>(text); }

}  // namespace pelmar::base
