#pragma once
// Formatting helpers for texts that follow Go's printing conventions (%v of lists, records, booleans).

#include <fmt/printf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::base {

// Go's %v of a list of texts: "[a b c]", "[]" when empty.
std::string GoList(const std::vector<std::string>& items);

// The items with `separator` between them ("a, b").
std::string Join(const std::vector<std::string>& items, std::string_view separator);

// Go's %v of a boolean: "true" / "false".
inline const char* GoBool(bool value) { return value ? "true" : "false"; }

// printf-style formatting of the system's own texts (kept in their %s / %d form).
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return fmt::sprintf(format, args...);
}

// The local date and time as Go's standard logger writes it: "2006/01/02 15:04:05".
std::string LogTimestamp();

// Splits on a separator, keeping empty pieces.
std::vector<std::string> Split(std::string_view text, char separator);

// The URL as it may be shown: a password in "scheme://user:password@host..." becomes "xxxxx".
// Other texts (scp-like addresses, paths) come back unchanged.
std::string RedactURL(std::string_view url);

// The text in double quotes with backslash escapes for quotes, backslashes and control
// characters; valid both as a YAML double-quoted scalar and as Go's quoting in error texts.
std::string Quote(std::string_view text);

// Removes leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string TrimSpace(std::string_view text);

// The value of a text of decimal digits, white space around it aside; nullopt for anything else
// (nothing at all, a sign, a point, any other character). A value beyond the type's range reads
// as the largest one: to whoever reads a count or a wait, too big is very big.
std::optional<std::uint64_t> ParseDigits(std::string_view text);

}  // namespace pelmar::base
