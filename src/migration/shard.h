#pragma once
// Splitting one project list over several machines: shard K of N runs the rows whose 0-based
// position i satisfies i mod N = K-1, so N machines together run every row exactly once.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace pelmar::migration {

struct Shard {
  size_t index = 1;  // K, 1-based
  size_t count = 1;  // N

  // Whether the row at 0-based position `row` belongs to this shard.
  bool Selects(size_t row) const { return row % count == index - 1; }
};

// Reads "K/N" with 1 <= K <= N (decimal, nothing else); the error says what is wrong.
Result<Shard> ParseShard(const std::string& text);

}  // namespace pelmar::migration
