// GitLab addresses: the base address and redirect targets (ParseURL), the Link header of keyset
// pages (NextLink) and the queries taken from it (ParseQuery) read any text without an exception
// or a fault.

#include "fuzz_support.h"
#include "gitlab/url.h"

using namespace pelmar::fuzz;
namespace gitlab = pelmar::gitlab;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = Text(data, size);
  auto url = gitlab::ParseURL(text);
  if (url) {
    for (char c : url->scheme) Expect(!(c >= 'A' && c <= 'Z'), "the scheme is lower case");
    Expect(url->host.empty() || !url->opaque, "an opaque address has no host");
    (void)gitlab::ParseQuery(url->raw_query);
    (void)gitlab::PathUnescape(url->raw_path);
  } else {
    Expect(url.error().text().starts_with("parse \""), "a failure names the text it could not read");
  }
  if (auto next = gitlab::NextLink(text)) {
    Expect(next->size() < text.size(), "the next link is a part of the header");
    (void)gitlab::ParseURL(*next);
  }
  (void)gitlab::ParseQuery(text);
  (void)gitlab::EscapePathID(text);
  (void)gitlab::QueryEscape(text);
  return 0;
}
