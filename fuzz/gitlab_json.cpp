// GitLab answers: every reply body turns into records or into a "json: ..." reason, never into an
// exception or a fault, for every kind of record the jobs read; the error-reply reason likewise.

#include "fuzz_support.h"
#include "gitlab/client.h"

using namespace pelmar::fuzz;
namespace gitlab = pelmar::gitlab;

namespace {

template <typename T>
void Check(const gitlab::Decoded<T>& decoded) {
  if (!decoded) Expect(decoded.error().starts_with("json: "), "a decoding failure is a json reason");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(Text(data, size));
  Check(gitlab::DecodeProjects(body));
  Check(gitlab::DecodeProject(body));
  Check(gitlab::DecodeMembers(body));
  Check(gitlab::DecodeUsers(body));
  Check(gitlab::DecodeWebhooks(body));
  Check(gitlab::DecodeMergeRequests(body));
  auto branches = gitlab::DecodeProtectBranches(body);
  Check(branches);
  auto members = gitlab::DecodeMembers(body);
  if (members) {
    for (const auto& m : *members) Expect(!m.AccessLevel.empty(), "a member always has a level text");
  }
  (void)gitlab::ReplyErrorMessage(body);
  return 0;
}
