// 1,000 GetProject calls in one process against the stand-in; prints one JSON line.
// Usage: pelmar_bench ENDPOINT reuse|fresh COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "console/message.h"
#include "http/http.h"
#include "pelmar/pelmar.h"

namespace {
// Takes the first line that starts with field, so "VmRSS:    5120 kB" gives 5120: atol skips the
// blanks and stops at the unit. The result is -1 when the file cannot be opened or has no such
// line.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}
}  // namespace

// Each failure has its own exit status: 2 for usage, 3 for building the client, 4 for the warm-up
// call and 5 for a measured call. The JSON line is printed only after every call has succeeded.
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string endpoint = argv[1];
  bool fresh = std::string(argv[2]) == "fresh";
  int count = std::atoi(argv[3]);
  pelmar::http::SetFreshConnections(fresh);
  auto api = pelmar::target::NewPelmar("bench-ak", "bench-sk", endpoint);
  if (!api) return 3;
  // Warm-up: the first call sets up the process (CA store, first connection).
  if (!(*api)->GetProject("bench/repo", "org-1")) return 4;
  long rss_after_warmup = StatusKb("VmRSS:");
  long hwm_at_tenth = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!(*api)->GetProject("bench/repo", "org-1")) return 5;
    // With a count of 1000 the peak is read after call 100, to be set against the peak at the end.
    // A count below 10 makes count / 10 zero, which i + 1 never equals, so the field stays 0.
    if (i + 1 == count / 10) hwm_at_tenth = StatusKb("VmHWM:");
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto stats = pelmar::http::Stats();
  std::printf(
      "{\"mode\": \"%s\", \"calls\": %d, \"requests\": %ld, \"new_connections\": %ld, \"seconds\": %.3f, "
      "\"calls_per_s\": %.1f, \"requests_per_s\": %.1f, \"rss_kb_after_warmup\": %ld, \"hwm_kb_at_10pct\": %ld, "
      "\"hwm_kb_end\": %ld}\n",
      fresh ? "fresh" : "reuse", count, stats.requests, stats.new_connections, seconds, count / seconds,
      (stats.requests - 2) / seconds, rss_after_warmup, hwm_at_tenth, StatusKb("VmHWM:"));
  return 0;
}
