// Bundle file names: the order key is read from any path text without fault, and the ordered set
// yields one path per key, full bundle first, then increments by ascending number.
// Input: one path per line.

#include <cstdint>
#include <map>
#include <vector>

#include "backup/recover.h"
#include "fuzz_support.h"

using namespace pelmar::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();  // duplicate keys are announced as warnings
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = Text(data, size);
  pelmar::recover::Bundles bundles;
  std::map<std::string, std::int64_t> key_of;
  std::map<std::int64_t, std::string> first_of;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string path(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto index = pelmar::recover::BundleIndex(path);
    if (!index) continue;
    Expect(*index >= 0, "an order key is never negative");
    Expect(path.find("-full-") != std::string::npos || path.find("-inc-") != std::string::npos,
           "only full or incremental names have a key");
    Expect((*index == 0) == (path.find("-inc-") == std::string::npos), "key 0 exactly for full bundles");
    bundles.Push(*index, path);
    key_of.emplace(path, *index);
    first_of.emplace(*index, path);
  }
  auto list = bundles.GetList();
  Expect(list.size() == first_of.size(), "one path per key");
  std::int64_t previous = -1;
  for (const auto& path : list) {
    std::int64_t key = key_of.at(path);
    Expect(key > previous, "paths come in ascending key order");
    Expect(first_of.at(key) == path, "the first path pushed under a key is kept");
    previous = key;
  }
  return 0;
}
