#pragma once
// Errors are values: every fallible operation returns Result<T> or Err.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace pelmar {

// What kind of failure an error is, where a caller decides on it: a request stopped by the
// stop token, a request whose connection closed before any answer (it may go once more), a file
// that could not be opened, one that opened but could not be read.
enum class Cause { kNone, kStopped, kClosedBeforeAnswer, kCannotOpen, kCannotRead };

// A failure described by one formatted text that names the operation and the object.
struct Error {
  std::string message;
  // Facts a caller decides on, so that no decision reads the text: the 1-based line of a file that
  // a parse error names, the HTTP status a service refused with (0: none), and the cause.
  int line = 0;
  long status = 0;
  Cause cause = Cause::kNone;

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

// The same, with the failure's cause.
inline std::unexpected<Error> Fail(std::string text, Cause cause) {
  Error error(std::move(text));
  error.cause = cause;
  return std::unexpected<Error>(std::move(error));
}

}  // namespace pelmar
