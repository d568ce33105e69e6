#include "http/http.h"

// Replaced by the libcurl transport.
namespace pelmar::http {

std::optional<std::string> Response::Header(std::string_view) const { return std::nullopt; }
Result<Response> Do(const Request&) { return Fail("not built yet"); }

}  // namespace pelmar::http
