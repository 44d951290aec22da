/*
 * Turns text into quoted, escaped form and holds the UTF-8 decoder and encoder this rests on.
 * Quote copies plain ASCII straight through; other text goes character by character through
 * DecodeRune and AppendEscaped, which writes printable characters back with AppendRune. QuoteRune
 * shares AppendEscaped and differs only in the quote character.
 */
#include "errors/quote.h"

#include <algorithm>

#include <fmt/format.h>

namespace yeld {

// The lead byte picks the length and each branch then checks the bytes after it. Needs i <
// s.size(), since the first byte is read without a check.
char32_t DecodeRune(std::string_view s, size_t i, size_t* length) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  size_t n = s.size() - i;
  auto fail = [&]() {
    *length = 1;
    return char32_t{0xFFFD};
  };
  // Tests the bound before reading, then that the byte has the form 10xxxxxx.
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  if (b0 < 0x80) {
    *length = 1;
    return b0;
  }
  // C0 and C1 are left out because they could only spell ASCII in two bytes. For C3 A9 the result
  // is (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !cont(i + 1)) return fail();
    *length = 2;
    return (char32_t(b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return fail();
    const unsigned char b1 = byte(i + 1);
    // A second byte below A0 would spell a value under U+0800, which has a shorter form.
    if (b0 == 0xE0 && b1 < 0xA0) return fail();
    if (b0 == 0xED && b1 >= 0xA0) return fail();  // surrogates
    *length = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (byte(i + 2) & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return fail();
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xF0 && b1 < 0x90) return fail();
    // F4 90 would begin at U+110000, past the last code point.
    if (b0 == 0xF4 && b1 >= 0x90) return fail();
    *length = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
           (char32_t(byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
  }
  // Reached by lead bytes that start nothing: 80 to C1 and F5 to FF.
  return fail();
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Characters printed as they are: graphic characters and the plain blank. Controls, format
// characters, line and paragraph separators, non-characters and other blanks are escaped.
bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask ignores the plane, so the last two code points of each one match: 0x1FFFE & 0xFFFE is
  // 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendEscaped(std::string& out, char32_t r, char quote) {
  // Comes before the Printable test, which would let the quote and the backslash through
  // unescaped. Only the quote in use is escaped, so QuoteRune leaves a double quote alone.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (Printable(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Printable ASCII but the quote and the backslash stands as it is: most texts are only that.
  if (std::all_of(text.begin(), text.end(), [](char c) {
        // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above
        // 0x7E).
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
      })) {
    out.append(text);
    out += '"';
    return out;
  }
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t r = DecodeRune(text, i, &len);
    // A genuine U+FFFD in the text takes three bytes, so length 1 marks a decoding failure and the
    // raw byte is shown instead.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else {
      AppendEscaped(out, r, '"');
    }
    // len is at least 1 even on invalid input, so the loop always advances.
    i += len;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t rune) {
  std::string out = "'";
  AppendEscaped(out, rune, '\'');
  out += '\'';
  return out;
}

}  // namespace yeld
