/*
 * Produces the text forms that request signing needs: digests and MACs as hex or Base64, and
 * percent or form encoding of names and values. The public functions are thin wrappers over three
 * private helpers, which give raw MAC bytes, hex text and escaped text. The remaining functions
 * read the DEBUG variable and keep credentials out of displayed text. Nothing is cached between
 * calls.
 */
#include "sdk/common/codec.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/path.h"
#include "base/text.h"

namespace pelmar::sdk {

namespace {

std::string Hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0f];
  }
  return out;
}

// Returns the raw MAC bytes, 32 for SHA-256 and 20 for SHA-1, which may include zero bytes;
// callers must encode them before using them as text.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Encode(std::string_view text, bool plus_for_blank) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type keeps the shift below from giving a negative index for bytes above 0x7f:
  // 0xC3 becomes %C3.
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_blank) {
      // A literal plus sign is not unreserved and becomes %2B, so it stays distinct from a blank.
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  std::string mac = Hmac(EVP_sha256(), key, data);
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::string HmacSha1Base64(std::string_view key, std::string_view data) { return base::Base64(Hmac(EVP_sha1(), key, data)); }

std::string Md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return base::Base64(std::string_view(reinterpret_cast<char*>(digest), size));
}

std::string PercentEncode(std::string_view text) { return Encode(text, false); }
std::string FormEncode(std::string_view text) { return Encode(text, true); }

std::string FormQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    // Every pair adds at least "=", so an empty result marks the first pair even when its name and
    // value are empty.
    if (!out.empty()) out += '&';
    out += FormEncode(name) + "=" + FormEncode(value);
  }
  return out;
}

bool DebugEnabled(std::string_view flag) {
  auto debug = base::GetEnv("DEBUG");
  if (!debug) return false;
  for (const auto& word : base::Split(*debug, ',')) {
    if (word == flag) return true;
  }
  return false;
}

std::string RedactAuthorization(std::string_view value) {
  // "ALGO Credential=..,SignedHeaders=..,Signature=HEX" or "qrn KEYID:SIGNATURE".
  if (auto at = value.find("Signature="); at != std::string_view::npos) {
    // 10 is the length of "Signature=", so the label stays and everything after it is dropped.
    return std::string(value.substr(0, at + 10)) + "***";
  }
  if (auto colon = value.rfind(':'); colon != std::string_view::npos) {
    return std::string(value.substr(0, colon + 1)) + "***";
  }
  // With neither marker found, the whole value is hidden.
  return "***";
}

std::pair<std::string, std::string> SplitUserInfo(std::string_view url) {
  auto scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < start) return {std::string(url), ""};
  return {std::string(url.substr(0, start)) + std::string(url.substr(at + 1)),
          std::string(url.substr(start, at - start))};
}

std::string StripUserInfo(std::string_view url) { return SplitUserInfo(url).first; }

}  // namespace pelmar::sdk
