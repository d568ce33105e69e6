// Remote addresses and proxy exemptions: SplitURL's pieces always lie inside the text they were
// split from, in order; ParseEndpoint and the masking read any text; a NO_PROXY list of any text
// is read without a fault.

#include "base/text.h"
#include "base/url.h"
#include "fuzz_support.h"
#include "http/proxy.h"

using namespace pelmar::fuzz;
namespace base = pelmar::base;

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(Text(data, size));
  std::string_view whole(text);
  if (auto split = base::SplitURL(whole)) {
    Expect(Inside(split->scheme, whole) && Inside(split->hostport, whole) && Inside(split->path, whole),
           "the pieces lie inside the address");
    if (split->user) Expect(Inside(*split->user, whole), "the user lies inside the address");
    if (split->password) {
      Expect(split->user.has_value(), "a password comes with a user");
      Expect(Inside(*split->password, whole), "the password lies inside the address");
    }
    Expect(split->hostport.data() >= split->scheme.data() + split->scheme.size(), "the host follows the scheme");
    Expect(split->path.data() >= split->hostport.data() + split->hostport.size(), "the path follows the host");
  }
  (void)base::ParseEndpoint(text);
  (void)base::RedactURL(text);
  // The text as a NO_PROXY list, against a name, an address and an IPv6 address.
  (void)pelmar::http::NoProxyMatches(text, "api.example.com", "443");
  (void)pelmar::http::NoProxyMatches(text, "10.1.2.3", "80");
  (void)pelmar::http::NoProxyMatches(text, "fd00::1", "8080");
  return 0;
}
