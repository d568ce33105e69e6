#pragma once
// Shared by the fuzz targets: quiet console, input helpers, and a property check that the fuzzer
// reports as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pelmar::fuzz {

// The units print their console lines to standard output; the fuzzer's own report goes to
// standard error, so dropping standard output keeps runs fast and readable.
inline void QuietConsole() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property: the input is saved by the fuzzer like any other crash.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline void Expect(bool holds, const char* what) {
  if (!holds) Broken(what);
}

}  // namespace pelmar::fuzz
