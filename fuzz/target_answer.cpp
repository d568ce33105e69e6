// Target API answers: the OpenAPI layer's answer reading (JSON bodies, XML error bodies, the typed
// records), the common-request layer's error answers, and the target client's flag decoding. Each
// answer becomes records or an error value, never an exception or a fault.
//
// Input: one selector byte, then the body. The selector picks the status (bits 0-2), whether the
// answer says it is XML (bit 3), and the letter case of the content-type header name (bit 4).

#include <variant>

#include "fuzz_support.h"
#include "pelmar/pelmar.h"
#include "sdk/common/common.h"
#include "sdk/openapi/openapi.h"

using namespace pelmar::fuzz;
namespace openapi = pelmar::sdk::openapi;
namespace common = pelmar::sdk::common;

namespace {

constexpr long kStatuses[] = {200, 201, 204, 400, 403, 404, 500, 503};

// The common layer's string to sign of a typical request, so that a signature-mismatch answer can
// match it or not.
constexpr const char* kStringToSign = "GET\napplication/json\nx-qrn-version:2020-04-14\n/api/v3/projects/1";

template <typename T>
void CheckTyped(const pelmar::Result<T>& typed) {
  if (!typed) Expect(typed.error().text().starts_with("cannot decode answer member"), "a typed failure names the member");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string body(Text(data + 1, size - 1));
  const long status = kStatuses[selector & 7];
  std::string type = (selector & 8) ? "text/xml;charset=utf-8" : "application/json;charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers = {
      {(selector & 16) ? "Content-Type" : "content-type", type}, {"x-qrn-request-id", "r-1"}};

  auto map = openapi::DecodeAnswer(status, headers, body, "json");
  if (map) {
    Expect(status < 400, "an error status is never an answer");
    Expect((*map)["body"].is_object(), "an answer body is an object");
    CheckTyped(openapi::ToOrganizationResponse(*map));
    CheckTyped(openapi::ToRepositoryResponse(*map));
    CheckTyped(openapi::ToPlainResponse(*map));
  } else {
    std::string text = openapi::ErrorText(map.error());
    std::string shown = openapi::ToSDKError(map.error()).Error();
    if (std::holds_alternative<openapi::SDKError>(map.error())) {
      Expect(status >= 400, "only an error status is an SDK error");
      Expect(std::get<openapi::SDKError>(map.error()).StatusCode == status, "an SDK error keeps the status");
    }
  }

  common::HeaderLists lists = {{"Content-Type", {type}}, {"X-Qrn-Request-Id", {"r-1"}}};
  std::string trace;  // kept off the fuzzer's output
  auto server = common::NewServerError(status, body, lists, kStringToSign, pelmar::console::Console(&trace));
  (void)server.Error();

  (void)pelmar::target::DecodeFlag(body, {"result", "result"});
  (void)pelmar::target::DecodeFlag(body, {"success"});
  return 0;
}
