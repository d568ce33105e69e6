#pragma once
// Encodings, digests and small helpers shared by both signed request layers.

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

namespace pelmar::sdk {

std::string Sha256Hex(std::string_view data);                           // lower-case hex
std::string HmacSha256Hex(std::string_view key, std::string_view data);  // lower-case hex
std::string HmacSha1Base64(std::string_view key, std::string_view data);
std::string Md5Base64(std::string_view data);

// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ (upper-case hex; a blank becomes %20).
std::string PercentEncode(std::string_view text);
// Form encoding for URLs: like PercentEncode but a blank becomes "+".
std::string FormEncode(std::string_view text);
// Sorted name=value pairs, both form-encoded, joined with "&".
std::string FormQuery(const std::map<std::string, std::string>& query);

// JSON text with the escapes a browser-safe encoder uses: <, >, & as \u003c, \u003e, \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 replaced. Member order is the value's own.
template <typename Json>
std::string SafeJson(const Json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Whether the comma-separated DEBUG environment variable holds the flag word.
bool DebugEnabled(std::string_view flag);

// An Authorization value fit for a trace line: the signature part is replaced by "***".
std::string RedactAuthorization(std::string_view value);

// Removes the user information (user:password@) from a URL, for display.
std::string StripUserInfo(std::string_view url);

// Splits user:password@ out of a proxy URL: {url without it, "user:password" or ""}.
std::pair<std::string, std::string> SplitUserInfo(std::string_view url);

}  // namespace pelmar::sdk
