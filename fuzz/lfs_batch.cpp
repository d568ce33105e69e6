// LFS answers: a batch API answer and a "git-lfs ls-files --json" listing turn into objects or an
// error, never an exception or a fault; the objects a batch answer reports held are among those
// asked, with the asked size.

#include <set>
#include <utility>

#include "fuzz_support.h"
#include "lfs/lfs.h"

using namespace pelmar::fuzz;
namespace lfs = pelmar::lfs;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(Text(data, size));
  static const std::vector<lfs::Object> asked = {
      {"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae", 3},
      {"fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9", 3},
      {"0000000000000000000000000000000000000000000000000000000000000000", 0}};
  auto held = lfs::ParseBatchAnswer(body, asked);
  if (held) {
    std::set<std::pair<std::string, int64_t>> known;
    for (const auto& object : asked) known.insert({object.oid, object.size});
    for (const auto& object : *held) {
      Expect(known.contains({object.oid, object.size}), "a held object is one that was asked, at its size");
    }
  }
  auto listed = lfs::ParseListing(body);
  if (listed) {
    std::set<std::string> seen;
    for (const auto& object : *listed) Expect(seen.insert(object.oid).second, "a listing names each object once");
  }
  return 0;
}
