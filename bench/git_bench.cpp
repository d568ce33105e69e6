// Drives GitClient for the transfer benchmark (bench/git.sh), without the rest of the program.
//   git_bench fetch URL DIR     every branch and tag of URL into a new bare repository DIR
//   git_bench push DIR URL      every branch and tag of DIR to URL
// Credentials come from PELMAR_BENCH_USER and PELMAR_BENCH_PASSWORD (empty user: token).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/stop.h"
#include "transfer/git_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: git_bench fetch URL DIR | push DIR URL\n");
    return 2;
  }
  const char* user = std::getenv("PELMAR_BENCH_USER");
  const char* password = std::getenv("PELMAR_BENCH_PASSWORD");
  std::string mode = argv[1];
  std::string dir = mode == "fetch" ? argv[3] : argv[2];
  std::string url = mode == "fetch" ? argv[2] : argv[3];
  auto client = pelmar::transfer::NewGitClient(dir, "", user ? user : "", password ? password : "",
                                               {.out = {}, .stop = pelmar::base::ProcessStop().Token()});
  pelmar::Err err = mode == "fetch" ? client.Fetch(url) : client.Push(url);
  if (err) {
    std::fprintf(stderr, "%s\n", err->text().c_str());
    return 1;
  }
  return 0;
}
