/*
 * Splits the flag's text at the first slash, reads both halves as plain decimals and range-checks
 * them; every rejection returns the same usage text.
 */
#include "migration/shard.h"

#include <charconv>

namespace pelmar::migration {

namespace {

// A plain decimal number: digits only, no sign, no blanks.
bool ParseCount(const std::string& text, size_t& out) {
  // Nine digits give at most 999999999, which fits even a 32-bit size_t, so from_chars cannot
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<Shard> ParseShard(const std::string& text) {
  const std::string usage = "invalid argument \"" + text + "\" for \"--shard\" flag: want K/N with 1 <= K <= N";
  // "1/2/3" splits into "1" and "2/3", and the digit check rejects the second half.
  size_t slash = text.find('/');
  if (slash == std::string::npos) return Fail(usage);
  Shard shard;
  if (!ParseCount(text.substr(0, slash), shard.index) || !ParseCount(text.substr(slash + 1), shard.count)) {
    return Fail(usage);
  }
  if (shard.count == 0 || shard.index == 0 || shard.index > shard.count) return Fail(usage);
  return shard;
}

}  // namespace pelmar::migration
