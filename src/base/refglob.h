#pragma once
// Patterns over full ref names (refs/heads/archive/**, refs/tags/nightly-*), as the configuration's
// import.refs.exclude lists them: `*` matches within one path segment, `**` across segments, and
// every other character stands for itself (no regular expressions, no character classes).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::base {

class RefPatterns {
 public:
  RefPatterns() = default;
  // The patterns as written; each must start with "refs/" and hold no blank and no "***".
  static Result<RefPatterns> Parse(const std::vector<std::string>& patterns);

  bool empty() const { return patterns_.empty(); }
  const std::vector<std::string>& patterns() const { return patterns_; }
  // Whether the full ref name matches one of the patterns.
  bool Matches(std::string_view ref) const;

 private:
  std::vector<std::string> patterns_;
};

// Whether `name` matches the one pattern (as RefPatterns matches).
bool RefGlobMatch(std::string_view pattern, std::string_view name);

}  // namespace pelmar::base
