/*
 * Encodes bytes as padded Base64 through OpenSSL.
 */
#include "base/base64.h"

#include <openssl/evp.h>

namespace pelmar::base {

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 4 input bytes need 8 + 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace pelmar::base
