// Small helpers the tests of several modules share.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "device_identity/identity.h"

namespace corvane {

// `text` in upper case (ASCII): fingerprints and keys as another device
// might spell them.
inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The fingerprint of the public key given in hex (a test vector's).
inline std::string fingerprint_from(std::string_view public_hex) {
  auto bytes = hex_decode(public_hex).value();
  PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return fingerprint_of(key);
}

}  // namespace corvane
