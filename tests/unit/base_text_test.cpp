#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "base/text.h"

namespace {

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

TEST(ParseDigits, DigitsOnlyAndTooBigIsTheLargest) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"42", 42},
      {" \t42\r\n", 42},
      {"18446744073709551614", kMost - 1},
      {"18446744073709551615", kMost},
      {"18446744073709551616", kMost},
      {"99999999999999999999999999", kMost},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999999999999999x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pelmar::base::ParseDigits(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
