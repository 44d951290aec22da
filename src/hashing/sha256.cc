/*
 * Hashes a whole string in one call through Sha256 and writes each digest byte as two hex digits,
 * high half first.
 */
#include "hashing/sha256.h"

namespace yeld::hashing {

std::string HexDigest(const std::array<std::uint8_t, 32>& digest) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (auto b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return HexDigest(h.Finish());
}

}  // namespace yeld::hashing
