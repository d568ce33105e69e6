#pragma once
// A guard for JSON texts from servers. The JSON library parses without recursion, but copying,
// printing and walking a parsed value recurse once per level, so an answer nested a hundred
// thousand levels deep would overflow the stack; such answers are refused before parsing.

#include <string_view>

namespace pelmar::base {

// Far deeper than any answer the clients read (those nest a few levels).
inline constexpr int kMaxJsonDepth = 128;

// Whether arrays and objects in the text nest deeper than limit (brackets inside strings do not
// count). Malformed text is measured the same way; the parser rejects it afterwards.
inline bool JsonDeeperThan(std::string_view text, int limit = kMaxJsonDepth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace pelmar::base
