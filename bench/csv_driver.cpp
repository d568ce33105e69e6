// Reads or writes a task file through the task-file dialect, for bench/csv.sh.
//   csv_driver read FILE         parse FILE with the file client, print the row count
//   csv_driver write FILE ROWS   write ROWS project rows with the file client
#include <cstdio>
#include <cstdlib>
#include <string>

#include "taskfile/csv.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  auto client = pelmar::csv::NewCSVClient(argv[2]);
  if (mode == "read") {
    auto rows = client.OutPut();
    if (!rows) {
      std::fprintf(stderr, "%s\n", rows.error().text().c_str());
      return 1;
    }
    std::printf("%zu\n", rows->size());
    return 0;
  }
  if (mode == "write" && argc >= 4) {
    long n = std::strtol(argv[3], nullptr, 10);
    pelmar::csv::Rows rows;
    rows.reserve(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) {
      std::string path = "group-" + std::to_string(i % 97) + "/sub group/project-" + std::to_string(i);
      // Every tenth row has a cell that needs quoting.
      rows.push_back({path, i % 10 == 0 ? "team, " + std::to_string(i) : path, "10"});
    }
    if (auto err = client.Input(rows)) {
      std::fprintf(stderr, "%s\n", err->text().c_str());
      return 1;
    }
    return 0;
  }
  return 2;
}
