/*
 * Decodes a quoted text in one pass from left to right. Unquote copies plain bytes, turns each
 * escape into its bytes, with readHex for the hexadecimal forms, and gives up at the first
 * malformed one. The length it returns lets a caller go on reading right after the closing quote.
 */
#include "hook/quoted.h"

#include "errors/quote.h"

namespace yeld::hook {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes value only when all the digits are valid. Eight digits, the longest form used, fill the
// 32 bits of v exactly.
bool readHex(std::string_view text, size_t at, size_t digits, char32_t* value) {
  if (at + digits > text.size()) return false;
  char32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hexDigit(text[at + i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<char32_t>(d);
  }
  *value = v;
  return true;
}

}  // namespace

std::optional<Unquoted> Unquote(std::string_view text) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return Unquoted{std::move(out), i + 1};
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    i += 2;
    char32_t value = 0;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x':
        if (!readHex(text, i, 2, &value)) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
        break;
      case 'u':
      case 'U': {
        const size_t digits = e == 'u' ? 4 : 8;
        if (!readHex(text, i, digits, &value) || value > 0x10FFFF ||
            (value >= 0xD800 && value <= 0xDFFF)) {
          return std::nullopt;
        }
        AppendRune(out, value);
        i += digits;
        break;
      }
      default:
        // Octal takes exactly three digits, so two must follow e: \101 gives 1, 8, then 65, the
        // letter A.
        if (e < '0' || e > '7' || i + 2 > text.size()) return std::nullopt;
        value = static_cast<char32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          const char o = text[i + k];
          if (o < '0' || o > '7') return std::nullopt;
          value = value * 8 + static_cast<char32_t>(o - '0');
        }
        // Three octal digits reach 511 (\777), which does not fit in a byte.
        if (value > 255) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
  }
  return std::nullopt;
}

}  // namespace yeld::hook
