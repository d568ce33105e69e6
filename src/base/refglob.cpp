#include "base/refglob.h"

#include <cstddef>

namespace pelmar::base {

// Iterative matching with one back-track point per kind of star, so that a long name or many
// stars cost time in proportion to their product at worst, never an exponential walk.
bool RefGlobMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  // The latest "*" (which may not swallow "/") and "**" (which may), and where the name stood.
  size_t star_p = std::string_view::npos, star_n = 0;
  size_t deep_p = std::string_view::npos, deep_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      if (p + 1 < pattern.size() && pattern[p + 1] == '*') {
        deep_p = p + 2;
        deep_n = n;
        star_p = std::string_view::npos;
        p += 2;
      } else {
        star_p = p + 1;
        star_n = n;
        p += 1;
      }
      continue;
    }
    if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
      continue;
    }
    // A single star takes one more character, unless that character ends a segment.
    if (star_p != std::string_view::npos && name[star_n] != '/') {
      p = star_p;
      n = ++star_n;
      continue;
    }
    if (deep_p != std::string_view::npos) {
      star_p = std::string_view::npos;
      p = deep_p;
      n = ++deep_n;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<RefPatterns> RefPatterns::Parse(const std::vector<std::string>& patterns) {
  RefPatterns out;
  for (const auto& pattern : patterns) {
    if (!pattern.starts_with("refs/")) {
      return Fail("ref pattern \"" + pattern + "\" must start with refs/");
    }
    if (pattern.find_first_of(" \t\r\n") != std::string::npos || pattern.find("***") != std::string::npos) {
      return Fail("ref pattern \"" + pattern + "\" is not valid");
    }
    out.patterns_.push_back(pattern);
  }
  return out;
}

bool RefPatterns::Matches(std::string_view ref) const {
  for (const auto& pattern : patterns_) {
    if (RefGlobMatch(pattern, ref)) return true;
  }
  return false;
}

}  // namespace pelmar::base
