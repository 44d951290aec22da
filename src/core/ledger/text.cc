/*
 * Trims by decoding UTF-8 characters inward from both ends. The result is a view into the caller's
 * bytes and lives only as long as they do.
 */
#include "core/ledger/text.h"

#include "errors/quote.h"

namespace yeld::ledger {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200A is trimmed; U+200B is not.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 0;
    char32_t r = DecodeRune(s, start, &len);
    if (!IsSpaceRune(r) || (r == 0xFFFD && len == 1)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t len = 0;
    char32_t r = DecodeRune(s, k, &len);
    // The character must end exactly at `end`: for "a" and a stray 0x80, decoding "a" gives length
    // 1, so trimming stops.
    if (k + len != end || !IsSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace yeld::ledger
