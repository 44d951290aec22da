/*
 * Classifies white space by code point and trims or lower-cases UTF-8 text without splitting a
 * character.
 */
#include "userdirs/text.h"

#include "errors/quote.h"

namespace yeld::userdirs {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into s. The end moves past each non-space character, so inner blanks
// survive.
std::string_view TrimSpace(std::string_view s) {
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t c = DecodeRune(s, i, &n);
    if (!IsSpace(c)) {
      if (start == std::string_view::npos) start = i;
      end = i + n;
    }
    i += n;
  }
  if (start == std::string_view::npos) return s.substr(0, 0);
  return s.substr(start, end - start);
}

// Bytes outside A to Z stay unchanged, which keeps UTF-8 sequences intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace yeld::userdirs
