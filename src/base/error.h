#pragma once
// Errors are values: every fallible operation returns Result<T> or Err.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace pelmar {

// A failure described by one formatted text that names the operation and the object.
struct Error {
  std::string message;
  // Facts a caller decides on, so that no decision reads the text: the 1-based line of a file that
  // a parse error names, and the HTTP status a service refused with (0: none).
  int line = 0;
  long status = 0;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& text() const { return message; }
};

// A value or the reason why there is none.
template <typename T>
using Result = std::expected<T, Error>;

// The outcome of an operation that yields nothing: empty on success.
using Err = std::optional<Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace pelmar
