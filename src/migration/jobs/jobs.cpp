#include "migration/jobs/jobs.h"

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

std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  // The last "@" of the authority ends the user part: a password may itself hold an "@".
  size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

}  // namespace pelmar::migration::jobs
